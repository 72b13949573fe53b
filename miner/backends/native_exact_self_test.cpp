/*
 * Checks the native exact kernels and the backend's debug GEMM tile against dot products, XORs and
 * transcript folds computed on the host, all from synthetic operands. The first phase covers one
 * rank step over a K of 128, the second all 32 steps of a K of 4096, run both step by step and in
 * one launch. Launches and clears go to the default stream without waiting, so each phase
 * synchronises the device before it downloads results. Differences are counted and written into
 * the report line, while failed CUDA calls and unusable geometry throw.
 */
#include "backends/native_exact_self_test.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/native_exact.h"
#include "frame/cuda_util.h"
#include "pow/transcript_core.h"

namespace kovra {
namespace {

// 4096 / 128 gives 32 rank steps, so the 16-word transcript is folded round twice. Step 16 folds
// word 0 again, which makes the result depend on the order of the steps.
constexpr int kFullK = 4096;

// The result of cudaFree is dropped, so a buffer can be released while an exception from a later
// step unwinds.
struct CudaFree {
  void operator()(void* p) const { cudaFree(p); }
};
using DevicePtr = std::unique_ptr<void, CudaFree>;

// Ownership starts only after the check: a failed allocation throws with nothing to free.
DevicePtr device_alloc(uint64_t bytes) {
  void* p = nullptr;
  check_cuda(cudaMalloc(&p, bytes), "cudaMalloc");
  return DevicePtr(p);
}

// Typed view of an untyped buffer. The DevicePtr keeps ownership, and the caller must name the
// element type it was filled with.
template <class T>
T* as(const DevicePtr& p) {
  return static_cast<T*>(p.get());
}

// Copies the whole vector. The size of dst is not checked, so it must have been allocated for at
// least src.size() elements.
template <class T>
void upload(const DevicePtr& dst, const std::vector<T>& src, const char* label) {
  check_cuda(cudaMemcpy(dst.get(), src.data(), src.size() * sizeof(T), cudaMemcpyHostToDevice),
             label);
}

// `count` is in elements, not bytes. Kernels that write src must have been synchronised first for
// their errors to surface under the synchronise label.
template <class T>
std::vector<T> download(const DevicePtr& src, size_t count, const char* label) {
  std::vector<T> out(count);
  check_cuda(cudaMemcpy(out.data(), src.get(), count * sizeof(T), cudaMemcpyDeviceToHost), label);
  return out;
}

void clear(const DevicePtr& p, uint64_t bytes, const char* label) {
  check_cuda(cudaMemset(p.get(), 0, bytes), label);
}

int slot_or(TileGeometryFn slot, int fallback) { return slot != nullptr ? slot() : fallback; }

// The derived fields are filled in only after the tile sizes are validated. Together the
// candidates cover every tile cell exactly once: 256 candidates of 128 cells make up the 128 x 256
// tile.
struct Geometry {
  int tile_m, tile_n, tile_k, cc;
  int groups, candidates, full_rank_steps;

