#pragma once

namespace kovra {

// The whole process: parses the configuration, runs a one-shot mode or mines.
// Returns the process exit code.
int miner_main(int argc, char** argv);

}  // namespace kovra
