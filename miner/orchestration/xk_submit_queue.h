// The xk native mode's share queue and its submit thread: the mining thread appends a share
// and goes on; the submit thread sends one share at a time and classifies the pool's reply.
// No share is lost or miscounted in silence: every share pushed ends in exactly one of
// accepted, rejected and dropped (found() = accepted() + rejected() + dropped() once the
// thread has stopped). A full queue drops the share with a log line, a share whose job the
// pool replaced with a clean job is dropped before it is sent, a rejection (also the pool
// client's made-up one for an error reply) counts as rejected, and at the end the queue is
// sent whole: only the pool session decides, when the pool cannot be reached or stays silent,
// that the rest is dropped (each with its reason).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "orchestration/proof_task.h"

namespace kovra {

class NativeSubmitQueue {
 public:
  using SubmitShareFn = std::function<std::string(const std::string& encoded, const MiningJob& job)>;
  using AcceptedFn = std::function<void(const MiningJob& job)>;
  using SelectDeviceFn = std::function<void(int device)>;

  static constexpr int kDefaultBound = 16;
  // VOREX_XK_SUBMIT_QUEUE when it lies in 1..1024, else 16.
  static int bound_from_environment();

  // Starts the submit thread, which selects `device` and takes `label` as its device label.
  NativeSubmitQueue(SubmitShareFn submit, AcceptedFn on_accepted, int device, std::string label, int bound,
                    SelectDeviceFn select_device);
  ~NativeSubmitQueue();
  NativeSubmitQueue(const NativeSubmitQueue&) = delete;
  NativeSubmitQueue& operator=(const NativeSubmitQueue&) = delete;

  // Appends a share; false when the queue is full (the share is dropped, logged and counted).
  bool push(std::string encoded, const MiningJob& job);
  // The job the mining thread adopted: shares of jobs older than the newest clean job it
  // adopted are dropped from now on.
  void set_active_job(const MiningJob& job);
  // Ends the submit thread once it has sent every queued share. Idempotent.
  void stop();

  int bound() const { return bound_; }
  uint64_t found() const { return found_.load(); }
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t rejected() const { return rejected_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void run();
  void drop(const SubmitTask& task, const char* reason);

  SubmitShareFn submit_;
  AcceptedFn on_accepted_;
  int device_;
  std::string label_;
  int bound_;
  SelectDeviceFn select_device_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SubmitTask> queue_;
  bool stop_ = false;
  uint64_t clean_generation_ = 0;
  std::atomic<uint64_t> found_{0}, accepted_{0}, rejected_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace kovra
