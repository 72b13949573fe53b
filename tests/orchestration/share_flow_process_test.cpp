// The program on the stand-in as a user runs it: from its command line, as a process the
// test signals, against a pool that verifies every share and answers after a realistic delay.
//
// The first cases stop the run with signals. The disabled cases give the figures of the share
// flow (what the miner found, what the pool got, how the run ended), one "figure" line each;
// they run for tens of seconds, so they are run by hand:
//   orchestration_share_flow_process_test --gtest_also_run_disabled_tests --gtest_filter='*Figures*'
// (KOVRA_FIGURE_MINER=<another kovra-miner-standin> measures another build the same way;
// KOVRA_FIGURE_LOG=1 prints each run's log, with debug lines).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "child_miner.h"
#include "frame/config.h"
#include "common/standin_coverage.h"
#include "latency_pool.h"
#include "pool/test_certs.h"
#include "pool/test_pool.h"

namespace kovra {
namespace {

using share_flow::LatencyPool;
using share_flow::PoolLedger;
using share_flow::PoolPlan;

constexpr const char* kAddress = "vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a";

std::vector<std::string> device_env() {
  return {"KOVRA_STANDIN_DEVICES=8.6:NVIDIA GeForce RTX 3090:82:24", "NO_COLOR=1", "VOREX_XK_OFF=1"};
}

std::vector<std::string> miner_args(int port, int max_attempts, bool sync) {
  std::vector<std::string> a = {"--pool", "127.0.0.1:" + std::to_string(port), "--address", kAddress,
                                "--m", "256", "--n", "256", "--k", "2048", "--rank", "128", "--force-backend",
                                "ampere", "--status-interval", "0", "--max-attempts", std::to_string(max_attempts)};
  if (sync) a.push_back("--sync-proof-submit");
  if (getenv("KOVRA_FIGURE_LOG") != nullptr) a.push_back("--debug-logs");
  return a;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string totals_line(const std::string& out) {
  const size_t at = out.rfind("share_totals");
  if (at == std::string::npos) return "(no share_totals line)";
  return out.substr(at, out.find('\n', at) - at);
}

std::string status_text(int status) {
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit=" + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status=" + std::to_string(status);
}

void print_figure(const char* name, const std::string& out, const PoolLedger& l, int status, double seconds) {
  int64_t late_min = 0, late_max = 0;
  if (!l.late_ms.empty()) {
    late_min = *std::min_element(l.late_ms.begin(), l.late_ms.end());
    late_max = *std::max_element(l.late_ms.begin(), l.late_ms.end());
  }
  std::printf("figure %s: found=%d pool_received=%d pool_accepted=%d pool_late=%d (%lld..%lld ms) "
              "longest_reply_wait_ms=%lld %s seconds=%.1f | %s\n",
              name, count_of(out, "found_candidate"), l.received, l.accepted, l.late,
              static_cast<long long>(late_min), static_cast<long long>(late_max),
              static_cast<long long>(l.longest_reply_wait_ms), status_text(status).c_str(), seconds,
              totals_line(out).c_str());
  std::fflush(stdout);
}

// The counts of the closing line; -1 when it is missing.
struct Totals {
  int accepted = -1, rejected = -1, dropped = -1, found = -1;
};
Totals totals_of(const std::string& out) {
  Totals t;
  const size_t at = out.rfind("share_totals ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "share_totals accepted=%d rejected=%d dropped=%d found=%d", &t.accepted,
                &t.rejected, &t.dropped, &t.found);
  return t;
}

// The first SIGINT or SIGTERM stops mining; the shares found go to the pool, the closing line
// counts them, the process exits 0.
TEST(ShareFlowProcess, AStopSignalSendsTheFoundSharesAndExitsZero) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    PoolPlan plan;
    plan.min_reply_ms = 300;
    plan.max_reply_ms = 400;
    LatencyPool pool(plan);
    testing::ChildMiner miner(device_env(), miner_args(pool.port(), 0, false));
    ASSERT_TRUE(miner.started());
    ASSERT_TRUE(miner.wait_for_output("component=share accepted job=", 2, 60000)) << miner.output();
    miner.signal(sig);
    const int status = miner.wait(30000);
    pool.wait_sessions_done();
    const std::string out = miner.output();
    ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(count_of(out, std::string("stop_requested signal=") + (sig == SIGINT ? "SIGINT" : "SIGTERM")), 1)
        << out;
    const Totals t = totals_of(out);
    const PoolLedger l = pool.ledger();
    EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << out;
    EXPECT_EQ(t.accepted, l.accepted) << out;
    EXPECT_EQ(t.dropped, 0) << out;
    EXPECT_EQ(l.received, t.found);
    EXPECT_TRUE(l.invalid.empty()) << l.invalid.front();
  }
}

// A second signal does not wait for the drain: the process ends at once with 128 + N.
TEST(ShareFlowProcess, ASecondSignalEndsTheProcessAtOnce) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  PoolPlan plan;
  plan.silent_after = 1;  // the drain would wait a minute for this pool's reply
  LatencyPool pool(plan);
  testing::ChildMiner miner(device_env(), miner_args(pool.port(), 0, false));
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(miner.wait_for_output("found_candidate", 2, 60000)) << miner.output();
  miner.signal(SIGINT);
  ASSERT_TRUE(miner.wait_for_output("drain_started cause=stop", 1, 20000)) << miner.output();
  const auto second = std::chrono::steady_clock::now();
  miner.signal(SIGTERM);
  const int status = miner.wait(5000);
  const auto took = std::chrono::steady_clock::now() - second;
  ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << miner.output();
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_LT(took, std::chrono::seconds(1));
}