  // Tile cell of cell `j` (0 .. 2 * cc - 1, rows in order, then columns) of candidate n.
  int row(int n, int j) const { return ((n / 32) % groups) * 64 + (n % 32) + (j / cc) * 32; }
  // With cc = 64 and two groups, candidate 70 has n / 32 = 2, so its row group is 0 and its column
  // group 1: rows 6 and 38, columns 64 to 127. Candidate 37 takes rows 69 and 101, columns 0 to
  // 63.
  int col(int n, int j) const { return cc * ((n / 32) / groups) + j % cc; }
  int cells() const { return 2 * cc; }
};

// Synthetic operand: byte i = ((mul * i + add) mod 127) - 63.
std::vector<int8_t> operand(size_t bytes, uint64_t mul, uint64_t add) {
  std::vector<int8_t> v(bytes);
  // Values lie in -63 .. 63. With mul = 17 and add = 3, byte 0 is 3 - 63 = -60 and byte 1 is 20 -
  // 63 = -43.
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<int8_t>(int((mul * i + add) % 127) - 63);
  return v;
}

std::vector<uint32_t> initial_transcript(int candidates) {
  std::vector<uint32_t> t(size_t(candidates) * kTranscriptWords);
  // The multiplier is odd and the product wraps at 32 bits, so all start words differ. A word
  // copied from the wrong place or folded in the wrong slot therefore shows up.
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint32_t(i) * 0x45d9f3bu + 0x9e3779b9u;
  return t;
}

// Sums in uint32_t so that wrap-around is defined and gives the same bits as the kernels'
// cell_dot.
uint32_t dot(const int8_t* a, const int8_t* b, int k) {
  uint32_t sum = 0;
  for (int i = 0; i < k; ++i) sum += static_cast<uint32_t>(int32_t(a[i]) * int32_t(b[i]));
  return sum;
}

// XOR over candidate n's cells of their dot products over [k0, k0 + tile_k), rows of length K.
uint32_t candidate_xor(const Geometry& g, const std::vector<int8_t>& A, const std::vector<int8_t>& B,
                       int K, int k0, int n) {
  uint32_t v = 0;
  for (int j = 0; j < g.cells(); ++j) {
    // K is the row stride and tile_k the summed length. With K = 4096 and k0 = 128, row 5 is read
    // from byte 5 * 4096 + 128 = 20608, for 128 bytes.
    v ^= dot(A.data() + size_t(g.row(n, j)) * K + k0, B.data() + size_t(g.col(n, j)) * K + k0,
             g.tile_k);
  }
  return v;
}

// Mismatches of one kind and the first mismatching index.
struct Compare {
  int64_t count = 0;
  // Stays -1 when nothing differs, so it is an index only while count is above 0.
  int64_t first = -1;
};

// Walks the length of `want`; `got` must be at least as long.
template <class T>
Compare compare(const std::vector<T>& got, const std::vector<T>& want) {
  Compare c;
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (c.count++ == 0) c.first = int64_t(i);
  }
  return c;
}

// The key brings its own leading space and equals sign, so the calls simply append to one line.
void add(std::string& line, const char* key, int64_t value) {
  line += key;
  line += std::to_string(value);
}
void add_word(std::string& line, const char* key, uint32_t value) {
  line += key;
  line += std::to_string(value);
}

// The first-mismatch group of one kind, when it has a mismatch.
void add_group(std::string& line, const Compare& c, const char* idx_key, const char* got_key,
               const std::vector<uint32_t>& got, const char* want_key,
               const std::vector<uint32_t>& want) {
  // Without a mismatch c.first is -1, which would become a huge index in the lookups below.
  if (c.count == 0) return;
  add(line, idx_key, c.first);
  add_word(line, got_key, got[size_t(c.first)]);
  add_word(line, want_key, want[size_t(c.first)]);
}

}  // namespace

