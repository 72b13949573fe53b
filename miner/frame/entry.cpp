/*
 * Ignores SIGPIPE, so writing to a closed pipe returns an error instead of ending the process, and
 * answers --version.
 */
#include "frame/entry.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "version.h"

namespace kovra {

int miner_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", kProgramName, kVersion);
    return 0;
  }
  return 0;
}

}  // namespace kovra