// A signal while the miner is still connecting (no pool there) ends the run at once, cleanly.
TEST(ShareFlowProcess, AStopWhileConnectingEndsAtOnce) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  testing::ChildMiner miner(device_env(), miner_args(testing::closed_port(), 0, false));
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(miner.wait_for_output("reconnect_failed", 2, 20000)) << miner.output();
  const auto sent = std::chrono::steady_clock::now();
  miner.signal(SIGHUP);
  const int status = miner.wait(10000);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  const std::string out = miner.output();
  ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("stop_requested signal=SIGHUP"), std::string::npos) << out;
  EXPECT_NE(out.find("share_totals accepted=0 rejected=0 dropped=0 found=0 "), std::string::npos) << out;
}

// The milliseconds a "drain_ended reason=pool_unreachable" line says the drain waited; -1: none.
long unreachable_ms(const std::string& out) {
  const std::string key = "pool unreachable for ";
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + key.size(), nullptr, 10);
}

// The pool drops the connection while a share waits for its reply and closes its port for good;
// then the user presses Ctrl-C. Whether the shares go out from the mining thread or from the
// submit worker, the stop is heard at once and the drain tries the pool for its full bound
// (10 s from the stop) before it gives up; the process ends with its closing line and 0.
TEST(ShareFlowProcess, AStopWhileThePoolIsGoneEndsAfterTheDrainsBound) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
    PoolPlan plan;
    plan.close_after = 3;
    plan.refuse_after_close_ms = 0;  // for good
    plan.connections = 1;
    LatencyPool pool(plan);
    testing::ChildMiner miner(device_env(), miner_args(pool.port(), 0, sync));
    ASSERT_TRUE(miner.started());
    ASSERT_TRUE(miner.wait_for_output("reconnect_failed", 2, 60000)) << miner.output();
    const auto sent = std::chrono::steady_clock::now();
    miner.signal(SIGINT);
    ASSERT_TRUE(miner.wait_for_output("stop_requested signal=SIGINT", 1, 1000)) << miner.output();
    const int status = miner.wait(20000);
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string out = miner.output();
    ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_GE(took, std::chrono::milliseconds(9900)) << out;
    EXPECT_LT(took, std::chrono::seconds(14)) << out;
    EXPECT_EQ(count_of(out, "stop_requested signal=SIGINT"), 1) << out;
    EXPECT_EQ(count_of(out, "drain_started cause=stop"), 1) << out;
    EXPECT_EQ(count_of(out, "drain_ended reason=pool_unreachable"), 1) << out;
    EXPECT_GE(unreachable_ms(out), 10000) << out;
    const Totals t = totals_of(out);
    const PoolLedger l = pool.ledger();
    EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << out;
    EXPECT_EQ(t.accepted, l.accepted) << out;
    EXPECT_GE(t.dropped, 1) << out;  // the share the pool never answered, and any queued after it
    EXPECT_TRUE(l.invalid.empty()) << l.invalid.front();
  }
}

