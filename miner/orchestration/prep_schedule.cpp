/*
 * Chooses how much of the next slot's preparation overlaps mining, lays out each attempt as a list
 * of steps, and queues the event hand-offs between the prep and aux streams. The schedule is plain
 * data: start() comes first, then attempt(0), attempt(1) and so on, and nothing is executed while
 * building it. The PrepStreams methods queue GPU work without blocking the host and must be called
 * in stage order, because a stream wait binds to the event's latest record. The mask of omitted
 * waits is the only state shared across calls.
 */
#include "orchestration/prep_schedule.h"

#include <atomic>

#include "frame/cuda_util.h"
#include "frame/util.h"

namespace kovra {

PrepOverlapChoice choose_prep_overlap(const std::string& backend_name) {
  PrepOverlapChoice c;
  if (backend_name != "blackwell_b200_sm100") return c;
  c.text = env_or_default("VOREX_B200_PIPELINE_MODE", "overlap-noise");
  c.priority_overlap = c.text == "priority-overlap";
  static const struct {
    const char* text;
    PrepOverlapMode mode;
  } kModes[] = {{"overlap-setup", kOverlapSetup}, {"overlap-fill", kOverlapFill},
                {"overlap-hash", kOverlapHash},   {"overlap-noise", kOverlapNoise},
                {"overlap-all", kOverlapAll},     {"priority-overlap", kOverlapAll}};
  // "overlap-all" and "priority-overlap" give the same mode; only the flag set above the loop
  // tells them apart.
  for (const auto& m : kModes) {
    if (c.text == m.text) {
      c.mode = m.mode;
      return c;
    }
  }
  // Text that matches no entry leaves the choice to the flag: all five stages or none.
  c.mode = env_flag("VOREX_B200_OVERLAP_PREP") ? kOverlapAll : kSerializedPrep;
  return c;
}

std::string prep_overlap_message(const PrepOverlapChoice& c) {
  if (c.mode == kSerializedPrep) return "b200_pipeline_mode=serialized_prep";
  if (c.priority_overlap) return "b200_pipeline_mode=priority_overlap";
  return "b200_pipeline_mode=" + c.text;
}

std::vector<PipelineStep> PipelineSchedule::start() const {
  return {{PipelineStepKind::prepare, 0, 0, 0, kPrepStages}, {PipelineStepKind::wait_prepared, 0, 0}};
}

std::vector<PipelineStep> PipelineSchedule::attempt(int64_t i) const {
  // Attempt 3 mines slot 1 while slot 0 is prepared for attempt 4.
  const int slot = static_cast<int>(i % 2);
  const int next = 1 - slot;
  const int m = static_cast<int>(mode_);
  const bool further = further_attempt_due(i);
  std::vector<PipelineStep> steps{{PipelineStepKind::mine_waits_prep, slot, i}, {PipelineStepKind::mine, slot, i}};
  // With mode 4, attempt 2 queues "prepare s1 a3 (0,4]" before the host waits and "(4,5]" after
  // it. Mode 5 puts everything before the wait and mode 0 everything after. The last attempt has
  // no successor, so neither part is queued.
  if (m > 0 && further) steps.push_back({PipelineStepKind::prepare, next, i + 1, 0, m});
  steps.push_back({PipelineStepKind::synchronize, slot, i});
  if (m < kPrepStages && further) steps.push_back({PipelineStepKind::prepare, next, i + 1, m, kPrepStages});
  steps.push_back({PipelineStepKind::result, slot, i});
  return steps;
}

std::string step_text(const PipelineStep& s) {
  const std::string slot = " s" + std::to_string(s.slot);
  switch (s.kind) {
    case PipelineStepKind::prepare:
      return "prepare" + slot + " a" + std::to_string(s.attempt) + " (" + std::to_string(s.from) + "," +
             std::to_string(s.to) + "]";
    case PipelineStepKind::wait_prepared: return "wait prepared" + slot;
    case PipelineStepKind::mine_waits_prep: return "mine waits prep" + slot;
    case PipelineStepKind::mine: return "mine" + slot;
    case PipelineStepKind::synchronize: return "synchronize";
    case PipelineStepKind::result: return "result" + slot;
  }
  return "?";
}

namespace {
std::atomic<uint32_t> omitted_waits{0};
// The enumerator's position is its bit: hash_b_done is 1, so its mask is 2.
uint32_t bit(PipelineWait w) { return 1u << static_cast<uint32_t>(w); }
}  // namespace

bool pipeline_wait_kept(PipelineWait w) { return (omitted_waits.load() & bit(w)) == 0; }

void omit_pipeline_wait_for_test(PipelineWait w, bool omitted) {
  if (omitted) {
    omitted_waits.fetch_or(bit(w));
  } else {
    omitted_waits.fetch_and(~bit(w));
  }
}

void PrepStreams::hand_over(cudaEvent_t ev, cudaStream_t from, cudaStream_t to, const char* record_step,
                            const char* wait_step, PipelineWait wait) const {
  const std::string w(word);
  check_cuda(cudaEventRecord(ev, from), w + " " + record_step);
  // Only the wait can be left out; the record above is made either way.
  if (pipeline_wait_kept(wait)) check_cuda(cudaStreamWaitEvent(to, ev, 0), w + " " + wait_step);
}

void PrepStreams::setup_ready_to_aux() const {
  hand_over(setup_ready, prep, aux, "record setup ready", "aux wait setup ready", PipelineWait::setup_ready);
}

void PrepStreams::hash_b_done_to_prep() const {
  hand_over(hash_b_done, aux, prep, "record hash B done", "wait hash B done", PipelineWait::hash_b_done);
}

void PrepStreams::noise_done_to_aux() const {
  hand_over(noise_done, prep, aux, "record noise done", "aux wait noise done", PipelineWait::noise_done);
}

// Recording is split from the wait in finish_prep so that A's sparse noise can be queued on prep
// in between and run alongside B's.
void PrepStreams::record_sparse_b_done() const {
  check_cuda(cudaEventRecord(sparse_b_done, aux), std::string(word) + " record sparse B done");
}

// The wait precedes the record, so prep_done covers the work of both streams. In the reverse order
// the slot would count as ready while B's sparse noise could still be running.
void PrepStreams::finish_prep(cudaEvent_t prep_done) const {
  const std::string w(word);
  if (pipeline_wait_kept(PipelineWait::sparse_b_done)) {
    check_cuda(cudaStreamWaitEvent(prep, sparse_b_done, 0), w + " wait sparse B done");
  }
  if (prep_done != nullptr) check_cuda(cudaEventRecord(prep_done, prep), w + " record prep done");
}

}  // namespace kovra
