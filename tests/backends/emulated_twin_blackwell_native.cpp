// The emulated twin of this family's debug-tile kernel, which loads through the copy path.
// Its mining kernels load through TMA, which the emulated block does not have: their twins
// are the CPU reference (tensor_core_twins.cpp).
#include "backends/emulated_twins_impl.h"

KOVRA_EMULATED_TILE_TWIN(kovra::tc::BlackwellNativeTraits)
