// The two-slot pipelines' schedule as plain steps, the overlap-mode choice from the
// environment, and the choice of the mining mode.
#include "orchestration/prep_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/capture.h"
#include "orchestration/pipelines.h"
#include "orchestration/run_miner.h"

namespace kovra {
namespace {

std::vector<std::string> texts(const std::vector<PipelineStep>& steps) {
  std::vector<std::string> out;
  for (const PipelineStep& s : steps) out.push_back(step_text(s));
  return out;
}

// The steps of a whole run (at most `limit` attempts when the run is unlimited).
std::vector<PipelineStep> run_steps(const PipelineSchedule& sched, int64_t limit) {
  std::vector<PipelineStep> all = sched.start();
  for (int64_t i = 0; sched.attempt_due(i) && i < limit; ++i) {
    const auto a = sched.attempt(i);
    all.insert(all.end(), a.begin(), a.end());
  }
  return all;
}

TEST(PipelineSchedule, OverlapNoiseThreeAttemptsStepByStep) {
  const PipelineSchedule sched(kOverlapNoise, 3);
  const std::vector<std::string> want = {
      "prepare s0 a0 (0,5]", "wait prepared s0",
      // attempt 0: slot 1's first four stages overlap the kernel, stage 5 follows the wait
      "mine waits prep s0", "mine s0", "prepare s1 a1 (0,4]", "synchronize", "prepare s1 a1 (4,5]", "result s0",
      "mine waits prep s1", "mine s1", "prepare s0 a2 (0,4]", "synchronize", "prepare s0 a2 (4,5]", "result s1",
      // the last attempt prepares nothing
      "mine waits prep s0", "mine s0", "synchronize", "result s0"};
  EXPECT_EQ(texts(run_steps(sched, 100)), want);
}

// Every overlap mode with 1, 2, 5 and unlimited attempts: the invariants both pipelines rely
// on, checked on the generated steps.
TEST(PipelineSchedule, EveryModeAndAttemptLimitKeepsTheSlotsApart) {
  for (int m = 0; m <= 5; ++m) {
    for (const int64_t max_attempts : {1, 2, 5, 0}) {
      SCOPED_TRACE("mode " + std::to_string(m) + " max_attempts " + std::to_string(max_attempts));
      const PipelineSchedule sched(static_cast<PrepOverlapMode>(m), max_attempts);
      const int64_t limit = max_attempts < 1 ? 6 : max_attempts;  // unlimited: the first steps
      const auto steps = run_steps(sched, limit);
      // Per slot: the attempt it is prepared for and the last stage queued for it.
      int64_t prepared_for[2] = {-1, -1};
      int stage_done[2] = {0, 0};
      int mining = -1;  // slot whose kernel runs (between mine and synchronize)
      bool synced = true;
      int64_t mined = 0, preparations = 0;
      std::vector<int> before_sync, after_sync;  // stage counts queued around each wait
      for (const PipelineStep& s : steps) {
        switch (s.kind) {
          case PipelineStepKind::prepare:
            ASSERT_LT(s.from, s.to);
            ASSERT_NE(s.slot, mining) << "the running kernel's slot is being prepared";
            if (s.from == 0) {
              prepared_for[s.slot] = s.attempt;
              stage_done[s.slot] = 0;
              ++preparations;
            }
            ASSERT_EQ(prepared_for[s.slot], s.attempt);
            ASSERT_EQ(s.from, stage_done[s.slot]) << "stages skipped or repeated";
            stage_done[s.slot] = s.to;
            (synced ? after_sync : before_sync).push_back(s.to - s.from);
            break;
          case PipelineStepKind::mine:
            ASSERT_EQ(s.slot, static_cast<int>(s.attempt % 2));
            ASSERT_EQ(prepared_for[s.slot], s.attempt);
            ASSERT_EQ(stage_done[s.slot], kPrepStages) << "mined before all five stages were queued";
            mining = s.slot;
            synced = false;
            ++mined;
            break;
          case PipelineStepKind::synchronize:
            mining = -1;
            synced = true;
            break;
          default: break;
        }
      }
      EXPECT_EQ(mined, limit);
      // One preparation per attempt, plus the first steps of the next one when unlimited.
      EXPECT_EQ(preparations, max_attempts < 1 ? limit + 1 : limit);
      // What each overlap mode queues while the kernel runs.
      for (const int n : before_sync) EXPECT_EQ(n, m);
      for (std::size_t i = 1; i < after_sync.size(); ++i) EXPECT_EQ(after_sync[i], kPrepStages - m);
      if (m == kOverlapAll) EXPECT_EQ(after_sync.size(), 1u);  // only the start
      if (m == kSerializedPrep) EXPECT_TRUE(before_sync.empty());
    }
  }
}

TEST(PrepOverlapChoice, EnvironmentAndBackendTable) {
  const struct {
    const char* backend;
    const char* mode_env;     // VOREX_B200_PIPELINE_MODE (null: unset)
    const char* overlap_env;  // VOREX_B200_OVERLAP_PREP
    int mode;
    bool priority;
    const char* message;  // "" for backends that log none
  } cases[] = {
      {"ada_sm89", "overlap-setup", "1", 5, false, ""},
      {"hopper_sm90", "priority-overlap", nullptr, 5, false, ""},
      {"blackwell_b200_sm100", nullptr, nullptr, 4, false, "b200_pipeline_mode=overlap-noise"},
      {"blackwell_b200_sm100", "overlap-setup", nullptr, 1, false, "b200_pipeline_mode=overlap-setup"},
      {"blackwell_b200_sm100", "overlap-fill", nullptr, 2, false, "b200_pipeline_mode=overlap-fill"},
      {"blackwell_b200_sm100", "overlap-hash", nullptr, 3, false, "b200_pipeline_mode=overlap-hash"},
      {"blackwell_b200_sm100", "overlap-noise", nullptr, 4, false, "b200_pipeline_mode=overlap-noise"},
      {"blackwell_b200_sm100", "overlap-all", nullptr, 5, false, "b200_pipeline_mode=overlap-all"},
      {"blackwell_b200_sm100", "priority-overlap", nullptr, 5, true, "b200_pipeline_mode=priority_overlap"},
      {"blackwell_b200_sm100", "serialized_prep", nullptr, 0, false, "b200_pipeline_mode=serialized_prep"},
      {"blackwell_b200_sm100", "serialized_prep", "yes", 5, false, "b200_pipeline_mode=serialized_prep"},
      {"blackwell_b200_sm100", "", nullptr, 0, false, "b200_pipeline_mode=serialized_prep"},
      {"blackwell_b200_sm100", "fast", "1", 5, false, "b200_pipeline_mode=fast"},
      {"blackwell_b200_sm100", "fast", "0", 0, false, "b200_pipeline_mode=serialized_prep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + (c.mode_env ? c.mode_env : "(unset)") + " " +
                 (c.overlap_env ? c.overlap_env : "(unset)"));
    testing::ScopedEnv mode("VOREX_B200_PIPELINE_MODE", c.mode_env);
    testing::ScopedEnv overlap("VOREX_B200_OVERLAP_PREP", c.overlap_env);
    const PrepOverlapChoice choice = choose_prep_overlap(c.backend);
    EXPECT_EQ(static_cast<int>(choice.mode), c.mode);
    EXPECT_EQ(choice.priority_overlap, c.priority);
    if (*c.message != '\0') EXPECT_EQ(prep_overlap_message(choice), c.message);
  }
}

TEST(MiningModeChoice, RowsInOrder) {
  struct Case {
    const char* name;
    bool offline, stratum, split, benchmark, debug_dump, debug_transcript, profile;
    MiningMode want;
    bool xk = false;  // the xk finder is enabled on the GPU
  };
  const Case cases[] = {
      {"offline benchmark", true, false, true, true, false, false, false, MiningMode::headless_benchmark},
      {"offline split", true, false, true, false, false, false, false, MiningMode::offline_pipeline},
      {"offline split debug dump", true, false, true, false, true, false, false, MiningMode::general_loop},
      {"offline fused-only", true, false, false, false, false, false, false, MiningMode::general_loop},
      {"offline split profile", true, false, true, false, false, false, true, MiningMode::offline_pipeline},
      {"gateway benchmark", false, false, true, true, false, false, false, MiningMode::headless_benchmark},
      {"gateway split", false, false, true, false, false, false, false, MiningMode::general_loop},
      {"pool split", false, true, true, false, false, false, false, MiningMode::pool_pipeline},
      {"pool fused-only", false, true, false, false, false, false, false, MiningMode::general_loop},
      {"pool split debug dump", false, true, true, false, true, false, false, MiningMode::general_loop},
      {"pool split transcript", false, true, true, false, false, true, false, MiningMode::general_loop},
      {"pool split profile", false, true, true, false, false, false, true, MiningMode::general_loop},
      // The xk modes (or, in a dry run, the general loop) take pool mining on an xk GPU.
      {"pool split xk", false, true, true, false, false, false, false, MiningMode::general_loop, true},
      {"offline split xk", true, false, true, false, false, false, false, MiningMode::offline_pipeline, true},
      {"offline benchmark xk", true, false, true, true, false, false, false, MiningMode::headless_benchmark, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.benchmark_headless_only = c.benchmark;
    cfg.debug_dump = c.debug_dump;
    cfg.debug_transcript = c.debug_transcript;
    cfg.profile = c.profile;
    MinerRun run(cfg);
    run.offline_dry_run = c.offline;
    run.use_stratum = c.stratum;
    run.split = c.split;
    run.xk_on = c.xk;
    EXPECT_EQ(choose_mining_mode(cfg, run), c.want);
  }
}

// Incremental hashing of A refills and rehashes 262,144 bytes (one block of 256 chunks): only
// on Hopper, with the default tensor-hash settings, its switch on, and an A that holds them.
TEST(IncrementalAHash, UsableOnlyWhereItsGroupFits) {
  const struct {
    const char* name;
    bool hopper, on;
    int32_t threads, stages, leaves;
    uint64_t a_bytes;
    bool usable;
  } cases[] = {
      {"hopper defaults", true, true, 256, 4, 256, 262144 * 4, true},
      {"exactly one group", true, true, 256, 4, 256, 262144, true},
      {"smaller than a group", true, true, 256, 4, 256, 262143, false},
      {"switched off", true, false, 256, 4, 256, 262144 * 4, false},
      {"other backend", false, true, 256, 4, 256, 262144 * 4, false},
      {"512 threads", true, true, 512, 4, 256, 262144 * 4, false},
      {"3 stages", true, true, 256, 3, 256, 262144 * 4, false},
      {"512 leaves", true, true, 256, 4, 512, 262144 * 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    MinerRun run(cfg);
    run.hopper = c.hopper;
    run.incremental_hash = c.on;
    run.threads_per_block = c.threads;
    run.num_stages = c.stages;
    run.leaves_per_mt_block = c.leaves;
    EXPECT_EQ(incremental_a_hash_usable(run, c.a_bytes), c.usable);
  }
}

}  // namespace
}  // namespace kovra