// The run drains on its own (its attempt limit) into a pool that has gone silent: a first
// signal is acknowledged at once while the drain goes on, and a second one ends the wait.
TEST(ShareFlowProcess, AFirstSignalDuringTheDrainIsAcknowledged) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  PoolPlan plan;
  plan.silent_after = 1;
  LatencyPool pool(plan);
  testing::ChildMiner miner(device_env(), miner_args(pool.port(), 3, false));
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(miner.wait_for_output("drain_started cause=end_of_run", 1, 60000)) << miner.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  miner.signal(SIGINT);
  EXPECT_TRUE(miner.wait_for_output("stop_requested signal=SIGINT", 1, 1000)) << miner.output();
  EXPECT_EQ(miner.wait(500), -1) << "the drain goes on after a first signal\n" << miner.output();
  miner.signal(SIGTERM);
  const int status = miner.wait(5000);
  ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << miner.output();
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// What /proc says of a process: whether it has a handler for `sig` (its SigCgt mask) and its
// resident memory in kB, from one reading; caught false and rss_kb -1 when it is gone.
struct ProcessState {
  bool caught = false;
  long rss_kb = -1;
};
ProcessState process_state(pid_t pid, int sig) {
  ProcessState state;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return state;
  char line[256];
  unsigned long long mask = 0;
  long rss = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "SigCgt: %llx", &mask) == 1) state.caught = (mask >> (sig - 1)) & 1u;
    if (std::sscanf(line, "VmRSS: %ld", &rss) == 1) state.rss_kb = rss;
  }
  std::fclose(f);
  return state;
}

// A signal from the first moment after exec is a stop like any other once the handler is
// there, and the handler is there before the program's own start-up work (the registration
// of every unit's GPU code in static constructors, some megabytes of memory): each run is
// watched from the moment it is spawned and signalled the moment its handler shows, and must
// end in order with 0, never by the signal's default action, having logged nothing before.
// Counted over the runs, some signals must come while the program's resident memory is still
// under half of what it holds once running (before its start-up work); with the handlers
// installed only in main, none does.
TEST(ShareFlowProcess, ASignalAtStartIsAnOrderlyStop) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  long running_kb = -1;
  {
    testing::ChildMiner miner(device_env(), miner_args(testing::closed_port(), 0, false));
    ASSERT_TRUE(miner.started());
    ASSERT_TRUE(miner.wait_for_output("reconnect_failed", 1, 20000)) << miner.output();
    running_kb = process_state(miner.pid(), SIGINT).rss_kb;
    miner.signal(SIGINT);
    ASSERT_NE(miner.wait(10000), -1);
  }
  ASSERT_GT(running_kb, 0);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int before_start_up = 0;
  for (int round = 0; round < 24; ++round) {
    const int sig = signals[round % 3];
    SCOPED_TRACE(round);
    testing::ChildMiner miner(device_env(), miner_args(testing::closed_port(), 0, false));
    ASSERT_TRUE(miner.started());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ProcessState state;
    for (;;) {
      const std::string before = miner.output();
      state = process_state(miner.pid(), sig);
      if (state.caught || std::chrono::steady_clock::now() >= end) break;
      // Had anything been logged without a handler, it shows here (a handler, once in place, stays).
      ASSERT_EQ(before, "") << "the program logged before its stop handlers were in place";
    }
    miner.signal(sig);
    if (state.caught && state.rss_kb >= 0 && state.rss_kb < running_kb / 2) ++before_start_up;
    const int status = miner.wait(10000);
    const std::string out = miner.output();
    ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("share_totals accepted=0 rejected=0 dropped=0 found=0 "), std::string::npos) << out;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own start-up holds most of the memory before any constructor runs.
  (void)before_start_up;
#else
  EXPECT_GE(before_start_up, 1) << "no signal came before the program's start-up work; it holds " << running_kb
                                << " kB once running";
#endif
}

