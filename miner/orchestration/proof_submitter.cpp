/*
 * Turns GPU proofs into pool submissions on two worker threads, so that mining need not wait for
 * encoding or for the pool. A hit passes through reserve_gpu_proof and enqueue to the proof
 * worker, which waits for its event and encodes it, then through a second queue to the submit
 * worker, which sends it and counts the reply. One mutex guards the queues, job generations and
 * flags, and a new clean job makes older work obsolete at every stage. The first worker failure
 * closes the submitter and is thrown again to its callers, while stop() drains the proof side
 * before the submit side.
 */
#include "orchestration/proof_submitter.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/stop_signal.h"
#include "frame/util.h"
#include "orchestration/run_state.h"
#include "orchestration/status.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"

namespace kovra {
namespace {

// 10 ms. The slice bounds how late a waiting thread notices a change that comes without a
// notification, such as stop_requested() turning true in reserve_gpu_proof.
constexpr auto kWaitSlice = std::chrono::nanoseconds(10'000'000);
// How often the proof worker looks at a proof's event: the share waits at most this long
// after the GPU finished it.
constexpr auto kProofPoll = std::chrono::microseconds(500);

std::string debug_transcript_tail(const ProofTask& t) {
  return " cpu_replay_kernel_hash=" + hex32(t.cpu_replay_kernel_hash.data()) +
         " cpu_rank_local_hash=" + hex32(t.cpu_rank_local_hash.data()) +
         " kernel_transcript_hash=" + hex32(t.kernel_transcript_hash.data()) +
         " kernel_transcript=" + hex64(t.kernel_transcript.data()) +
         " cpu_transcript=" + hex64(t.cpu_transcript.data()) +
         " kernel_transcript_match=" + t.kernel_transcript_match;
}

}  // namespace

AsyncEncodedPlainProofSubmitter::Platform AsyncEncodedPlainProofSubmitter::cuda_platform() {
  Platform p;
  p.select_device = [](int device, const char* label) { check_cuda(cudaSetDevice(device), label); };
  // Gives true once the proof is finished and false when the limit passes first; a GPU error
  // throws. Polling instead of blocking in the synchronisation lets wait_for_proof apply its
  // shutdown deadline. The event is queried before the clock is read, so even a limit of zero
  // looks once.
  p.wait_proof = [](ProofTask& task, std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const cudaError_t state = cudaEventQuery(task.proof_event.get());
      if (state != cudaErrorNotReady) {
        // Done or failed: the synchronisation returns at once with the proof's result.
        check_cuda(cudaEventSynchronize(task.proof_event.get()), "async GPU proof synchronize");
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kProofPoll);
    }
  };
  return p;
}

AsyncEncodedPlainProofSubmitter::AsyncEncodedPlainProofSubmitter(SubmitShareFn submit_share,
                                                                 int device, std::string label,
                                                                 AcceptedFn on_accepted,
                                                                 Platform platform)
    : submit_share_(std::move(submit_share)),
      device_(device),
      label_(std::move(label)),
      on_accepted_(std::move(on_accepted)),
      platform_(std::move(platform)) {
  // The workers start in the body, after the members in the list above are set, because they use
  // them at once.
  proof_thread_ = std::thread([this] { proof_worker(); });
  try {
    submit_thread_ = std::thread([this] { submit_worker(); });
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and destroying a thread
    // that is still joinable ends the process. The proof worker therefore has to be joined here.
    stop();
    throw;
  }
}

AsyncEncodedPlainProofSubmitter::~AsyncEncodedPlainProofSubmitter() { stop(); }

// Only a failed submitter can still hold work once its workers have ended. Say what is lost.
void AsyncEncodedPlainProofSubmitter::count_left_behind() {
  std::size_t proofs = 0, shares = 0;
  std::deque<ProofTask> left;  // destroyed after the mutex is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proofs = proof_queue_.size();
    shares = submit_queue_.size();
    left.swap(proof_queue_);
    submit_queue_.clear();
  }
  if (proofs + shares == 0) return;
  // Shares lost to a stopped submitter raise both counters; obsolete ones raise dropped_ alone.
  discarded_ += proofs + shares;
  dropped_ += proofs + shares;
  log_line(LogLevel::kWarn, "share",
           "dropped reason=submitter_stopped queued_proofs=" + std::to_string(proofs) +
               " queued_submits=" + std::to_string(shares),
           label_);
}

