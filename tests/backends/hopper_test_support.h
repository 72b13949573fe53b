#pragma once
// Test support for the Hopper backend on the stand-in: a 9.0 fake device, the operands and
// signal areas of one mining launch, and the CPU reference of a transcript by the one
// definition of where transcripts lie (pow/hopper_tile_layout.h).

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "backends/backend_table.h"
#include "common/device_array.h"
#include "pow/hopper_tile_layout.h"
#include "pow/transcript.h"

namespace kovra {
namespace hopper_testing {

namespace sd = standin;
namespace hl = hopper_layout;

inline sd::DeviceDesc device(const char* name, int major, int minor) {
  sd::DeviceDesc d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.multiprocessors = 132;
  return d;
}
inline sd::DeviceDesc h100() { return device("NVIDIA H100 80GB HBM3", 9, 0); }

using kovra::testing::DeviceArray;

inline std::vector<int8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  return v;
}

inline const std::vector<uint32_t> kKey = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                                           0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};

// The noised operands and signal areas of one mining launch (M x K and N x K).
struct Launch {
  int M, N, K, rank;
  std::vector<int8_t> a_host, b_host;
  DeviceArray<int8_t> A, B;
  DeviceArray<uint32_t> target, key;
  DeviceArray<HostSignalSync> sync;
  HostSignalHeader* header = nullptr;

  Launch(int m, int n, int k, int r, const std::vector<uint32_t>& target_words)
      : M(m), N(n), K(k), rank(r), a_host(random_bytes(size_t(m) * k, 11)),
        b_host(random_bytes(size_t(n) * k, 12)), A(size_t(m) * k), B(size_t(n) * k), target(8),
        key(8), sync(1) {
    A.upload(a_host);
    B.upload(b_host);
    target.upload(target_words);
    key.upload(kKey);
    EXPECT_EQ(cudaMallocHost(reinterpret_cast<void**>(&header), sizeof(HostSignalHeader)), cudaSuccess);
    std::memset(header, 0, sizeof(HostSignalHeader));
  }
  ~Launch() { cudaFreeHost(header); }

  int mine(cudaStream_t stream = nullptr) {
    return hopper_sm90.headless_mine_raw(A.ptr, B.ptr, M, N, K, header, sync.ptr, target.ptr, key.ptr,
                                         rank, nullptr, stream);
  }
};

inline std::vector<uint32_t> all_ones() { return std::vector<uint32_t>(8, 0xffffffffu); }
inline std::vector<uint32_t> zero_target() { return std::vector<uint32_t>(8, 0u); }

// The CPU reference of transcript t of tile (tile_row, tile_col): state and hash.
struct Reference {
  uint32_t state[kTranscriptWords];
  Digest32 hash;
};
inline Reference reference(const Launch& l, int tile_row, int tile_col, int t) {
  RowColIndices idx;
  std::vector<uint8_t> a, b;
  for (int slot = 0; slot < hl::kCellsPerTranscript; ++slot) {
    const uint64_t r = uint64_t(tile_row) * 128 + hl::cell_row(t, slot);
    const uint64_t c = uint64_t(tile_col) * 256 + hl::cell_col(t, slot);
    if (std::find(idx.rows.begin(), idx.rows.end(), r) == idx.rows.end()) idx.rows.push_back(r);
    if (std::find(idx.cols.begin(), idx.cols.end(), c) == idx.cols.end()) idx.cols.push_back(c);
  }
  std::sort(idx.rows.begin(), idx.rows.end());
  std::sort(idx.cols.begin(), idx.cols.end());
  for (uint64_t r : idx.rows) a.insert(a.end(), l.a_host.begin() + r * l.K, l.a_host.begin() + (r + 1) * l.K);
  for (uint64_t c : idx.cols) b.insert(b.end(), l.b_host.begin() + c * l.K, l.b_host.begin() + (c + 1) * l.K);
  Digest32 key;
  std::memcpy(key.data(), kKey.data(), 32);
  Reference out;
  out.hash = tile_transcript_hash(a.data(), b.data(), idx, key, l.K, l.rank, out.state);
  return out;
}

inline std::vector<uint32_t> words_of(const Digest32& d) {
  std::vector<uint32_t> w(8);
  std::memcpy(w.data(), d.data(), 32);
  return w;
}

// The transcript of tile (tile_row, tile_col) with the smallest hash (as a 256-bit number,
// word 7 most significant), and its index.
inline Reference smallest_hash(const Launch& l, int tile_row, int tile_col, int* index) {
  Reference best{};
  std::vector<uint32_t> best_words;
  *index = -1;
  for (int t = 0; t < hl::kTranscripts; ++t) {
    const Reference r = reference(l, tile_row, tile_col, t);
    const std::vector<uint32_t> w = words_of(r.hash);
    if (*index < 0 || std::lexicographical_compare(w.rbegin(), w.rend(), best_words.rbegin(), best_words.rend())) {
      best = r;
      best_words = w;
      *index = t;
    }
  }
  return best;
}

}  // namespace hopper_testing
}  // namespace kovra
