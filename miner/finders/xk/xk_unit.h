#pragma once
// Launchers of the xk unit's own kernels (compiled into the program for every target the
// finder serves): the reformat kernels that write the single-matrix planes, the row
// gather and the byte filler, and the copy of the thread's plane sizes to the device.

#include <cuda_runtime_api.h>

#include <cstdint>

namespace kovra {
namespace xk {

// Copies the plane rows into the unit's device variables kWrM and kWrN (results not tested).
void xk_unit_set_planes(int64_t rows_a, int64_t rows_b);

enum class XkOperand { kA, kB };

// xk_ka / xk_kb: copy a rows x k operand into its plane.
void xk_unit_reformat(XkOperand op, const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream);
// xk_kaf / xk_kbf: the same with the operand's noise applied.
void xk_unit_reformat_noised(XkOperand op, const int8_t* src, const int8_t* noise, const int16_t* sparse1,
                             const int16_t* sparse2, int8_t* dst, int rows, int k, int rank, cudaStream_t stream);
// xk_kag / xk_kbg: the operand generated from its fill seed, with its noise applied.
void xk_unit_generate_noised(XkOperand op, uint64_t fill_seed, const int8_t* factor, const int16_t* sparse1,
                             const int16_t* sparse2, int8_t* dst, int rows, int k, int rank, cudaStream_t stream);
// xk_ku: rows[i] of the plane (row_bytes each) into out[i]; 256 threads, default stream.
void xk_unit_gather_rows(const int8_t* plane, int8_t* out, const uint64_t* rows, int count, int row_bytes);
// xk_kf: count bytes from a 64-bit seed, one thread per byte.
cudaError_t xk_unit_fill(int8_t* dst, int64_t count, uint64_t seed, unsigned grid, unsigned threads,
                         cudaStream_t stream);

}  // namespace xk
}  // namespace kovra