// The caller holds mutex_. The error is kept after the throw, so each later call reports the same
// first cause.
void AsyncEncodedPlainProofSubmitter::throw_if_failed_locked() const {
  if (!first_error_.empty()) throw std::runtime_error(first_error_);
}

// The measure is the newest clean job's generation, not the active one: a new job that is not
// clean leaves queued work valid. The caller holds mutex_.
bool AsyncEncodedPlainProofSubmitter::obsolete_locked(const MiningJob& job) const {
  return is_obsolete(job.generation, clean_generation_);
}

// The generation is passed in rather than read from the member, so the workers can build the line
// from a copy after releasing the mutex.
std::string AsyncEncodedPlainProofSubmitter::drop_line(const char* stage, const MiningJob& job,
                                                       uint64_t active) const {
  return std::string("dropped reason=obsolete_job stage=") + stage + " job=" + escape_log_text(job.job_id) +
         " generation=" + std::to_string(job.generation) +
         " active_generation=" + std::to_string(active);
}

// Called before a GPU proof is started, and allows one at a time. The reservation outlives this
// call: it ends when the proof worker sees the event done, when the task is dropped, or when a
// worker fails. It throws instead of waiting once the submitter has failed or closed.
void AsyncEncodedPlainProofSubmitter::reserve_gpu_proof() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    throw_if_failed_locked();
    if (closed_) throw std::runtime_error("encoded proof submitter has stopped");
    // The bound keeps memory in check while mining goes on. Once mining stops, the hit in hand
    // is the last: it joins the queue rather than hold the stop until a pool that may be gone
    // takes shares again.
    if (!gpu_proof_busy_ && (submit_queue_.size() < kMaxQueuedSubmits || stop_requested())) break;
    state_cv_.wait_for(lock, kWaitSlice);
  }
  gpu_proof_busy_ = true;
}

void AsyncEncodedPlainProofSubmitter::enqueue(ProofTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before any check, so hits that are dropped below are still part of the total found.
    ++found_;
    if (!first_error_.empty() || closed_) {
      // The share cannot go anywhere: it is counted, and the run learns why.
      ++dropped_;
      ++discarded_;
      gpu_proof_busy_ = false;
      throw_if_failed_locked();
      throw std::runtime_error("encoded proof submitter has stopped");
    }
    if (obsolete_locked(task.job)) {
      ++dropped_;
      log_line(LogLevel::kDebug, "share", drop_line("enqueue", task.job, clean_generation_));
      gpu_proof_busy_ = false;
    } else {
      // The reservation stays set here, because the proof worker clears it only after waiting for
      // the event.
      proof_queue_.push_back(std::move(task));
      proof_cv_.notify_one();
      return;
    }
  }
  // Reached only on the obsolete path, where the freed reservation may let a waiting thread go on.
  state_cv_.notify_all();
  // An obsolete task is destroyed here, with its event and its share of the buffer.
}

