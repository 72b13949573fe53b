// The emulated twins of the native family's kernels: its three mining instances, which load
// through TMA, and its debug tile, which loads through the copy path.
#include "backends/emulated_twins_impl.h"

KOVRA_EMULATED_TMA_MINE_TWIN(kovra::tc::BlackwellNativeTraits, kMining, 1)
KOVRA_EMULATED_TMA_MINE_TWIN(kovra::tc::BlackwellNativeTraits, kMining, 0)
KOVRA_EMULATED_TMA_MINE_TWIN(kovra::tc::BlackwellNativeTraits, kDebug, 0)
KOVRA_EMULATED_TILE_TWIN(kovra::tc::BlackwellNativeTraits)
