// The xk native mode's share queue and its submit thread: the mining thread appends a share
// and goes on; the submit thread sends one share at a time and classifies the pool's reply.
// No share is lost or miscounted in silence: a full queue drops the share with a log line, a
// share whose job a newer generation replaced is dropped before it is sent, a rejection
// (also the pool client's made-up one for an error reply) counts as rejected, and at shutdown
// the queue drains for a bounded time and what is left is dropped and counted.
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
  // Shares of an older generation are dropped from now on (0: none).
  void set_active_generation(uint64_t generation);
  // Ends the submit thread: it sends what is queued for at most `grace`, then drops the rest
  // (logged and counted). after_stop runs once the stop is requested (the run bounds the pool
  // session's waits there). Idempotent.
  void stop(std::chrono::milliseconds grace, const std::function<void()>& after_stop = {});

  int bound() const { return bound_; }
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
  std::chrono::steady_clock::time_point deadline_{};
  uint64_t active_generation_ = 0;
  std::atomic<uint64_t> accepted_{0}, rejected_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace kovra
