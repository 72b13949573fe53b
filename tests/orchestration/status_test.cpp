#include "orchestration/status.h"

#include <gtest/gtest.h>

#include <thread>

#include "frame/capture.h"
#include "frame/log.h"
#include "pool/mining_job.h"

namespace kovra {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(HashrateWindow, ParsesOnlyNumbersFrom5To3600) {
  const struct {
    const char* text;
    double want;
  } cases[] = {{nullptr, 300}, {"", 300},    {"4", 300},      {"3601", 300}, {"abc", 300},
               {"5", 5},       {"3600", 3600}, {"30.5", 30.5}, {"nan", 300},  {"-10", 300}};
  log_color_mode = ColorMode::kNever;
  for (const auto& c : cases) {
    double got = 0;
    const testing::Captured cap = testing::capture_output([&] { got = parse_hashrate_window(c.text); });
    EXPECT_DOUBLE_EQ(got, c.want) << (c.text ? c.text : "(unset)");
    // A value given but not taken is named, with what the variable takes.
    const bool refused = c.text != nullptr && *c.text != '\0' && c.want == 300;
    EXPECT_EQ(cap.err.find(std::string("unsupported_tuning_value variable=VOREX_HASHRATE_WINDOW_S value=\"") +
                           (c.text ? c.text : "") + "\" takes=\"5 to 3600 seconds\" using=300\n") != std::string::npos,
              refused)
        << cap.err;
  }
}

TEST(StatusThrottle, FirstCallThenEveryInterval) {
  StatusThrottle t;
  EXPECT_TRUE(t.due(10, 100 * kSec));
  EXPECT_FALSE(t.due(10, 105 * kSec));
  EXPECT_FALSE(t.due(10, 110 * kSec - 1));
  EXPECT_TRUE(t.due(10, 110 * kSec));
  EXPECT_FALSE(t.due(10, 119 * kSec));
}

TEST(StatusThrottle, EachThreadHasItsOwn) {
  // Fresh threads, so the test holds however often the process runs it.
  bool first = false, second = true, other = false;
  std::thread([&] {
    first = status_due(3600);
    second = status_due(3600);
  }).join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  std::thread([&] { other = status_due(3600); }).join();
  EXPECT_TRUE(other);
}

TEST(HashrateMeter, FirstSampleIsZeroThenRateOverWindow) {
  HashrateMeter m(30);
  EXPECT_DOUBLE_EQ(m.sample(0, 0), 0.0);
  // 10 s apart, 2e13 work each: 2 units of 10^12/s.
  EXPECT_DOUBLE_EQ(m.sample(2e13, 10 * kSec), 2.0);
  EXPECT_DOUBLE_EQ(m.sample(4e13, 20 * kSec), 2.0);
  // At 40 s the sample at 0 s is older than 30 s; the one at 10 s is exactly 30 s old and stays.
  EXPECT_DOUBLE_EQ(m.sample(10e13, 40 * kSec), (10e13 - 2e13) / 30.0 / 1e12);
  EXPECT_DOUBLE_EQ(m.sample(10e13, 41 * kSec), (10e13 - 4e13) / 21.0 / 1e12);
}

TEST(HashrateMeter, TwoSamplesAlwaysRemain) {
  HashrateMeter m(30);
  m.sample(0, 0);
  m.sample(6e13, 60 * kSec);
  EXPECT_DOUBLE_EQ(m.sample(18e13, 120 * kSec), 2.0);  // the last two lines, 60 s apart
}

TEST(HashrateMeter, WorkGoingBackwardsStartsOver) {
  HashrateMeter m(300);
  m.sample(0, 0);
  m.sample(1e13, kSec);
  EXPECT_DOUBLE_EQ(m.sample(5e12, 2 * kSec), 0.0);
}

TEST(AcceptedWorkWindow, DifficultyOneIsTwoToThe32) {
  AcceptedWorkWindow w;
  w.record_accepted_work(1.0, 5 * kSec);
  EXPECT_DOUBLE_EQ(w.total_work(), 4294967296.0);
  w.record_accepted_work(0.0, 6 * kSec);
  w.record_accepted_work(-3.0, 6 * kSec);
  EXPECT_DOUBLE_EQ(w.total_work(), 4294967296.0);
  // Fewer than two attempts: total work over the time since the mode began.
  EXPECT_DOUBLE_EQ(w.share_equiv_rate(0, 2 * kSec), 4294967296.0 / 2.0 / 1e12);
}

TEST(AcceptedWorkWindow, KeepsNewest8192AttemptsAndPrunesOlderShares) {
  AcceptedWorkWindow w;
  w.record_attempt(0);
  w.record_accepted_work(2.0, 1);  // newer than the first attempt
  for (int64_t i = 1; i < 10000; ++i) w.record_attempt(i * 1000);
  EXPECT_EQ(w.attempt_count(), 8192u);
  EXPECT_DOUBLE_EQ(w.window_work(), 0.0);                // older than the oldest kept attempt
  EXPECT_DOUBLE_EQ(w.total_work(), 2.0 * 4294967296.0);  // still in the total
  w.record_accepted_work(1.0, 10'000'000);
  const int64_t oldest = (10000 - 8192) * 1000;
  EXPECT_DOUBLE_EQ(w.share_equiv_rate(0, 20'000'000),
                   4294967296.0 / (static_cast<double>(20'000'000 - oldest) / 1e9) / 1e12);
}

TEST(AcceptedWorkWindow, CallbackCreditsTheJobDifficulty) {
  AcceptedWorkWindow w;
  MiningJob job;
  job.difficulty = 0.5;
  on_share_accepted(w, job);
  EXPECT_DOUBLE_EQ(w.total_work(), 2147483648.0);
}

TEST(StatusLine, FieldsInOrderAndOptionalGroups) {
  StatusFields f;
  f.attempts = 120;
  f.hits = 3;
  f.share_counts = true;
  f.accepted = 2;
  f.dropped = 1;
  f.hashrate = 812.468;
  f.share_equiv = true;
  f.share_equiv_rate = 655.1;
  EXPECT_EQ(status_message(f),
            "status attempts=120 hits=3 accepted=2 rejected=0 dropped=1 hashrate_th_s=812.47 "
            "tmac_s=812.47 share_equiv_th_s=655.10 share_equiv_tmac_s=655.10");

  StatusFields g;
  g.attempts = 1;
  g.incr_verify = true;
  g.incr_verify_checks = 4;
  g.telemetry_suffix = " ctemp=61c power=250W";
  EXPECT_EQ(status_message(g),
            "status attempts=1 hits=0 hashrate_th_s=0.00 tmac_s=0.00 incr_verify_checks=4 "
            "incr_verify_mismatches=0 ctemp=61c power=250W");
}

}  // namespace
}  // namespace kovra