// Started with standard output or error closed (a shell's `>&-`, `2>&-`), the program's pool
// connection must not take the closed number: the pool gets the handshake and nothing else (no
// log line), over TCP and over TLS, and the run ends normally. (Standard input is not a case:
// nothing writes to it, so a connection that took its number would leak nothing.)
TEST(ShareFlowProcess, ClosedStandardStreamsLeakNothingIntoThePoolConnection) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  const struct {
    int closed;
    bool tls;
  } cases[] = {{1, false}, {2, false}, {1, true}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("fd " + std::to_string(c.closed) + (c.tls ? " tls" : " tcp"));
    testing::PoolOptions options;
    options.tls = c.tls;
    testing::ScriptedPool pool(options);
    std::vector<std::string> unexpected;
    pool.add([&unexpected](testing::PoolConnection& conn) {
      conn.send_line(R"({"id":null,"method":"client.show_message","params":["welcome"]})");
      conn.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
      conn.send_line(R"({"id":1,"result":{"vorex/v1":true},"error":null})");
      conn.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
      conn.send_line(R"({"id":2,"result":[[],"00",4],"error":null})");
      conn.expect_request(3, "mining.authorize", std::string("[\"") + kAddress + "\",\"x\"]");
      conn.send_line(R"({"id":3,"result":true,"error":null})");
      conn.send_line(testing::params_line(256, 256, 2048, 128));
      conn.send_line(testing::notify_line("job-1"));
      // A dry run sends nothing more; every further line is a leak.
      try {
        for (;;) unexpected.push_back(conn.read_line(60000));
      } catch (const testing::ScriptAbort&) {
      }
    });
    std::vector<std::string> args = {"--pool", "127.0.0.1:" + std::to_string(pool.port()), "--address", kAddress,
                                     "--m", "256", "--n", "256", "--k", "2048", "--rank", "128", "--force-backend",
                                     "ampere", "--dry-run", "--max-attempts", "2", "--status-interval", "1"};
    if (c.tls) {
      args.push_back("--tls-ca-file");
      args.push_back(testing::test_certificates().ca_file);
    }
    // An unusable hashrate window gives a WARN line (standard error) at the first status line,
    // while the pool connection is open.
    std::vector<std::string> env = device_env();
    env.push_back("VOREX_HASHRATE_WINDOW_S=bad");
    testing::ChildMiner miner(env, args, KOVRA_MINER_STANDIN, {c.closed});
    ASSERT_TRUE(miner.started());
    // A miner whose handshake the leak broke reconnects for ever: a second connection ends the wait.
    int status = -1;
    for (int waited = 0; status == -1 && waited < 60000 && pool.connections() < 2; waited += 100) {
      status = miner.wait(100);
    }
    EXPECT_TRUE(pool.wait_idle(10000));
    const std::string out = miner.output();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status) << "\n" << out;
    EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected lines, first: " << unexpected.front();
    EXPECT_EQ(pool.connections(), 1) << out;
    // The streams left open still carry their own lines.
    if (c.closed != 1) EXPECT_NE(out.find("component=miner status attempts=1 "), std::string::npos) << out;
    if (c.closed != 2) EXPECT_NE(out.find("variable=VOREX_HASHRATE_WINDOW_S"), std::string::npos) << out;
  }
}

// --- The bounds of a stop against hostile pools ----------------------------------------------
//
// These runs shorten the pool client's share deadline to 3 s and the drain's reconnect bound to
// 2 s (a minute and 10 s in the program), through the stand-in program's
// KOVRA_STANDIN_POOL_TIMEOUTS. Each run must end by its bound plus kMargin, which holds on a
// machine three times busier than CI; a run the fault holds goes on for tens of seconds at least.
constexpr int kShareDeadlineMs = 3000;
constexpr int kDrainReconnectMs = 2000;
constexpr auto kMargin = std::chrono::seconds(12);

int64_t ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::vector<std::string> short_bounds_env() {
  std::vector<std::string> env = device_env();
  env.push_back("KOVRA_STANDIN_POOL_TIMEOUTS=submit_read_ms=" + std::to_string(kShareDeadlineMs) +
                ",drain_reconnect_ms=" + std::to_string(kDrainReconnectMs));
  return env;
}

// Exit 0 with a closing line that accounts for every share, the pool's verdicts included.
void expect_orderly_end(int status, const std::string& out, LatencyPool& pool) {
  ASSERT_TRUE(WIFEXITED(status)) << status_text(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  const Totals t = totals_of(out);
  EXPECT_GE(t.found, 0) << out;
  EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << out;
  pool.wait_sessions_done();
  const PoolLedger l = pool.ledger();
  EXPECT_EQ(t.accepted, l.accepted) << out;
  EXPECT_TRUE(l.invalid.empty()) << l.invalid.front();
}

// Waits (up to timeout_ms) until `ready` says so of the pool's ledger.
bool wait_ledger(LatencyPool& pool, const std::function<bool(const PoolLedger&)>& ready, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready(pool.ledger())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// After its third share the pool answers nothing and keeps sending harmless lines, for two
// minutes; a second after that begins, the user presses Ctrl-C. Bytes that are always there
// must not stretch a share's wait: the drain ends when the waiting share's deadline passes,
// counted from its send, and the shares still queued are dropped.
TEST(ShareFlowProcess, APoolThatFloodsEndsTheDrainAtTheSharesDeadline) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
    PoolPlan plan;
    plan.flood_after = 3;
    plan.flood_ms = 120000;
    LatencyPool pool(plan);
    testing::ChildMiner miner(short_bounds_env(), miner_args(pool.port(), 0, sync));
    ASSERT_TRUE(miner.started());
    ASSERT_TRUE(wait_ledger(pool, [](const PoolLedger& l) { return l.flood_at != decltype(l.flood_at){}; }, 60000))
        << miner.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto sent = std::chrono::steady_clock::now();
    miner.signal(SIGINT);
    const int status = miner.wait(int(std::chrono::milliseconds(kShareDeadlineMs + 60000).count()));
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string out = miner.output();
    EXPECT_LT(ms(took), kShareDeadlineMs + ms(kMargin)) << out;
    expect_orderly_end(status, out, pool);
    EXPECT_EQ(count_of(out, "drain_ended reason=pool_silent"), 1) << out;
    EXPECT_GE(totals_of(out).dropped, 1) << out;
  }
}

