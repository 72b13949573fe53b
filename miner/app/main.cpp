#include "app/entry.h"
#include "frame/stop_signal.h"

// The stop handlers go in before the program's own start-up work (the registration of every
// unit's GPU code runs in static constructors and takes milliseconds), so that a signal at any
// moment after the libraries are loaded is an orderly stop. main installs them again, which
// changes nothing.
__attribute__((constructor(101))) static void install_stop_signals_first() { kovra::install_stop_signals(); }

int main(int argc, char** argv) { return kovra::miner_main(argc, argv); }
