// The emulated twins of this family's mining and debug-tile kernels.
#include "backends/emulated_twins_impl.h"

KOVRA_EMULATED_TWINS(kovra::tc::Cmp170hxTraits, kMining, kDebug)