// The pool cuts the connection while the drain waits for its first share, and from then on
// accepts connections but never says a word (over TCP with the shares sent from the worker
// threads, over TLS with them sent from the mining thread). Every wait of the reconnect (the
// initial window, configure) ends at the drain's bound, counted from the loss: the drain ends
// as unreachable there, not after the waits' own time-outs (40 s).
TEST(ShareFlowProcess, APoolThatAcceptsButNeverAnswersEndsTheDrainAtItsBound) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (const bool tls : {false, true}) {
    const bool sync = tls;
    SCOPED_TRACE(tls ? "tls, synchronous" : "tcp, asynchronous");
    std::atomic<testing::ChildMiner*> running{nullptr};
    PoolPlan plan;
    plan.close_after = 1;
    plan.reconnect = PoolPlan::Reconnect::mute;
    plan.before_first_reply = [&running] {
      while (running.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      running.load()->wait_for_output("drain_started", 1, 60000);
    };
    testing::PoolOptions options;
    options.tls = tls;
    LatencyPool pool(plan, options);
    std::vector<std::string> args = miner_args(pool.port(), 0, sync);
    if (tls) {
      args.push_back("--tls-ca-file");
      args.push_back(testing::test_certificates().ca_file);
    }
    testing::ChildMiner miner(short_bounds_env(), args);
    ASSERT_TRUE(miner.started());
    running = &miner;
    ASSERT_TRUE(miner.wait_for_output("found_candidate", 1, 60000)) << miner.output();
    miner.signal(SIGINT);
    ASSERT_TRUE(wait_ledger(pool, [](const PoolLedger& l) { return l.cut_at != decltype(l.cut_at){}; }, 60000))
        << miner.output();
    const int status = miner.wait(60000);
    const auto took = std::chrono::steady_clock::now() - pool.ledger().cut_at;
    const std::string out = miner.output();
    EXPECT_LT(ms(took), kDrainReconnectMs + ms(kMargin)) << out;
    expect_orderly_end(status, out, pool);
    EXPECT_EQ(count_of(out, "drain_ended reason=pool_unreachable"), 1) << out;
    EXPECT_GE(pool.connections(), 2) << out;  // the pool was tried again
    EXPECT_GE(totals_of(out).dropped, 1) << out;
  }
}

// With its second share's reply the pool poses a challenge of 40 bits (the hardest the client
// takes), which the stand-in would take days to solve; half a second into the solving, Ctrl-C. During the drain the
// challenge is solved only within the share's deadline: past it the drain ends naming the
// challenge, and the shares are counted dropped.
TEST(ShareFlowProcess, AChallengeTooHardForTheDrainEndsItAtTheSharesDeadline) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  PoolPlan plan;
  plan.challenge_after = 2;
  plan.chain = 1;
  plan.challenge_bits = 40;
  LatencyPool pool(plan);
  testing::ChildMiner miner(short_bounds_env(), miner_args(pool.port(), 0, false));
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(miner.wait_for_output("challenge_received difficulty=40", 1, 60000)) << miner.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  miner.signal(SIGINT);
  // The solver hears the deadline between its launches, each a window of 8M nonces that the
  // stand-in takes a second or two to search, and up to a minute in a sanitized build on a busy
  // machine; without the bound, the solving goes on for days.
  constexpr int kLaunchMs = 240000;
  const int status = miner.wait(kShareDeadlineMs + kLaunchMs + 30000);
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string out = miner.output();
  EXPECT_LT(ms(took), kShareDeadlineMs + kLaunchMs + ms(kMargin)) << out;
  expect_orderly_end(status, out, pool);
  EXPECT_EQ(count_of(out, "drain_ended reason=challenge_unsolved"), 1) << out;
  EXPECT_GE(count_of(out, "dropped reason=challenge_unsolved"), 1) << out;
}

