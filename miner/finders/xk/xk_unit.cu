// The xk unit's own kernels and device variables (namespace vorex_xk), launched through the
// runtime. Their bodies are xk_kernels.h's, shared with the emulated tests; the per-thread
// work is xk_stages.h's.
#include <cuda_runtime.h>

#include "finders/xk/xk_kernels.h"
#include "finders/xk/xk_unit.h"

namespace vorex_xk {

using kovra::DeviceThreads;
using kovra::xk::XkReformatSource;
using kovra::xk::xk_reformat;

// The thread's plane rows (A and B), bounding what the reformat kernels write.
__device__ int64_t kWrM;
__device__ int64_t kWrN;

__global__ void xk_ka(const int8_t* src, int8_t* dst, int rows, int k) {
  xk_reformat<DeviceThreads>(XkReformatSource{src, 0, nullptr, nullptr, nullptr, 0}, dst, rows, k, kWrM);
}
__global__ void xk_kb(const int8_t* src, int8_t* dst, int rows, int k) {
  xk_reformat<DeviceThreads>(XkReformatSource{src, 0, nullptr, nullptr, nullptr, 0}, dst, rows, k, kWrN);
}
__global__ void xk_kaf(const int8_t* src, const int8_t* noise, const int16_t* sparse1, const int16_t* sparse2,
                       int8_t* dst, int rows, int k, int rank) {
  xk_reformat<DeviceThreads>(XkReformatSource{src, 0, noise, sparse1, sparse2, rank}, dst, rows, k, kWrM);
}
__global__ void xk_kbf(const int8_t* src, const int8_t* noise, const int16_t* sparse1, const int16_t* sparse2,
                       int8_t* dst, int rows, int k, int rank) {
  xk_reformat<DeviceThreads>(XkReformatSource{src, 0, noise, sparse1, sparse2, rank}, dst, rows, k, kWrN);
}
__global__ void xk_kag(uint64_t fill_seed, const int8_t* factor, const int16_t* sparse1, const int16_t* sparse2,
                       int8_t* dst, int rows, int k, int rank) {
  xk_reformat<DeviceThreads>(XkReformatSource{nullptr, fill_seed, factor, sparse1, sparse2, rank}, dst, rows, k,
                             kWrM);
}
__global__ void xk_kbg(uint64_t fill_seed, const int8_t* factor, const int16_t* sparse1, const int16_t* sparse2,
                       int8_t* dst, int rows, int k, int rank) {
  xk_reformat<DeviceThreads>(XkReformatSource{nullptr, fill_seed, factor, sparse1, sparse2, rank}, dst, rows, k,
                             kWrN);
}
__global__ void xk_ku(const int8_t* plane, int8_t* out, const uint64_t* rows, int count, int row_bytes) {
  kovra::xk::xk_gather_rows<DeviceThreads>(plane, out, rows, count, row_bytes);
}
__global__ void xk_kf(int8_t* dst, int64_t count, uint64_t seed) {
  kovra::xk::xk_fill_bytes<DeviceThreads>(dst, count, seed);
}

}  // namespace vorex_xk

namespace kovra {
namespace xk {

void xk_unit_set_planes(int64_t rows_a, int64_t rows_b) {
  cudaMemcpyToSymbol(vorex_xk::kWrM, &rows_a, sizeof rows_a);
  cudaMemcpyToSymbol(vorex_xk::kWrN, &rows_b, sizeof rows_b);
}

void xk_unit_reformat(XkOperand op, const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream) {
  const dim3 grid(xk_reformat_blocks(rows, k));
  if (grid.x == 0) return;
  if (op == XkOperand::kA) vorex_xk::xk_ka<<<grid, kReformatThreads, 0, stream>>>(src, dst, rows, k);
  else vorex_xk::xk_kb<<<grid, kReformatThreads, 0, stream>>>(src, dst, rows, k);
}

void xk_unit_reformat_noised(XkOperand op, const int8_t* src, const int8_t* noise, const int16_t* sparse1,
                             const int16_t* sparse2, int8_t* dst, int rows, int k, int rank, cudaStream_t stream) {
  const dim3 grid(xk_reformat_blocks(rows, k));
  if (grid.x == 0) return;
  if (op == XkOperand::kA) {
    vorex_xk::xk_kaf<<<grid, kReformatThreads, 0, stream>>>(src, noise, sparse1, sparse2, dst, rows, k, rank);
  } else {
    vorex_xk::xk_kbf<<<grid, kReformatThreads, 0, stream>>>(src, noise, sparse1, sparse2, dst, rows, k, rank);
  }
}

void xk_unit_generate_noised(XkOperand op, uint64_t fill_seed, const int8_t* factor, const int16_t* sparse1,
                             const int16_t* sparse2, int8_t* dst, int rows, int k, int rank, cudaStream_t stream) {
  const dim3 grid(xk_reformat_blocks(rows, k));
  if (grid.x == 0) return;
  if (op == XkOperand::kA) {
    vorex_xk::xk_kag<<<grid, kReformatThreads, 0, stream>>>(fill_seed, factor, sparse1, sparse2, dst, rows, k, rank);
  } else {
    vorex_xk::xk_kbg<<<grid, kReformatThreads, 0, stream>>>(fill_seed, factor, sparse1, sparse2, dst, rows, k, rank);
  }
}

void xk_unit_gather_rows(const int8_t* plane, int8_t* out, const uint64_t* rows, int count, int row_bytes) {
  const uint64_t total = uint64_t(count > 0 ? count : 0) * uint64_t(row_bytes > 0 ? row_bytes : 0);
  if (total == 0) return;
  vorex_xk::xk_ku<<<unsigned((total + 255) / 256), 256>>>(plane, out, rows, count, row_bytes);
}

cudaError_t xk_unit_fill(int8_t* dst, int64_t count, uint64_t seed, unsigned grid, unsigned threads,
                         cudaStream_t stream) {
  vorex_xk::xk_kf<<<grid, threads, 0, stream>>>(dst, count, seed);
  return cudaGetLastError();
}

}  // namespace xk
}  // namespace kovra
