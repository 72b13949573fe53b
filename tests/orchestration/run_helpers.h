// Small helpers of the tests that run whole mining runs.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "frame/config.h"

namespace kovra::testing {

// run_miner on a thread of its own, as main gives each GPU: the status throttle and the
// hashrate samples are per thread.
inline int run_on_thread(const std::function<int()>& body) {
  int rc = -1;
  std::thread([&] { rc = body(); }).join();
  return rc;
}

// Occurrences of `what` in `text`.
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One GPU mining `force`'s backend on profile m, n, k, rank (rank given), status every
// second, `attempts` attempts.
inline Config profile_config(int m, int n, int k, int rank, const char* force, int64_t attempts) {
  Config cfg;
  cfg.m = m;
  cfg.n = n;
  cfg.k = k;
  cfg.rank = rank;
  cfg.rank_given = true;
  cfg.force_backend = force;
  cfg.max_attempts = attempts;
  cfg.status_interval_s = 1;
  cfg.devices = {0};
  return cfg;
}

}  // namespace kovra::testing