// Mismatches do not throw: they are returned with clean = false, so the caller still gets the full
// report.
NativeExactReport run_debug_native_exact_rank_tile(const MiningBackend& backend) {
  Geometry g{};
  g.tile_m = slot_or(backend.tile_m, 128);
  g.tile_n = slot_or(backend.tile_n, 256);
  g.tile_k = slot_or(backend.tile_k, 128);
  g.cc = slot_or(backend.candidate_cols, 64);
  // A candidate uses two rows 32 apart inside a 64-row group and cc adjacent columns, so the tile
  // must hold whole groups in both directions. Otherwise some cells would belong to no candidate.
  if (g.tile_m < 1 || g.tile_n < 1 || g.tile_k < 1 || g.cc < 1 || g.tile_m % 64 != 0 ||
      g.tile_n % g.cc != 0) {
    throw std::runtime_error("blackwell-native exact debug received invalid tile geometry");
  }
  // The exact kernels fold one 128-deep K block per rank step; any other step would only
  // show as mismatches against a reference that folds differently.
  if (g.tile_k != native_exact::kTileK) {
    throw std::runtime_error("blackwell-native exact debug needs tile_k=128, the exact kernels' "
                             "rank step; backend " + std::string(backend.name) + " has tile_k=" +
                             std::to_string(g.tile_k));
  }
  // The size slots have fallbacks, but this one has none, since the backend comparison needs its
  // output.
  if (backend.debug_gemm_tile == nullptr) {
    throw std::runtime_error("blackwell-native exact debug needs the debug tile of backend " +
                             std::string(backend.name) + ", which is not available in this build");
  }
  // For the default 128 x 256 tile: 2 row groups, (256 / 64) * 2 * 32 = 256 candidates and 32 full
  // rank steps.
  g.groups = g.tile_m / 64;
  g.candidates = (g.tile_n / g.cc) * g.groups * 32;
  g.full_rank_steps = kFullK / g.tile_k;

  const size_t words = size_t(g.candidates) * kTranscriptWords;
  const size_t cells = size_t(g.tile_m) * g.tile_n;
  // One K block per row, so K equals tile_k here. The two operands use different multipliers and
  // offsets to keep A and B from being alike.
  const std::vector<int8_t> a = operand(size_t(g.tile_m) * g.tile_k, 17, 3);
  const std::vector<int8_t> b = operand(size_t(g.tile_n) * g.tile_k, 29, 11);
  const std::vector<uint32_t> initial = initial_transcript(g.candidates);

  // ---- One rank step: the two rank-tile kernels and the backend's debug tile.
  const DevicePtr d_a = device_alloc(a.size());
  const DevicePtr d_b = device_alloc(b.size());
  const DevicePtr d_in = device_alloc(words * 4);
  const DevicePtr d_hashes = device_alloc(size_t(g.candidates) * 4);
  const DevicePtr d_out = device_alloc(words * 4);
  const DevicePtr d_owner_hashes = device_alloc(size_t(g.candidates) * 4);
  const DevicePtr d_owner_out = device_alloc(words * 4);
  const DevicePtr d_c = device_alloc(cells * 4);
  const DevicePtr d_counts = device_alloc(cells * 4);
  upload(d_a, a, "copy native exact debug A");
  upload(d_b, b, "copy native exact debug B");
  upload(d_in, initial, "copy native exact debug transcript");
  // The rank-tile kernels XOR their value into the hash word, so it must start at zero to equal
  // the host's value. The owner hashes below need the same.
  clear(d_hashes, size_t(g.candidates) * 4, "clear native exact debug hashes");
  clear(d_out, words * 4, "clear native exact debug transcript out");
  clear(d_owner_hashes, size_t(g.candidates) * 4, "clear native exact owner debug hashes");
  clear(d_owner_out, words * 4, "clear native exact owner debug transcript out");
  // Zeroed C and counts make a cell the debug tile never writes read as count 0, which is reported
  // as a bad count.
  clear(d_c, cells * 4, "clear backend rank tile C");
  clear(d_counts, cells * 4, "clear backend rank tile counts");

  // With K only 128 deep the K offset stays 0, and the step just selects the transcript word to
  // fold, word 3.
  constexpr int kStep = 3;
  // A launcher answers 1 for refused arguments, which as a cudaError_t is cudaErrorInvalidValue,
  // so the cast lets check_cuda report both refusals and runtime errors.
  check_cuda(static_cast<cudaError_t>(native_exact::native_exact_debug_rank_tile(
                 as<int8_t>(d_a), as<int8_t>(d_b), as<uint32_t>(d_in), as<uint32_t>(d_hashes),
                 as<uint32_t>(d_out), g.tile_m, g.tile_n, g.tile_k, 0, 0, 0, kStep, nullptr)),
             "native_exact_debug_rank_tile");
  check_cuda(static_cast<cudaError_t>(native_exact::native_exact_owner_debug_rank_tile(
                 as<int8_t>(d_a), as<int8_t>(d_b), as<uint32_t>(d_in),
                 as<uint32_t>(d_owner_hashes), as<uint32_t>(d_owner_out), g.tile_m, g.tile_n,
                 g.tile_k, 0, 0, 0, kStep, nullptr)),
             "native_exact_owner_debug_rank_tile");
  check_cuda(static_cast<cudaError_t>(backend.debug_gemm_tile(
                 as<int8_t>(d_a), as<int8_t>(d_b), as<int32_t>(d_c), as<int32_t>(d_counts),
                 g.tile_m, g.tile_n, g.tile_k, nullptr)),
             "backend_debug_rank_tile_gemm");
  // Waits for all three launches and also surfaces errors raised while the kernels ran, which the
  // launch codes may not show.
  check_cuda(cudaDeviceSynchronize(), "native exact debug synchronize");
  const auto hashes = download<uint32_t>(d_hashes, g.candidates, "copy native exact hashes");
  const auto out = download<uint32_t>(d_out, words, "copy native exact transcript");
  const auto owner_hashes =
      download<uint32_t>(d_owner_hashes, g.candidates, "copy native exact owner hashes");
  const auto owner_out = download<uint32_t>(d_owner_out, words, "copy native exact owner transcript");
  const auto c = download<int32_t>(d_c, cells, "copy backend rank tile C");
  const auto counts = download<int32_t>(d_counts, cells, "copy backend rank tile counts");

  std::vector<uint32_t> cpu_hash(size_t(g.candidates)), backend_hash(size_t(g.candidates), 0);
  std::vector<uint32_t> expected = initial;
  int64_t backend_bad_counts = 0;
  int written_rows = 0, written_cols = 0;  // extent of the cells the debug tile wrote
  for (int n = 0; n < g.candidates; ++n) {
    cpu_hash[size_t(n)] = candidate_xor(g, a, b, g.tile_k, 0, n);
    for (int j = 0; j < g.cells(); ++j) {
      // C and counts are row-major with tile_n cells per row: row 69, column 0 is cell 69 * 256 =
      // 17664.
      const size_t cell = size_t(g.row(n, j)) * g.tile_n + g.col(n, j);
      backend_hash[size_t(n)] ^= static_cast<uint32_t>(c[cell]);
      // Exactly 1 is expected: 0 is a cell left unwritten, 2 a cell counted twice.
      if (counts[cell] != 1) ++backend_bad_counts;
      if (counts[cell] > 0) {
        written_rows = std::max(written_rows, g.row(n, j) + 1);
        written_cols = std::max(written_cols, g.col(n, j) + 1);
      }
    }
    // Only this word of each candidate changes. The other 15 keep their start values, so the
    // comparison also checks that the kernels copy them through.
    uint32_t& word = expected[size_t(n) * kTranscriptWords + kStep];
    word = transcript_fold_word(word, cpu_hash[size_t(n)]);
  }
  const Compare hash_cmp = compare(hashes, cpu_hash);
  const Compare transcript_cmp = compare(out, expected);
  const Compare owner_hash_cmp = compare(owner_hashes, cpu_hash);
  const Compare owner_transcript_cmp = compare(owner_out, expected);
  const Compare backend_cmp = compare(backend_hash, cpu_hash);

  // ---- Every rank step of a 4096-deep K: step by step with the owner kernel, and at once
  // with the full-tile kernel.
  const std::vector<int8_t> a_full = operand(size_t(g.tile_m) * kFullK, 17, 3);
  const std::vector<int8_t> b_full = operand(size_t(g.tile_n) * kFullK, 29, 11);
  const DevicePtr d_a_full = device_alloc(a_full.size());
  const DevicePtr d_b_full = device_alloc(b_full.size());
  // The transcript alternates between these two buffers, since each step reads one and writes the
  // other. The second needs no clearing because a step writes every word of its output.
  const DevicePtr d_seq[2] = {device_alloc(words * 4), device_alloc(words * 4)};
  const DevicePtr d_seq_hashes = device_alloc(size_t(g.candidates) * 4);
  const DevicePtr d_full_hashes = device_alloc(size_t(g.candidates) * 4);
  const DevicePtr d_full_out = device_alloc(words * 4);
  upload(d_a_full, a_full, "copy native exact full A");
  upload(d_b_full, b_full, "copy native exact full B");
  upload(d_seq[0], initial, "copy native exact sequence transcript");
  clear(d_full_hashes, size_t(g.candidates) * 4, "clear native exact full-tile hashes");
  clear(d_full_out, words * 4, "clear native exact full-tile transcript");
  int input = 0;
  // Launches on one stream run in order, so step s reads what step s - 1 wrote without a wait on
  // the host. The last K offset is 31 * 128 = 3968, whose block ends exactly at 4096.
  for (int s = 0; s < g.full_rank_steps; ++s) {
    check_cuda(static_cast<cudaError_t>(native_exact::native_exact_owner_debug_rank_tile(
                   as<int8_t>(d_a_full), as<int8_t>(d_b_full), as<uint32_t>(d_seq[input]),
                   as<uint32_t>(d_seq_hashes), as<uint32_t>(d_seq[1 - input]), g.tile_m,
                   g.tile_n, kFullK, 0, 0, s * g.tile_k, s, nullptr)),
               "native_exact_owner_debug_rank_tile_sequence");
    // After the swap `input` names the buffer just written, so after the loop d_seq[input] holds
    // the final transcript for any number of steps.
    input = 1 - input;
  }
  // Starts from d_in, which the rank-tile kernels only read, so it still holds the initial
  // transcript.
  check_cuda(static_cast<cudaError_t>(native_exact::native_exact_owner_debug_full_tile(
                 as<int8_t>(d_a_full), as<int8_t>(d_b_full), as<uint32_t>(d_in),
                 as<uint32_t>(d_full_hashes), as<uint32_t>(d_full_out), g.tile_m, g.tile_n,
                 kFullK, 0, 0, nullptr)),
             "native_exact_owner_debug_full_tile");
  check_cuda(cudaDeviceSynchronize(), "native exact full sequence synchronize");
  const auto seq_out = download<uint32_t>(d_seq[input], words, "copy native exact full owner transcript");
  const auto full_out = download<uint32_t>(d_full_out, words, "copy native exact full-tile transcript");
  const auto full_hashes =
      download<uint32_t>(d_full_hashes, g.candidates, "copy native exact full-tile hashes");

  std::vector<uint32_t> cpu_transcript = initial;
  std::vector<uint32_t> aggregate(size_t(g.candidates), 0);
  // Steps must be the outer, ascending loop: steps 3 and 19 both fold word 3, and the fold rotates
  // the old word before the XOR, so swapping them changes the result. The order of candidates does
  // not matter.
  for (int s = 0; s < g.full_rank_steps; ++s) {
    for (int n = 0; n < g.candidates; ++n) {
      const uint32_t v = candidate_xor(g, a_full, b_full, kFullK, s * g.tile_k, n);
      aggregate[size_t(n)] ^= v;
      uint32_t& word = cpu_transcript[size_t(n) * kTranscriptWords + s % kTranscriptWords];
      word = transcript_fold_word(word, v);
    }
  }
  const Compare full_owner_cmp = compare(seq_out, cpu_transcript);
  const Compare full_hash_cmp = compare(full_hashes, aggregate);
  const Compare full_transcript_cmp = compare(full_out, cpu_transcript);

  std::string line = "debug_native_exact_rank_tile";
  add(line, " candidates=", g.candidates);
  add(line, " hash_mismatches=", hash_cmp.count);
  add(line, " transcript_mismatches=", transcript_cmp.count);
  add(line, " owner_hash_mismatches=", owner_hash_cmp.count);
  add(line, " owner_transcript_mismatches=", owner_transcript_cmp.count);
  add(line, " backend_hash_mismatches=", backend_cmp.count);
  add(line, " backend_bad_counts=", backend_bad_counts);
  add(line, " full_rank_steps=", g.full_rank_steps);
  add(line, " full_owner_transcript_mismatches=", full_owner_cmp.count);
  add(line, " full_tile_hash_mismatches=", full_hash_cmp.count);
  add(line, " full_tile_transcript_mismatches=", full_transcript_cmp.count);
  // Detail groups follow the totals and appear only for kinds that differ. A hash index is the
  // candidate; a transcript index is candidate * 16 + word, so 83 means candidate 5, word 3.
  add_group(line, hash_cmp, " first_hash_idx=", " gpu_hash=", hashes, " cpu_hash=", cpu_hash);
  add_group(line, transcript_cmp, " first_transcript_idx=", " gpu_transcript=", out,
            " cpu_transcript=", expected);
  add_group(line, owner_hash_cmp, " first_owner_hash_idx=", " owner_hash=", owner_hashes,
            " cpu_hash=", cpu_hash);
  add_group(line, owner_transcript_cmp, " first_owner_transcript_idx=", " owner_transcript=",
            owner_out, " cpu_transcript=", expected);
  add_group(line, backend_cmp, " first_backend_hash_idx=", " backend_hash=", backend_hash,
            " cpu_hash=", cpu_hash);
  add_group(line, full_owner_cmp, " first_full_owner_transcript_idx=", " full_owner_transcript=",
            seq_out, " full_cpu_transcript=", cpu_transcript);
  add_group(line, full_hash_cmp, " first_full_tile_hash_idx=", " full_tile_hash=", full_hashes,
            " full_cpu_aggregate_hash=", aggregate);
  add_group(line, full_transcript_cmp, " first_full_tile_transcript_idx=",
            " full_tile_transcript=", full_out, " full_cpu_transcript=", cpu_transcript);
  // A backend whose debug tile is smaller than the checked tile (128 x 128 on Ampere and
  // CMP 170HX) leaves the rest unwritten: say which tile was checked and what it wrote, so
  // its counts are not read as a broken kernel.
  if (backend_bad_counts != 0) {
    line += " checked_tile=" + std::to_string(g.tile_m) + "x" + std::to_string(g.tile_n) +
            " backend_written_tile=" + std::to_string(written_rows) + "x" +
            std::to_string(written_cols);
  }

  // Bad counts alone make the report unclean, so a debug tile smaller than the checked one fails
  // here even if every kernel comparison matches.
  const bool clean = hash_cmp.count == 0 && transcript_cmp.count == 0 &&
                     owner_hash_cmp.count == 0 && owner_transcript_cmp.count == 0 &&
                     backend_cmp.count == 0 && backend_bad_counts == 0 &&
                     full_owner_cmp.count == 0 && full_hash_cmp.count == 0 &&
                     full_transcript_cmp.count == 0;
  return NativeExactReport{line, clean};
}

}  // namespace kovra
