// The status lines of a run's output, as a pool miner reads them.
#pragma once

#include <regex>
#include <sstream>
#include <string>

namespace kovra::testing {

// Empty when the output has at least one status line and every one carries the share counts
// right after the attempts and hits; otherwise what is wrong, with the offending line.
inline std::string status_share_counts_problem(const std::string& out) {
  static const std::regex with_counts(
      R"(.* component=miner status attempts=\d+ hits=\d+ accepted=\d+ rejected=\d+ dropped=\d+ hashrate_th_s=.*)");
  std::istringstream lines(out);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" component=miner status attempts=") == std::string::npos) continue;
    ++seen;
    if (!std::regex_match(line, with_counts)) return "status line without the share counts: " + line;
  }
  return seen > 0 ? std::string() : "no status line in:\n" + out;
}

}  // namespace kovra::testing
