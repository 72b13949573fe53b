// The xk finder's GPU image: its seven entry functions, compiled into one cubin per target
// (XK_FN_PREFIX names them; XK_BAND_ROWS is the A-plane row band the main stage is built for)
// and loaded at run time. The host looks up functions 0 (seed stage), 1 (plane stage) and
// 3 (main stage); 2, 4, 5 and 6 are small diagnostics of the same data. Their bodies are
// xk_kernels.h's, on the GPU's own instructions.
#include <cstdint>

#include "device/device_mma.cuh"
#include "finders/xk/xk_kernels.h"
#include "finders/xk/xk_params.h"

#ifndef XK_FN_PREFIX
#define XK_FN_PREFIX blockproc
#endif
#ifndef XK_BAND_ROWS
#define XK_BAND_ROWS 15104
#endif
#define XK_CAT2(a, b) a##b
#define XK_CAT(a, b) XK_CAT2(a, b)
#define XK_FN(i) XK_CAT(XK_FN_PREFIX, i)

using kovra::DeviceMma;
using namespace kovra::xk;

// Function 0, the seed stage: one block; thread t serves lanes t, t + 128, ... (`mode` 1
// is the only tail derivation there is).
extern "C" __global__ void __launch_bounds__(kSeedThreads)
XK_FN(0)(uint8_t* scratch, const uint8_t* tail_seed, const uint8_t* prefix, uint64_t mode, uint64_t lanes,
         uint64_t nonce_base, const uint8_t* b_seeds, uint8_t* a_seeds, uint8_t* tails) {
  xk_seed_stage<DeviceMma>(scratch, tail_seed, prefix, lanes, nonce_base, b_seeds, a_seeds, tails);
}

// Function 1, the plane stage: block (x, lane) writes rows 128x .. 128x + 127 of the lane's
// noised A (the row table is not needed: planes are row-major).
extern "C" __global__ void __launch_bounds__(kPlaneThreads)
XK_FN(1)(const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_len, int lanes, int rows,
         const int32_t* row_table, uint64_t plane_rows, int8_t* planes, uint64_t lane_stride) {
  xk_plane_stage<DeviceMma>(a_seeds, tails, tail_len, lanes, rows, plane_rows, planes, lane_stride);
}

// Function 2: clears `n` candidate counts.
extern "C" __global__ void XK_FN(2)(uint32_t* counts, uint64_t n) { xk_clear_counts<DeviceMma>(counts, n); }

// Function 3, the main stage: block (x, y, lane) is the 128 x 256 tile of the lane's plane
// (rows) times B (columns), rasterised in bands of the A-plane row band this image is built
// for; the index tables are not needed (planes and B are row-major).
extern "C" __global__ void __launch_bounds__(kMainThreads, 1)
XK_FN(3)(const int8_t* planes, const int8_t* B, const int32_t* row_table, uint64_t row_groups,
         const int32_t* col_table, uint64_t col_groups, const uint8_t* seeds, uint64_t seed_count,
         const uint32_t* target, uint32_t* count, uint32_t* lanes, uint32_t* codes) {
  xk_main_stage<DeviceMma, XK_BAND_ROWS / kMainTileRows>(planes, B, row_groups, col_groups, seeds, seed_count,
                                                         target, count, lanes, codes);
}

// Function 4: fills `count` bytes from a 64-bit seed (the unit's byte filler).
extern "C" __global__ void XK_FN(4)(int8_t* dst, int64_t count, uint64_t seed) {
  xk_fill_bytes<DeviceMma>(dst, count, seed);
}

// Function 5: gathers listed rows of a plane.
extern "C" __global__ void XK_FN(5)(const int8_t* plane, int8_t* out, const uint64_t* rows, int count,
                                    int row_bytes) {
  xk_gather_rows<DeviceMma>(plane, out, rows, count, row_bytes);
}

// Function 6: the 16 transcript words of one 16 x 16 block, by one thread.
extern "C" __global__ void XK_FN(6)(const int8_t* A, const int8_t* B, uint64_t row, uint64_t col,
                                    uint32_t* state_out) {
  xk_block_state<DeviceMma>(A, B, row, col, state_out);
}
