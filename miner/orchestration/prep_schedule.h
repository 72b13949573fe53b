// What the two-slot pipelines share: the five preparation stages, the overlap mode that says
// how many of them are queued for the next slot while the current slot is mined, the schedule
// of one attempt as plain steps, and the event hand-offs between the preparation streams.
//
// A preparation of stages (from, to] runs stage s when from < s <= to:
//   1 setup   key and target in place, signal areas cleared
//   2 fill    A and B from the attempt's seeds
//   3 hash    Merkle roots of A and B, then the two noise seeds
//   4 noise   low-rank noise factors
//   5 sparse  sparse noise of B and A; the slot's prep-done event
// The prep stream carries A and everything that joins A and B; the prep aux stream carries B.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

enum PrepOverlapMode : int32_t {
  kSerializedPrep = 0,
  kOverlapSetup = 1,
  kOverlapFill = 2,
  kOverlapHash = 3,
  kOverlapNoise = 4,
  kOverlapAll = 5,
};
constexpr int kPrepStages = 5;

struct PrepOverlapChoice {
  PrepOverlapMode mode = kOverlapAll;
  bool priority_overlap = false;  // mine streams high, preparation streams low priority
  std::string text;               // VOREX_B200_PIPELINE_MODE as read (empty off B200)
};

// Only the datacenter Blackwell backend reads VOREX_B200_PIPELINE_MODE (and
// VOREX_B200_OVERLAP_PREP); every other backend overlaps all five stages.
PrepOverlapChoice choose_prep_overlap(const std::string& backend_name);
// The "b200_pipeline_mode=" message of that backend.
std::string prep_overlap_message(const PrepOverlapChoice& choice);

enum class PipelineStepKind {
  prepare,          // stages (from, to] of `slot` for `attempt`
  wait_prepared,    // the host waits for the slot's prep-done event (start only)
  mine_waits_prep,  // the mine stream waits for the slot's prep-done event
  mine,             // the mining kernel on the slot
  synchronize,      // the host waits for the mine stream
  result,           // the attempt's result is read and handled
};

struct PipelineStep {
  PipelineStepKind kind;
  int slot = 0;
  int64_t attempt = 0;
  int from = 0, to = 0;
};

// The order of work of both pipelines. Attempt i mines slot i mod 2; the other slot is
// prepared for attempt i + 1, its first `mode` stages before the host waits for the kernel
// and the rest after, so it never touches the workspace the running kernel reads.
class PipelineSchedule {
 public:
  PipelineSchedule(PrepOverlapMode mode, int64_t max_attempts) : mode_(mode), max_attempts_(max_attempts) {}

  // max_attempts below 1: never ends.
  bool attempt_due(int64_t i) const { return max_attempts_ < 1 || i < max_attempts_; }
  bool further_attempt_due(int64_t i) const { return attempt_due(i + 1); }

  // Slot 0 prepared whole for attempt 0, then the host waits for it.
  std::vector<PipelineStep> start() const;
  // Attempt i (which must be due).
  std::vector<PipelineStep> attempt(int64_t i) const;

 private:
  PrepOverlapMode mode_;
  int64_t max_attempts_;
};

// "prepare s1 a3 (0,4]", "mine s0", ...: for logs and tests.
std::string step_text(const PipelineStep& step);

// The cross-stream waits of a preparation and of the pool pipeline's slot hand-over. Each is
// always made; a test may leave one out to show that the stand-in's hazard checker catches it.
enum class PipelineWait { setup_ready, hash_b_done, noise_done, sparse_b_done, prep_done, slot_reusable };
bool pipeline_wait_kept(PipelineWait wait);
void omit_pipeline_wait_for_test(PipelineWait wait, bool omitted);

// The streams and shared events of a preparation. Labels are the pipeline's word followed
// by the step ("pool pipeline record setup ready").
struct PrepStreams {
  cudaStream_t prep = nullptr;
  cudaStream_t aux = nullptr;
  cudaEvent_t setup_ready = nullptr;
  cudaEvent_t hash_b_done = nullptr;
  cudaEvent_t noise_done = nullptr;
  cudaEvent_t sparse_b_done = nullptr;
  const char* word = "pipeline";

  // Stage 1's end: the B side starts after the slot's key and signal areas are in place.
  void setup_ready_to_aux() const;
  // Stage 3: the commitment on the prep stream waits for B's root.
  void hash_b_done_to_prep() const;
  // Stage 4's end: B's sparse noise waits for the noise factors.
  void noise_done_to_aux() const;
  // Stage 5, after B's sparse noise on aux is queued: sparse-B-done recorded.
  void record_sparse_b_done() const;
  // Stage 5's end: the prep stream waits for B and records the slot's prep-done event (when
  // given).
  void finish_prep(cudaEvent_t prep_done) const;

 private:
  void hand_over(cudaEvent_t ev, cudaStream_t from, cudaStream_t to, const char* record_step,
                 const char* wait_step, PipelineWait wait) const;
};

}  // namespace kovra
