// Shared set-up of the pool client tests: a Config aimed at loopback, a fake clock whose
// back-off sleeps are recorded instead of slept, a log sink that keeps every line, and short
// time-outs so no test waits seconds.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool/stratum_client.h"
#include "pool/test_pool.h"

namespace kovra::testing {

// Thrown by the fake sleep to end a connect loop that would otherwise retry for ever; not a
// std::exception, so nothing in the client swallows it.
struct StopConnecting {};

class ClientHarness {
 public:
  ClientHarness() {
    config.pool_host = "127.0.0.1";
    config.stratum_port = 1;
    config.login = "wallet.rig";
    config.password = "x";
    timeouts.connect_ms = 2000;
    timeouts.tls_handshake_ms = 3000;
    timeouts.initial_challenge_ms = 50;
    timeouts.handshake_read_ms = 2000;
    timeouts.wait_job_ms = 2000;
    timeouts.rpc_read_ms = 2000;
    timeouts.submit_read_ms = 2000;
    timeouts.write_ms = 2000;
  }

  StratumServices services() {
    StratumServices s;
    s.timeouts = timeouts;
    s.now_ns = [this] { return now_ns.fetch_add(step_ns) + step_ns; };
    s.sleep_ms = [this](int64_t ms) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(ms);
        if (int(sleeps.size()) > max_sleeps) throw StopConnecting{};
      }
      now_ns += ms * 1000000;
    };
    s.log = [this](LogLevel level, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      logs.push_back({level, message});
    };
    s.solve_challenge = [this](const std::array<uint8_t, 32>& seed, uint32_t bits, const std::function<bool()>&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        solver_threads.push_back(std::this_thread::get_id());
      }
      return solve_challenge_on_cpu(seed.data(), bits);
    };
    return s;
  }

  // Log lines (messages only) that start with the prefix, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.second.rfind(prefix, 0) == 0) out.push_back(l.second);
    return out;
  }
  std::vector<int64_t> recorded_sleeps() {
    std::lock_guard<std::mutex> lock(mutex);
    return sleeps;
  }

  Config config;
  StratumTimeouts timeouts;
  std::atomic<int64_t> now_ns{1000000000};
  int64_t step_ns = 0;  // fake time that passes at every clock reading
  int max_sleeps = 0;   // more back-off sleeps than this end the connect loop
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> logs;
  std::vector<int64_t> sleeps;
  std::vector<std::thread::id> solver_threads;
};

}  // namespace kovra::testing
