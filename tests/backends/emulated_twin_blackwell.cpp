// The emulated twins of this family's mining and debug-tile kernels.
#include "backends/emulated_twins_impl.h"

KOVRA_EMULATED_MINE_TWIN(kovra::tc::BlackwellTraits, kMining)
KOVRA_EMULATED_MINE_TWIN(kovra::tc::BlackwellTraits, kDebug)
KOVRA_EMULATED_TILE_TWIN(kovra::tc::BlackwellTraits)
