/*
 * Runs the miner binary through a shell pipe and checks that --version writes exactly one expected
 * line to stdout and exits with code 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(Cli, VersionWorksWithoutAGpuDriver) {
  int status = 0;
  std::string out = run(std::string(KOVRA_MINER) + " --version", &status);
  EXPECT_EQ(out, "kovra-miner 1.8.6\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
