// The whole program on the stand-in (kovra-miner-standin, its own process) mining for about two
// minutes against the scripted pool: asynchronous submission, a reply after 150 ms, and a new
// job (with a new header, so a new job key) after every second share. Once warmed up, the
// process's resident memory must stay flat: a leak of even a few bytes per attempt shows over
// hundreds of attempts. Labelled "soak" (ctest -LE soak leaves it out).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/standin_coverage.h"
#include "pool_run_support.h"

extern char** environ;

namespace kovra {
namespace {

using namespace pool_run;

constexpr const char* kAddress = "vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a";

// Resident set of a process in KiB (0 once it is gone).
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// kovra-miner-standin with `args` and the environment's extra `env`, its output in `log`.
pid_t start_miner(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> argv_s = {KOVRA_MINER_STANDIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (char** e = environ; *e != nullptr; ++e) env_s.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Ends the miner: SIGTERM, then SIGKILL if it has not gone within the grace time. Returns the
// wait status.
int stop_miner(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

TEST(Soak, ResidentMemoryStaysFlatWithAJobChangeEverySecondShare) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the resident memory holds its quarantine and shadow, not the program's own "
                  "growth (the sanitizer's leak check covers that build)";
#endif
  const standin::DeviceDesc device = coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(device, coverage::unit::kAmpere);
  // Warm-up ends after this many shares; then the window is measured for this long.
  constexpr int kWarmUpShares = 100;
  constexpr auto kWindow = std::chrono::seconds(90);
  // Enough shares in the window for a leak per attempt to show, and the growth allowed.
  constexpr int kWindowShares = 150;
  constexpr long kAllowedGrowthKiB = 2048;

  ScriptedPool pool;
  Shares shares;
  std::atomic<int> answered{0};
  pool.add([&](PoolConnection& c) {
    ShareProfile profile;
    const auto header = [](int job) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "0011223344%06x", job);
      return std::string(hex);
    };
    int job = 1;
    profile.job_headers["job-1"] = header(1);
    // A challenge at once: the program (with its own time-outs) would otherwise wait for one
    // longer than the script waits for its first request. Its answer takes request id 1.
    c.send_line(R"({"id":null,"method":"vorex.challenge","params":{"seed":")"
                R"(00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","difficulty":1}})");
    const std::string answer = c.read_line(20000);
    c.send_line("{\"id\":" + json_integer_field(answer, "id") + R"(,"result":true,"error":null})");
    miner_handshake(c, 2, "job-1", kAddress, kNbits, profile);
    try {
      for (;;) {
        const std::string id = read_share(c, shares, 3, profile);
        c.sleep_ms(150);
        c.send_line(accepted(id));
        if (++answered % 2 == 0) {
          const std::string next = "job-" + std::to_string(++job);
          profile.job_headers[next] = header(job);
          c.send_line(testing::notify_line(next, profile.header_of(next), kNbits, "true"));
        }
      }
    } catch (const testing::ScriptAbort&) {
      // The miner ended (the test stops it once the window is measured).
    }
  });

  char dir[] = "/tmp/kovra-soak-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/miner.log";
  const pid_t pid = start_miner(
      {"--pool", "127.0.0.1:" + std::to_string(pool.port()), "--address",
       kAddress, "--m", std::to_string(kM), "--n",
       std::to_string(kN), "--k", std::to_string(kK), "--rank", std::to_string(kRank), "--force-backend", "ampere",
       "--status-interval", "0"},
      {"KOVRA_STANDIN_DEVICES=8.6:NVIDIA GeForce RTX 3090:82:24", "NO_COLOR=1", "VOREX_XK_OFF=1"}, log);
  ASSERT_GT(pid, 0);

  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + std::chrono::seconds(150);
  while (answered < kWarmUpShares && clock::now() < give_up && rss_kib(pid) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int warm_shares = answered;
  const long baseline = rss_kib(pid);
  long peak = baseline;
  const auto window_end = clock::now() + kWindow;
  std::vector<long> samples;
  while (warm_shares >= kWarmUpShares && clock::now() < window_end && baseline > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = rss_kib(pid);
    if (now == 0) break;  // the miner ended early: reported below
    samples.push_back(now);
    peak = std::max(peak, now);
  }
  const bool running = rss_kib(pid) > 0;
  const int window_shares = answered - warm_shares;
  const int status = stop_miner(pid);
  EXPECT_TRUE(pool.wait_idle(30000));

  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(log.c_str());
  ::rmdir(dir);
  ASSERT_GE(warm_shares, kWarmUpShares) << "the miner did not warm up\n" << output;
  ASSERT_TRUE(running) << "the miner ended during the window\n" << output;
  ASSERT_GE(window_shares, kWindowShares) << "too few shares to judge the memory";
  std::string trace;
  for (long s : samples) trace += " " + std::to_string(s);
  EXPECT_LE(peak - baseline, kAllowedGrowthKiB)
      << "resident KiB after " << warm_shares << " shares: " << baseline << ", then over " << window_shares
      << " shares:" << trace;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(output.find("level=ERROR"), std::string::npos) << output;
  // The stop drains: the miner exits 0, every found share ends accepted, rejected or dropped,
  // and the pool counted what the miner counts as accepted.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const ShareTotals t = share_totals_of(output);
  ASSERT_GE(t.found, 0) << "no share_totals line";
  EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped);
  EXPECT_EQ(t.accepted, answered.load());
  std::printf("soak: resident KiB %ld after %d shares, at most %ld over the next %d shares; every second:%s\n",
              baseline, warm_shares, peak, window_shares, trace.c_str());
}

}  // namespace
}  // namespace kovra
