/*
 * Times a CPU-only proof build over matrices, an opening and a key that are the same on every run
 * with the same shape, so the printed digests can be compared between runs. The timed span covers
 * two separate Merkle openings, made for their roots, and then the full proof build. Filling the
 * matrices comes before that span and hashing the proof after it.
 */
#include "app/proof_bench.h"

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "blake3.h"
#include "frame/config.h"
#include "frame/util.h"
#include "orchestration/workspace.h"
#include "pool/mining_job.h"
#include "pow/merkle.h"
#include "pow/plain_proof.h"

namespace kovra {

namespace {

// Both fills repeat with period 127, so one period is computed and then tiled.
std::vector<uint8_t> periodic_fill(uint64_t bytes, uint64_t multiplier) {
  std::vector<uint8_t> out(bytes);
  uint8_t period[127];
  // The remainder is taken while the value is unsigned and 63 is subtracted as int, so the range
  // is -63 to 63: multiplier 3 at i = 43 gives 129 % 127 = 2, hence -61.
  for (uint64_t i = 0; i < 127; ++i)
    period[i] = static_cast<uint8_t>(static_cast<int>(multiplier * i % 127) - 63);
  const uint64_t head = bytes < 127 ? bytes : 127;
  std::memcpy(out.data(), period, head);
  // The filled prefix is a whole number of periods, so copying it onward continues the
  // pattern; it doubles each step.
  for (uint64_t done = head; done < bytes;) {
    // The last step takes only what remains: 300 bytes are filled as 127, 127 and 46. As n never
    // exceeds done, source and destination do not overlap, which memcpy requires.
    const uint64_t n = done < bytes - done ? done : bytes - done;
    std::memcpy(out.data() + done, out.data(), n);
    done += n;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> bench_matrix_a(uint64_t bytes) { return periodic_fill(bytes, 1); }
std::vector<uint8_t> bench_matrix_b(uint64_t bytes) { return periodic_fill(bytes, 3); }

RowColIndices default_tile_opening() {
  RowColIndices idx;
  idx.rows = {0, 32};
  for (int32_t c : default_cols_pattern()) idx.cols.push_back(static_cast<uint64_t>(c));
  return idx;
}

Digest32 proof_bench_key() {
  Digest32 key;
  // The cast keeps the low byte once i * 37 passes 255: i = 7 gives 259, and 0xb7 ^ 259 is 0x1b4,
  // stored as 0xb4.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xb7 ^ (i * 37));
  return key;
}

void run_proof_bench(const Config& config) {
  const RowColIndices idx = default_tile_opening();
  // Widening before the multiplication keeps large shapes from overflowing 32 bits: 65536 x 32768
  // is already 2^31.
  const uint64_t a_bytes = static_cast<uint64_t>(static_cast<int64_t>(config.m) * config.k);
  const uint64_t b_bytes = static_cast<uint64_t>(static_cast<int64_t>(config.n) * config.k);
  {
    std::ostringstream line;
    line << "proof_bench allocating A+B host matrices: "
         << static_cast<double>(static_cast<int64_t>(config.m) + config.n) * config.k /
                static_cast<double>(1ull << 30)
         << " GiB\n";
    std::cout << line.str() << std::flush;
  }
  const std::vector<uint8_t> a = bench_matrix_a(a_bytes);
  const std::vector<uint8_t> b = bench_matrix_b(b_bytes);
  const Digest32 key = proof_bench_key();
  const uint64_t row_length = static_cast<uint64_t>(config.k);

  const auto start = std::chrono::steady_clock::now();
  const Digest32 a_root = build_merkle_opening_cpu(a.data(), a.size(), row_length, idx.rows, key).root;
  // B is opened by column index with the same row length, since each column of B lies in memory as
  // k consecutive bytes.
  const Digest32 b_root = build_merkle_opening_cpu(b.data(), b.size(), row_length, idx.cols, key).root;
  const std::vector<uint8_t> proof = build_plain_proof_cpu(a, b, idx, key, configured_profile(config));
  const auto end = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();

  Digest32 proof_hash;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, proof.data(), proof.size());
  blake3_hasher_finalize(&hasher, proof_hash.data(), proof_hash.size());

  struct rusage usage {};
  // On Linux ru_maxrss is the peak of the whole process in KiB, so it includes both input matrices
  // and not just the proof build.
  getrusage(RUSAGE_SELF, &usage);

  std::ostringstream line;
  line << "proof_bench raw_bytes=" << proof.size() << " proof_hash=" << hex32(proof_hash)
       << " a_root=" << hex32(a_root) << " b_root=" << hex32(b_root)
       << " build_seconds=" << seconds << " maxrss_kb=" << usage.ru_maxrss << "\n";
  std::cout << line.str() << std::flush;
}

}  // namespace kovra
