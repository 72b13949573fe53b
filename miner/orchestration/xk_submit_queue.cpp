/*
 * Hands shares from the mining thread to a single submit thread. push() and set_active_job() touch
 * the deque, the stop flag and the clean generation only under the mutex, and run() pops one task
 * at a time and releases the lock before it calls submit_, so mining does not wait for the pool's
 * answer. The counters are atomics, so they can be read without the lock. stop() must run before
 * the members go away, which the destructor sees to.
 */
#include "orchestration/xk_submit_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "frame/log.h"
#include "frame/util.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"

namespace kovra {

int NativeSubmitQueue::bound_from_environment() {
  const char* v = std::getenv("VOREX_XK_SUBMIT_QUEUE");
  if (v == nullptr) return kDefaultBound;
  const long n = std::strtol(v, nullptr, 10);
  // Text that does not start with a number parses as 0, so "abc" takes the same path as "0": the
  // warning and the default.
  if (n >= 1 && n <= 1024) return static_cast<int>(n);
  warn_unsupported_tuning("share", "VOREX_XK_SUBMIT_QUEUE", v, "1 to 1024", std::to_string(kDefaultBound));
  return kDefaultBound;
}

NativeSubmitQueue::NativeSubmitQueue(SubmitShareFn submit, AcceptedFn on_accepted, int device, std::string label,
                                     int bound, SelectDeviceFn select_device)
    : submit_(std::move(submit)),
      on_accepted_(std::move(on_accepted)),
      device_(device),
      label_(std::move(label)),
      bound_(bound),
      select_device_(std::move(select_device)) {
  // Started in the body, once the members that run() uses have been built.
  thread_ = std::thread([this] { run(); });
}

NativeSubmitQueue::~NativeSubmitQueue() { stop(); }

bool NativeSubmitQueue::push(std::string encoded, const MiningJob& job) {
  SubmitTask task;
  task.encoded_proof = std::move(encoded);
  task.job = job;
  // Counted before the share can reach the submit thread, so found() does not lag behind the
  // outcome counters.
  ++found_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The task being sent has already left the deque, so a bound of 16 allows 16 waiting shares
    // plus one in flight.
    if (queue_.size() < static_cast<size_t>(bound_) && !stop_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return true;
    }
  }
  drop(task, "submit_queue_full");
  return false;
}

void NativeSubmitQueue::set_active_job(const MiningJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a clean job moves the mark, and max keeps it from going back: after clean generation 7,
  // an ordinary job 8 leaves it at 7, so shares of 7 are still sent.
  if (job.clean) clean_generation_ = std::max(clean_generation_, job.generation);
}

void NativeSubmitQueue::drop(const SubmitTask& task, const char* reason) {
  ++dropped_;
  log_line(LogLevel::kWarn, "share",
           std::string("dropped reason=") + reason + " job=" + escape_log_text(task.job.job_id) +
               " generation=" + std::to_string(task.job.generation),
           label_);
}

void NativeSubmitQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the waiting thread cannot miss it between testing its condition
    // and going to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NativeSubmitQueue::run() {
  device_label() = label_;
  if (select_device_) {
    try {
      select_device_(device_);
    } catch (const std::exception& e) {
      log_line(LogLevel::kError, "share", std::string("native submit thread: ") + e.what());
    }
  }
  const bool print_replies = std::getenv("VOREX_XK_RESP") != nullptr;
  for (;;) {
    SubmitTask task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Waking with an empty queue means stop_ is set; while tasks remain, a stopped thread keeps
      // sending them.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      if (is_obsolete(task.job.generation, clean_generation_)) {
        // Copied while the lock is held, because the log line below is written after unlocking.
        const uint64_t clean = clean_generation_;
        lock.unlock();
        ++dropped_;
        log_line(LogLevel::kDebug, "share",
                 "dropped reason=obsolete_job stage=submit job=" + escape_log_text(task.job.job_id) +
                     " generation=" + std::to_string(task.job.generation) +
                     " active_generation=" + std::to_string(clean));
        continue;
      }
    }
    std::string reply;
    try {
      reply = submit_(task.encoded_proof, task.job);
    } catch (const StratumStopped&) {
      // The pool session was stopped hard: nothing more is sent.
      std::deque<SubmitTask> left;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock so that the logging in drop() does not block push(). The loop
        // then goes on, and the thread still ends only through stop().
        left.swap(queue_);
      }
      drop(task, "shutdown");
      for (const SubmitTask& t : left) drop(t, "shutdown");
      continue;
    } catch (const std::exception& e) {
      log_line(LogLevel::kError, "share", std::string("native submit thread: ") + e.what());
      drop(task, "submit_failed");
      continue;
    }
    if (print_replies) std::fprintf(stderr, "[xk-submit] resp=%s\n", reply.c_str());
    // A reply carrying "result": true is the pool's acceptance, whatever else it holds.
    if (read_submit_reply(reply).result_true) {
      ++accepted_;
      if (on_accepted_ && task.job.difficulty > 0) on_accepted_(task.job);
      log_line(LogLevel::kInfo, "share", "accepted job=" + escape_log_text(task.job.job_id));
      continue;
    }
    if (classify_submit_reply(reply, task.job, ReplyRules::strict) == SubmitOutcome::dropped) {
      ++dropped_;
    } else {
      ++rejected_;
    }
  }
}

}  // namespace kovra