// One run of three attempts against a pool that answers at once and, behind its reply to the
// second share, sends a harmless line and signals the miner: the share of attempt 2 reaches the
// pool only after its proof, so attempt 3 runs by then, and its job refresh finds the line
// waiting with the stop recorded.
struct StopRound {
  int status = -1;
  std::string out;
  PoolLedger ledger;
  int connections = 0;
};
StopRound stop_with_a_line_waiting(const std::string& program) {
  std::atomic<testing::ChildMiner*> running{nullptr};
  PoolPlan plan;
  plan.min_reply_ms = plan.max_reply_ms = 0;
  plan.after_reply = [&running](int n, testing::PoolConnection& c) {
    if (n != 2) return;
    c.send_line(R"({"id":null,"method":"client.show_message","params":["hello"]})");
    running.load()->signal(SIGINT);
  };
  LatencyPool pool(plan);
  testing::ChildMiner miner(device_env(), miner_args(pool.port(), 3, false), program);
  StopRound r;
  if (!miner.started()) return r;
  running = &miner;
  r.status = miner.wait(60000);
  r.out = miner.output();
  pool.wait_sessions_done();
  r.ledger = pool.ledger();
  r.connections = pool.connections();
  return r;
}

// Every attempt the mining thread launched is tested, whatever a stop meets: the last attempt's
// hit is found and sent (three shares, three accepted), and the healthy connection carries
// the drain. Attempt 3's refresh meets the line only when the pool's reply beats the attempt
// (about one round in six on the stand-in), so the rounds are many: a miner that loses the hit
// there fails some round nearly always.
TEST(ShareFlowProcess, AStopWithAPoolLineWaitingLosesNoAttempt) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const StopRound r = stop_with_a_line_waiting(KOVRA_MINER_STANDIN);
    ASSERT_TRUE(WIFEXITED(r.status)) << status_text(r.status) << "\n" << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "stop_requested signal=SIGINT"), 1) << r.out;
    const Totals t = totals_of(r.out);
    EXPECT_EQ(t.found, 3) << r.out;
    EXPECT_EQ(t.accepted, 3) << r.out;
    EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << r.out;
    EXPECT_EQ(r.ledger.received, 3) << r.out;
    EXPECT_TRUE(r.ledger.invalid.empty()) << r.ledger.invalid.front();
    EXPECT_EQ(r.connections, 1) << r.out;
  }
}

// A local gateway at the program's fixed path that listens and never accepts: its accept queue
// is full while the object lives. A gateway that is really there is left alone (ready false).
class FullGateway {
 public:
  FullGateway() : path_(Config().gateway_socket_path) {
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path_.c_str(), sizeof(addr_.sun_path) - 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const bool served = connect_to(probe) || errno == EAGAIN;
    ::close(probe);
    if (served) return;
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(listener_, 0) != 0)
      return;
    // Connections that are never accepted, until one would have to wait.
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (!connect_to(fd)) {
        ready_ = errno == EAGAIN;
        ::close(fd);
        return;
      }
      queued_.push_back(fd);
    }
  }
  ~FullGateway() {
    for (const int fd : queued_) ::close(fd);
    if (listener_ < 0) return;
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }

 private:
  bool connect_to(int fd) const { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0; }
  std::string path_;
  sockaddr_un addr_{};
  int listener_ = -1;
  std::vector<int> queued_;
  bool ready_ = false;
};

// A run with `--pool ""` against a gateway that never accepts, signalled a second after it
// started; `took` is from the signal to the end (or to the give-up after wait_ms).
struct GatewayStop {
  int status = -1;
  std::string out;
  std::chrono::steady_clock::duration took{};
};
GatewayStop stop_while_the_gateway_does_not_accept(const std::string& program, int wait_ms) {
  GatewayStop r;
  testing::ChildMiner miner(device_env(), {"--pool", "", "--m", "256", "--n", "256", "--k", "2048", "--rank", "128",
                                           "--force-backend", "ampere", "--status-interval", "0"},
                            program);
  if (!miner.started()) return r;
  miner.wait_for_output("component=miner starting ", 1, 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto sent = std::chrono::steady_clock::now();
  miner.signal(SIGINT);
  r.status = miner.wait(wait_ms);
  r.took = std::chrono::steady_clock::now() - sent;
  r.out = miner.output();
  return r;
}

// The local gateway's accept queue is full: a run with `--pool ""` waits to be let in for as
// long as that lasts, and a first signal ends the wait within a second, with exit 0 and the
// closing line.
TEST(ShareFlowProcess, AStopEndsTheWaitForAGatewayThatNeverAccepts) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  const FullGateway gateway;
  if (!gateway.ready()) GTEST_SKIP() << "a gateway listens at " << gateway.path() << ", or its queue cannot be filled";
  const GatewayStop r = stop_while_the_gateway_does_not_accept(KOVRA_MINER_STANDIN, 20000);
  ASSERT_TRUE(WIFEXITED(r.status)) << status_text(r.status) << "\n" << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  EXPECT_LT(ms(r.took), 1000 + ms(kMargin)) << r.out;
  EXPECT_EQ(count_of(r.out, "stop_requested signal=SIGINT"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "connected transport=uds"), 0) << r.out;
  EXPECT_NE(r.out.find("share_totals accepted=0 rejected=0 dropped=0 found=0 "), std::string::npos) << r.out;
}