void AsyncEncodedPlainProofSubmitter::set_active_job(const MiningJob& job) {
  std::size_t removed_proofs = 0, removed_submits = 0;
  uint64_t generation = 0;
  std::string job_id;
  std::deque<ProofTask> removed;  // destroyed after the mutex is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_if_failed_locked();
    active_generation_ = job.generation;
    // The maximum keeps the mark from moving back. After a clean job 5, a job 6 that is not clean
    // leaves it at 5, and a clean job 7 raises it to 7.
    if (job.clean) clean_generation_ = std::max(clean_generation_, job.generation);
    active_job_id_ = job.job_id;
    // Copied so that the log line can be written after the mutex is released.
    generation = active_generation_;
    job_id = active_job_id_;
    for (auto it = proof_queue_.begin(); it != proof_queue_.end();) {
      if (obsolete_locked(it->job)) {
        // Moved out before the erase, so the task's event and buffer are released outside the
        // lock.
        removed.push_back(std::move(*it));
        it = proof_queue_.erase(it);
        ++removed_proofs;
      } else {
        ++it;
      }
    }
    for (auto it = submit_queue_.begin(); it != submit_queue_.end();) {
      if (obsolete_locked(it->job)) {
        // A queued submission holds just its text and job, so it is destroyed in place.
        it = submit_queue_.erase(it);
        ++removed_submits;
      } else {
        ++it;
      }
    }
    // A queued proof's GPU work completed before it was queued, so its reservation ends here.
    if (removed_proofs > 0) gpu_proof_busy_ = false;
    dropped_ += removed_proofs + removed_submits;
  }
  if (removed_proofs + removed_submits > 0) {
    log_line(LogLevel::kDebug, "share",
             "dropped reason=obsolete_job active_job=" + escape_log_text(job_id) +
                 " active_generation=" + std::to_string(generation) +
                 " queued_proofs=" + std::to_string(removed_proofs) +
                 " queued_submits=" + std::to_string(removed_submits));
  }
  state_cv_.notify_all();
}

// Returns when no share is queued, being proved or being sent. The in-flight counters are needed
// because a task a worker has taken is in neither queue. The proof worker adds to the submit queue
// before lowering its own counter, so a share passing between the two never looks like idleness.
// The wait has no time limit and relies on the workers' notifications.
void AsyncEncodedPlainProofSubmitter::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    throw_if_failed_locked();
    if (closed_) throw std::runtime_error("encoded proof submitter has stopped");
    if (proof_queue_.empty() && submit_queue_.empty() && !gpu_proof_busy_ &&
        proofs_in_flight_ == 0 && submits_in_flight_ == 0)
      return;
    state_cv_.wait(lock);
  }
}

std::size_t AsyncEncodedPlainProofSubmitter::queued_submits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return submit_queue_.size();
}

void AsyncEncodedPlainProofSubmitter::rethrow_if_failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_if_failed_locked();
}

// Stops in two phases. The proof worker is joined first because it can still add shares; only then
// is the submit worker told to finish, so it sends what the last proofs produced. With both flags
// set at once, it could leave on an empty queue while a proof was still being encoded. Calling
// this again is harmless to the joins, but a worker must not call it, since a thread cannot join
// itself.
void AsyncEncodedPlainProofSubmitter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    stop_proof_ = true;
    // The first request's time is kept, so a later call does not extend the grace period.
    if (stop_requested_ns_ == 0) stop_requested_ns_ = steady_now_ns();
  }
  proof_cv_.notify_all();
  state_cv_.notify_all();
  if (proof_thread_.joinable()) proof_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_submit_ = true;
  }
  submit_cv_.notify_all();
  if (submit_thread_.joinable()) submit_thread_.join();
  count_left_behind();
}

// Runs in the workers' catch handlers, where an exception that escaped would end the process. The
// three flags say what the failing worker may hold: the GPU reservation, a proof in flight or a
// share in flight.
void AsyncEncodedPlainProofSubmitter::fail_worker(const char* stage, const std::string& message,
                                                  bool clear_busy, bool release_proof,
                                                  bool release_share) noexcept {
  try {
    const std::string text =
        std::string("async encoded proof ") + stage + " worker failed: " + message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (clear_busy) gpu_proof_busy_ = false;
      // The counter may already be zero, as when a worker fails before taking a task.
      if (release_proof && proofs_in_flight_ > 0) --proofs_in_flight_;
      if (release_share && submits_in_flight_ > 0) --submits_in_flight_;
      // The first cause wins, so errors that follow from the shutdown do not hide it.
      if (first_error_.empty()) first_error_ = text;
      // Sets flags rather than calling stop(), which would join the calling thread. The other
      // worker still works through its queue; shares with no worker left to take them are counted
      // in count_left_behind.
      stop_proof_ = stop_submit_ = closed_ = true;
      if (stop_requested_ns_ == 0) stop_requested_ns_ = steady_now_ns();
    }
    proof_cv_.notify_all();
    submit_cv_.notify_all();
    state_cv_.notify_all();
  } catch (const std::exception& e) {
    // Building the text or taking the lock failed, so the log is the remaining way to report it.
    // The inner catch keeps a logging error from escaping as well.
    try {
      log_line(LogLevel::kError, "proof",
               std::string("async encoded proof ") + stage +
                   " worker failed and error handler also failed: " + message +
                   " handler_error=\"" + e.what() + "\"");
    } catch (...) {
    }
  } catch (...) {
    try {
      log_line(LogLevel::kError, "proof",
               std::string("async encoded proof ") + stage +
                   " worker failed and error handler also failed: " + message);
    } catch (...) {
    }
  }
}

