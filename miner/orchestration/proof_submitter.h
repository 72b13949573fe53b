// Takes the finishing of GPU proofs and the talk with the pool off a GPU's mining thread.
//
// The mining thread reserves a GPU proof (at most one in flight, fewer than 256 shares
// waiting while mining goes on; once a stop is requested the bound no longer holds the last
// hit back), queues the ProofTask, and goes on mining. The proof worker waits for the proof's
// event, encodes it and queues a SubmitTask; the submit worker sends it and classifies the
// reply with the strict rules. Work whose job the pool replaced with a clean job is dropped
// at the first stage that notices. The first worker failure is stored and rethrown on the
// mining thread by every later call.
//
// Every share handed in ends in exactly one counter: found() = accepted() + rejected() +
// dropped() once the submitter has stopped, each drop logged with its reason.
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

class AsyncEncodedPlainProofSubmitter {
 public:
  static constexpr std::size_t kMaxQueuedSubmits = 256;

  // Sends one share and returns the reply line (StratumClient::submit_share).
  using SubmitShareFn = std::function<std::string(const std::string& encoded, const MiningJob& job)>;
  using AcceptedFn = std::function<void(const MiningJob& job)>;

  // The CUDA calls of the workers: select the GPU; wait up to `limit` for a proof's event,
  // true once the proof is done. Both throw on failure with their step label.
  struct Platform {
    std::function<void(int device, const char* label)> select_device;
    std::function<bool(ProofTask& task, std::chrono::nanoseconds limit)> wait_proof;
  };
  static Platform cuda_platform();

  AsyncEncodedPlainProofSubmitter(SubmitShareFn submit_share, int device, std::string label,
                                  AcceptedFn on_accepted, Platform platform = cuda_platform());
  ~AsyncEncodedPlainProofSubmitter();
  AsyncEncodedPlainProofSubmitter(const AsyncEncodedPlainProofSubmitter&) = delete;
  AsyncEncodedPlainProofSubmitter& operator=(const AsyncEncodedPlainProofSubmitter&) = delete;

  // Mining thread side.
  void reserve_gpu_proof();
  void enqueue(ProofTask task);
  void set_active_job(const MiningJob& job);
  void wait_idle();
  void rethrow_if_failed();
  // Ends both workers: the proof worker finishes the proofs it holds, then the submit worker
  // sends every queued share and classifies its reply (how long that may take is the pool
  // session's to bound). A proof the GPU has not finished kShutdownGraceMs after the stop is
  // given up and fails the proof worker, so a hung GPU cannot hold the end of the run. Work
  // a failed worker left behind is counted as dropped. Idempotent.
  void stop();

  // Share counters, read without the mutex by the status line: shares handed in, and how
  // each ended (the pool's verdict, or dropped: by the pool client, or obsolete, or unsent).
  uint64_t found() const { return found_.load(); }
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t rejected() const { return rejected_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  // Shares waiting for the submit worker.
  std::size_t queued_submits();
  // Of the dropped: proofs and shares thrown away unsent because the submitter failed or
  // was stopped hard.
  uint64_t discarded() const { return discarded_.load(); }

 private:
  void proof_worker();
  void wait_for_proof(ProofTask& task);
  void submit_worker();
  void fail_worker(const char* stage, const std::string& message, bool clear_busy,
                   bool release_proof, bool release_share) noexcept;
  void throw_if_failed_locked() const;
  bool obsolete_locked(const MiningJob& job) const;
  std::string drop_line(const char* stage, const MiningJob& job, uint64_t active) const;
  void count_left_behind();

  SubmitShareFn submit_share_;
  int device_;
  std::string label_;
  AcceptedFn on_accepted_;
  Platform platform_;
  std::thread proof_thread_, submit_thread_;
  std::mutex mutex_;
  std::condition_variable proof_cv_, submit_cv_, state_cv_;
  std::deque<ProofTask> proof_queue_;
  std::deque<SubmitTask> submit_queue_;
  uint64_t proofs_in_flight_ = 0;
  uint64_t submits_in_flight_ = 0;
  bool gpu_proof_busy_ = false;
  bool stop_proof_ = false, stop_submit_ = false;
  int64_t stop_requested_ns_ = 0;  // steady clock when the proof worker was told to stop
  bool closed_ = false;
  uint64_t active_generation_ = 0;
  uint64_t clean_generation_ = 0;  // newest clean job adopted: older work is obsolete
  std::string active_job_id_;
  std::string first_error_;
  std::atomic<uint64_t> found_{0}, accepted_{0}, rejected_{0}, dropped_{0}, discarded_{0};
};

}  // namespace kovra
