// Linked only into kovra-miner-standin, the whole program on the stand-in. Nothing in it reads
// the launch log that tests inspect, and a mining run launches kernels for as long as it runs:
// logging them would grow the process without end.
#include "standin/standin.h"

namespace {

const bool kLaunchLogOff = (kovra::standin::keep_launch_log(false), true);

}  // namespace