// Waits without limit while the run goes on, and up to the grace period once a stop is requested.
// Each slice is waited without the mutex, so callers and the other worker are not held up.
void AsyncEncodedPlainProofSubmitter::wait_for_proof(ProofTask& task) {
  while (!platform_.wait_proof(task, kWaitSlice)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The grace is widened to 64 bits before it becomes nanoseconds: 3000 ms, for example, would
    // be 3000000000 ns, more than a 32-bit int holds.
    if (stop_proof_ && steady_now_ns() - stop_requested_ns_ >= int64_t{kShutdownGraceMs} * 1000000) {
      // Only discarded_ is raised here; the proof worker's handler adds the same task to dropped_.
      ++discarded_;
      throw std::runtime_error("async GPU proof not finished " + std::to_string(kShutdownGraceMs) +
                               " ms after the run ended (the GPU does not respond)");
    }
  }
}

void AsyncEncodedPlainProofSubmitter::proof_worker() {
  device_label() = label_;
  bool holding = false;  // a task taken from the queue and not yet passed on or dropped
  try {
    for (;;) {
      ProofTask task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A stop ends the loop only once the queue is empty, so proofs already queued are still
        // handled.
        while (proof_queue_.empty() && !stop_proof_) {
          proof_cv_.wait_until(lock, std::chrono::steady_clock::now() + kWaitSlice);
        }
        if (proof_queue_.empty()) break;
        task = std::move(proof_queue_.front());
        proof_queue_.pop_front();
        // Raised under the same lock as the removal, so wait_idle cannot see the task missing from
        // both places.
        ++proofs_in_flight_;
        holding = true;
      }
      state_cv_.notify_one();

      // CUDA keeps the current device per host thread, so this thread has to select its own.
      platform_.select_device(device_, "async proof cudaSetDevice");
      wait_for_proof(task);
      const int64_t waited_ns = steady_now_ns();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The GPU part is over, so the next proof can be reserved while this one is encoded.
        gpu_proof_busy_ = false;
      }
      state_cv_.notify_all();

      bool obsolete = false;
      uint64_t active = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The job may have been replaced during the wait; checking here avoids encoding a share
        // that would be dropped.
        obsolete = obsolete_locked(task.job);
        active = clean_generation_;
      }
      if (obsolete) {
        ++dropped_;
        holding = false;
        log_line(LogLevel::kDebug, "share", drop_line("proof", task.job, active));
      } else {
        const int64_t b64_start = steady_now_ns();
        if (!task.compact_proof) throw std::runtime_error("async proof missing host buffer");
        std::string encoded = base64_encode(*task.compact_proof);
        const int64_t b64_end = steady_now_ns();

        std::string message =
            plainproof_message(plainproof_line(task, encoded.size(), waited_ns, b64_start, b64_end));
        if (task.debug_transcript) message += debug_transcript_tail(task);
        log_line(LogLevel::kDebug, "proof", message);

        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Checked again under the lock that also covers the push. A job change either comes
          // first and is seen here, or comes later and finds the share in the queue, where
          // set_active_job removes it.
          if (obsolete_locked(task.job)) {
            ++dropped_;
            log_line(LogLevel::kDebug, "share",
                     drop_line("proof_encoded", task.job, clean_generation_));
          } else {
            submit_queue_.push_back(SubmitTask{std::move(encoded), task.job});
          }
          // From here the submit queue owns the share, so a later exception in this loop must not
          // count it as dropped.
          holding = false;
        }
        submit_cv_.notify_one();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (proofs_in_flight_ > 0) --proofs_in_flight_;
      }
      state_cv_.notify_all();
    }
  } catch (const std::exception& e) {
    if (holding) ++dropped_;
    fail_worker("proof", e.what(), true, true, false);
  } catch (...) {
    if (holding) ++dropped_;
    fail_worker("proof", "unknown exception", true, true, false);
  }
}