class ShareFlowFigures : public ::testing::Test {
 protected:
  // Runs the miner against the pool to its end (or until `stop` returns after signalling it).
  // With hold_until_drain, the pool holds its first reply until the miner logs that it drains,
  // so shares are queued when the drain begins. A run still going after wait_ms is killed.
  void run(const char* name, PoolPlan plan, int max_attempts, bool sync,
           const std::function<void(testing::ChildMiner&, LatencyPool&)>& during = {}, bool hold_until_drain = false,
           int wait_ms = 600000) {
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6),
                                    coverage::unit::kAmpere);
    plan.min_reply_ms = plan.max_reply_ms = 300;
    signalled_ = {};
    std::atomic<testing::ChildMiner*> running{nullptr};
    if (hold_until_drain) {
      plan.before_first_reply = [&running] {
        while (running.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running.load()->wait_for_output("drain_started", 1, 120000);
      };
    }
    LatencyPool pool(plan);
    const auto start = std::chrono::steady_clock::now();
    // KOVRA_FIGURE_MINER names another build of the program (the one before a change).
    const char* program = getenv("KOVRA_FIGURE_MINER");
    testing::ChildMiner miner(device_env(), miner_args(pool.port(), max_attempts, sync),
                              program != nullptr ? program : KOVRA_MINER_STANDIN);
    ASSERT_TRUE(miner.started());
    running = &miner;
    if (during) during(miner, pool);
    const int status = miner.wait(wait_ms);
    const auto end = std::chrono::steady_clock::now();
    if (status == -1) miner.signal(SIGKILL);
    const double seconds = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count() / 1e3;
    pool.wait_sessions_done();
    print_figure(name, miner.output(), pool.ledger(), status, seconds);
    if (signalled_ != std::chrono::steady_clock::time_point{})
      std::printf("figure %s: seconds_after_signal=%.1f\n", name,
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - signalled_).count() / 1e3);
    if (getenv("KOVRA_FIGURE_LOG") != nullptr) std::printf("%s\n", miner.output().c_str());
  }
  // Signals the miner and notes when, for the figure.
  void signal(testing::ChildMiner& m, int sig) {
    signalled_ = std::chrono::steady_clock::now();
    m.signal(sig);
  }
  static const char* program() {
    const char* p = getenv("KOVRA_FIGURE_MINER");
    return p != nullptr ? p : KOVRA_MINER_STANDIN;
  }

 private:
  std::chrono::steady_clock::time_point signalled_;
};

TEST_F(ShareFlowFigures, DISABLED_BoundedAsyncRun) { run("max_attempts_30_async", PoolPlan{}, 30, false); }

TEST_F(ShareFlowFigures, DISABLED_BoundedSyncRun) { run("max_attempts_30_sync", PoolPlan{}, 30, true); }

TEST_F(ShareFlowFigures, DISABLED_SignalMidRun) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    run(sig == SIGINT ? "sigint_mid_run" : sig == SIGTERM ? "sigterm_mid_run" : "sighup_mid_run", PoolPlan{}, 0,
        false, [this, sig](testing::ChildMiner& m, LatencyPool&) {
          m.wait_for_output("found_candidate", 11, 60000);
          signal(m, sig);
        });
  }
}

TEST_F(ShareFlowFigures, DISABLED_DifficultyRise) {
  PoolPlan plan;
  plan.raise_difficulty_after = 2;
  run("difficulty_rise", plan, 12, false);
}

TEST_F(ShareFlowFigures, DISABLED_HeldChallengeChain) {
  PoolPlan plan;
  plan.challenge_after = 1;
  plan.chain = 3;
  run("held_challenge_chain_3", plan, 12, false);
}

// The pool cuts the connection at its third share and closes its port for good; once the miner
// is reconnecting, SIGINT. The run is given 200 s.
TEST_F(ShareFlowFigures, DISABLED_PortClosedForGoodThenSigint) {
  for (const bool sync : {true, false}) {
    PoolPlan plan;
    plan.close_after = 3;
    plan.refuse_after_close_ms = 0;
    plan.connections = 1;
    run(sync ? "port_closed_sigint_sync" : "port_closed_sigint_async", plan, 0, sync,
        [this](testing::ChildMiner& m, LatencyPool&) {
          m.wait_for_output("reconnect_failed", 2, 60000);
          signal(m, SIGINT);
        },
        false, 200000);
  }
}

