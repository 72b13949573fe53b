// The consumer-Blackwell family's kernel code run on the emulated block (one translation unit
// per family, so that they compile in parallel).
#include "backends/emulated_tc.h"

KOVRA_EMULATED_TC_TESTS(EmulatedBlackwell, kovra::tc::BlackwellTraits, kMining, kDebug)