void AsyncEncodedPlainProofSubmitter::submit_worker() {
  device_label() = label_;
  bool holding = false;  // a share taken from the queue and not yet classified or dropped
  try {
    platform_.select_device(device_, "async submit cudaSetDevice");
    for (;;) {
      SubmitTask task;
      bool drop = false;
      uint64_t active = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // As in the proof worker, a stop is obeyed only with an empty queue, and stop() requests
        // it only after the last proof has been passed on.
        while (submit_queue_.empty() && !stop_submit_) {
          submit_cv_.wait_until(lock, std::chrono::steady_clock::now() + kWaitSlice);
        }
        if (submit_queue_.empty()) break;
        task = std::move(submit_queue_.front());
        submit_queue_.pop_front();
        ++submits_in_flight_;
        holding = true;
        // A share is dropped when a clean job made it obsolete, or when it has the active
        // generation but another job id. With generation 7 active as job "b", a share of
        // generation 7 for job "a" is dropped, while the id test does not touch one of generation
        // 6.
        drop = obsolete_locked(task.job) ||
               (!active_job_id_.empty() && task.job.generation == active_generation_ &&
                active_job_id_ != task.job.job_id);
        active = clean_generation_;
      }
      state_cv_.notify_one();

      if (drop) {
        ++dropped_;
        holding = false;
        log_line(LogLevel::kDebug, "share", drop_line("submit", task.job, active));
      } else {
        std::string reply;
        try {
          // Called without the mutex, so a slow pool does not block enqueue or set_active_job.
          reply = submit_share_(task.encoded_proof, task.job);
        } catch (const StratumStopped&) {
          // The pool session was stopped hard: what is left is not sent.
          std::size_t left = 0;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            left = submit_queue_.size();
            submit_queue_.clear();
            if (submits_in_flight_ > 0) --submits_in_flight_;
          }
          holding = false;
          // The share in hand counts along with the queue: with three still queued, four are lost.
          discarded_ += 1 + left;
          dropped_ += 1 + left;
          log_line(LogLevel::kWarn, "share",
                   "dropped reason=shutdown queued_submits=" + std::to_string(1 + left));
          state_cv_.notify_all();
          // A hard stop is not treated as a failure: the worker ends without setting first_error_.
          break;
        }
        const SubmitOutcome outcome = classify_submit_reply(reply, task.job, ReplyRules::strict);
        // The outcome's own counter takes over from here. If on_accepted_ throws, the share stays
        // accepted and is not counted as dropped too.
        holding = false;
        switch (outcome) {
          case SubmitOutcome::submission_error:
            ++rejected_;
            // A submission error closes the whole submitter, unlike an ordinary rejection, which
            // is only counted. fail_worker also lowers the in-flight count, so the return skips
            // the decrement below.
            fail_worker("submit", "share submission returned error: " + reply, false, false, true);
            return;
          case SubmitOutcome::accepted:
            ++accepted_;
            if (on_accepted_) on_accepted_(task.job);
            break;
          case SubmitOutcome::rejected: ++rejected_; break;
          case SubmitOutcome::dropped: ++dropped_; break;
          case SubmitOutcome::submitted: break;  // not an outcome of the strict rules
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (submits_in_flight_ > 0) --submits_in_flight_;
      }
      state_cv_.notify_all();
    }
  } catch (const std::exception& e) {
    // False when selecting the device failed or no share was in hand, so nothing is counted as
    // lost.
    if (holding) ++dropped_;
    fail_worker("submit", e.what(), false, false, true);
  } catch (...) {
    if (holding) ++dropped_;
    fail_worker("submit", "unknown exception", false, false, true);
  }
}

}  // namespace kovra