// The pool cuts the connection at the third share of the drain and, on the reconnect, announces
// the job it had again (or a new clean job).
TEST_F(ShareFlowFigures, DISABLED_CutMidDrain) {
  for (const auto reconnect : {PoolPlan::Reconnect::same_job_clean, PoolPlan::Reconnect::new_clean_job}) {
    PoolPlan plan;
    plan.close_after = 3;
    plan.reconnect = reconnect;
    run(reconnect == PoolPlan::Reconnect::same_job_clean ? "cut_mid_drain_same_job" : "cut_mid_drain_new_clean_job",
        plan, 12, false, {}, true);
  }
}

TEST_F(ShareFlowFigures, DISABLED_HeldChallengeChainDuringTheDrain) {
  for (const int chain : {16, 17}) {
    PoolPlan plan;
    plan.challenge_after = 2;
    plan.chain = chain;
    run(chain == 16 ? "held_chain_16_in_drain" : "held_chain_17_in_drain", plan, 12, false, {}, true);
  }
}

TEST_F(ShareFlowFigures, DISABLED_PortBackAfter8500msDuringTheDrain) {
  PoolPlan plan;
  plan.close_after = 2;
  plan.refuse_after_close_ms = 8500;
  run("port_back_after_8500ms_in_drain", plan, 8, false, {}, true);
}

TEST_F(ShareFlowFigures, DISABLED_CleanJobEverySecondShare) {
  PoolPlan plan;
  plan.new_job_every = 2;
  run("clean_job_every_second_share", plan, 120, false);
}

// The hostile pools of a stop's bounds, with the program's own time-outs (a share's deadline of
// 60 s, a drain that tries a lost pool for 10 s).
TEST_F(ShareFlowFigures, DISABLED_FloodThenSigint) {
  for (const bool sync : {false, true}) {
    PoolPlan plan;
    plan.flood_after = 3;
    plan.flood_ms = 120000;
    run(sync ? "flood_sigint_sync" : "flood_sigint_async", plan, 0, sync,
        [this](testing::ChildMiner& m, LatencyPool& pool) {
          wait_ledger(pool, [](const PoolLedger& l) { return l.flood_at != decltype(l.flood_at){}; }, 60000);
          std::this_thread::sleep_for(std::chrono::seconds(5));
          signal(m, SIGINT);
        },
        false, 200000);
  }
}

TEST_F(ShareFlowFigures, DISABLED_CutThenMuteDuringTheDrain) {
  for (const bool sync : {false, true}) {
    PoolPlan plan;
    plan.close_after = 1;
    plan.reconnect = PoolPlan::Reconnect::mute;
    run(sync ? "cut_then_mute_sync" : "cut_then_mute_async", plan, 0, sync,
        [this](testing::ChildMiner& m, LatencyPool& pool) {
          m.wait_for_output("found_candidate", 1, 60000);
          signal(m, SIGINT);
          wait_ledger(pool, [](const PoolLedger& l) { return l.cut_at != decltype(l.cut_at){}; }, 60000);
        },
        true, 200000);
  }
}

TEST_F(ShareFlowFigures, DISABLED_TooHardChallengeDuringTheDrain) {
  PoolPlan plan;
  plan.challenge_after = 2;
  plan.chain = 1;
  plan.challenge_bits = 32;
  run("challenge_32_bits_sigint", plan, 0, false,
      [this](testing::ChildMiner& m, LatencyPool&) {
        m.wait_for_output("challenge_received difficulty=32", 1, 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        signal(m, SIGINT);
      },
      false, 200000);
}

TEST_F(ShareFlowFigures, DISABLED_StopWithALineWaiting) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  for (int round = 0; round < 6; ++round) {
    const StopRound r = stop_with_a_line_waiting(program());
    std::printf("figure stop_with_a_line_waiting round %d: pool_received=%d pool_accepted=%d connections=%d %s | %s\n",
                round, r.ledger.received, r.ledger.accepted, r.connections, status_text(r.status).c_str(),
                totals_line(r.out).c_str());
  }
}

TEST_F(ShareFlowFigures, DISABLED_GatewayThatNeverAccepts) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere);
  const FullGateway gateway;
  if (!gateway.ready()) GTEST_SKIP() << "a gateway listens at " << gateway.path();
  GatewayStop r = stop_while_the_gateway_does_not_accept(program(), 20000);
  std::printf("figure gateway_never_accepts: %s seconds_after_signal=%.1f | %s\n", status_text(r.status).c_str(),
              std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count() / 1e3, totals_line(r.out).c_str());
}

}  // namespace
}  // namespace kovra
