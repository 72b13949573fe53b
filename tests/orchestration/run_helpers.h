// Small helpers of the tests that run whole mining runs.
#pragma once

#include <functional>
#include <string>
#include <thread>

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

}  // namespace kovra::testing
