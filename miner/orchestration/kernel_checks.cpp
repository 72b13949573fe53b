/*
 * Runs two checks of a mining backend and prints their results as plain text. Both work the same
 * way: they refuse a backend without the needed entry point, allocate device buffers, clear those
 * whose starting value matters, call the backend with a null stream and wait for the device. Only
 * then are the results copied to the host and examined there. Measuring, formatting and printing
 * are separate steps, so the measured structs can be used without any output. Device buffers last
 * for one call, and no state passes from one check to the other.
 */
#include "orchestration/kernel_checks.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "frame/cuda_util.h"
#include "orchestration/workspace.h"

namespace kovra {
namespace {

constexpr int kCoordEntries = kCoordValuesPerThread * kCoordMaxThreads;  // 262144 per array

// The candidate (two rows of one 64-row half, 64 columns) that tile cell (row, col) feeds.
int candidate_id(int row, int col) { return ((row >> 6) + 2 * (col >> 6)) * 32 + (row % 32); }

// Flushes at once because stdout is fully buffered when it goes to a file or pipe; otherwise the
// report could appear after later output from elsewhere.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Matches the exact backend name. Any name not listed gets 128, so a new backend with a 256-wide
// tile needs an entry here unless it reports its own sizes.
int default_tile_width(const MiningBackend& backend) {
  static const char* const kWide[] = {"ada_sm89", "hopper_sm90", "blackwell_sm120",
                                      "blackwell_native_sm120"};
  for (const char* name : kWide) {
    if (std::strcmp(backend.name, name) == 0) return 256;
  }
  return 128;
}

// ---------------------------------------------------------------------------------------
// Coordinate dump
// ---------------------------------------------------------------------------------------

CoordinateDump dump_coordinates(const MiningBackend& backend) {
  // The entry point is optional in the backend table, so it is tested before anything is
  // allocated.
  if (backend.dump_headless_coords == nullptr) {
    throw std::runtime_error(std::string("mining backend ") + backend.name + " has no coordinate dump");
  }
  // The buffers are sized for the host maximum because the real counts are known only after the
  // kernel has run: 262144 entries of 2 bytes, or 524288 bytes, for each coordinate array.
  DeviceBuffer rows, cols, meta;
  rows = allocate_device(sizeof(uint16_t) * kCoordEntries);
  cols = allocate_device(sizeof(uint16_t) * kCoordEntries);
  meta = allocate_device(2 * sizeof(int32_t));
  // A thread count the kernel leaves unwritten must read as 0, which selects the default below.
  // The coordinate arrays are not cleared, so entries past a thread's reported values have no
  // meaning.
  check_cuda(cudaMemset(meta.as<void>(), 0, meta.bytes()), "clear coord metadata");
  check_cuda(static_cast<cudaError_t>(backend.dump_headless_coords(
                 rows.as<uint16_t>(), cols.as<uint16_t>(), meta.as<int32_t>(), nullptr)),
             "dump_headless_coords");
  // Waits for the kernel to finish before its results are read, since a launch may return while
  // the work is still running.
  check_cuda(cudaDeviceSynchronize(), "dump coords synchronize");
  int32_t host_meta[2] = {0, 0};
  check_cuda(cudaMemcpy(host_meta, meta.as<void>(), sizeof host_meta, cudaMemcpyDeviceToHost),
             "copy values_per_thread");

  CoordinateDump out;
  out.backend = backend.name;
  const int32_t vpt = host_meta[0];
  int32_t threads = host_meta[1];
  // Has to come before the upper bound check and the sizing below, which both take a positive
  // count for granted.
  if (threads <= 0) threads = default_tile_width(backend);
  // Compared unsigned, so a negative count is refused too: both bound the host's reads.
  if (static_cast<uint32_t>(vpt) > static_cast<uint32_t>(kCoordValuesPerThread)) {
    // A count of -1 becomes 4294967295 in the unsigned comparison and ends up here, while 0 and
    // 256 are accepted.
    throw std::runtime_error("dump_headless_coords returned invalid values_per_thread=" +
                             std::to_string(vpt) + " for backend " + backend.name +
                             " (max supported by host dump is " +
                             std::to_string(kCoordValuesPerThread) + ")");
  }
  if (threads > kCoordMaxThreads) {
    throw std::runtime_error("dump_headless_coords returned invalid thread count=" +
                             std::to_string(threads) + " for backend " + backend.name +
                             " (max supported by host dump is " + std::to_string(kCoordMaxThreads) +
                             ")");
  }
  out.values_per_thread = vpt;
  out.threads = threads;
  // The stride stays at 256 even when fewer values are used, which keeps the kernel's layout
  // intact. 128 threads with 100 values each still copy 128 * 256 = 32768 entries.
  const std::size_t n = static_cast<std::size_t>(threads) * kCoordValuesPerThread;
  out.rows.resize(n);
  out.cols.resize(n);
  check_cuda(cudaMemcpy(out.rows.data(), rows.as<void>(), n * sizeof(uint16_t), cudaMemcpyDeviceToHost),
             "copy coord rows");
  check_cuda(cudaMemcpy(out.cols.data(), cols.as<void>(), n * sizeof(uint16_t), cudaMemcpyDeviceToHost),
             "copy coord cols");
  return out;
}

std::string coordinate_report(const CoordinateDump& d) {
  std::string out = "backend=" + d.backend + " threads=" + std::to_string(d.threads) +
                    " values_per_thread=" + std::to_string(d.values_per_thread) + "\n";
  // v must stay below 256, or the index runs into the next thread's entries.
  auto at = [&](int t, int v) {
    const std::size_t i = static_cast<std::size_t>(t) * kCoordValuesPerThread + static_cast<std::size_t>(v);
    return std::make_pair(static_cast<int>(d.rows[i]), static_cast<int>(d.cols[i]));
  };
  // Only whole warps of 32 threads are reported: 100 threads give three lines, and threads 96 to
  // 99 appear in none of them.
  for (int w = 0; w < d.threads / 32; ++w) {
    // The set drops cells held by several threads and sorts by row, then column, so its two ends
    // are the "first" and "last" cells printed below.
    std::set<std::pair<int, int>> coords;
    std::size_t max_unique = 0;
    for (int t = w * 32; t < w * 32 + 32; ++t) {
      std::set<int> candidates;
      for (int v = 0; v < d.values_per_thread; ++v) {
        const auto rc = at(t, v);
        coords.insert(rc);
        // Cell (70, 130) gives (1 + 2 * 2) * 32 + 6 = 166. Cell (102, 130) gives 166 too, because
        // rows 32 apart in the same 64-row half share a candidate.
        candidates.insert(candidate_id(rc.first, rc.second));
      }
      max_unique = std::max(max_unique, candidates.size());
    }
    out += "warp=" + std::to_string(w) + " coords=" + std::to_string(coords.size());
    // With zero values per thread the set is empty and has no first or last element to read.
    if (!coords.empty()) {
      const auto& f = *coords.begin();
      const auto& l = *coords.rbegin();
      out += " first=" + std::to_string(f.first) + "," + std::to_string(f.second) +
             " last=" + std::to_string(l.first) + "," + std::to_string(l.second);
    }
    out += " max_unique_candidates_per_thread=" + std::to_string(max_unique) + "\n";
  }
  for (int t = 0; t < std::min(d.threads, 8); ++t) {
    out += "thread=" + std::to_string(t);
    for (int v = 0; v < std::min(d.values_per_thread, 64); ++v) {
      const auto rc = at(t, v);
      out += " (" + std::to_string(rc.first) + "," + std::to_string(rc.second) + ")";
    }
    if (d.values_per_thread > 64) out += " ...";
    out += "\n";
  }
  return out;
}

int run_coordinate_dump(const MiningBackend& backend) {
  write_stdout(coordinate_report(dump_coordinates(backend)));
  return 0;
}

// ---------------------------------------------------------------------------------------
// GEMM tile check
// ---------------------------------------------------------------------------------------

namespace {

std::vector<int8_t> synthetic_operand(int rows, int k, int32_t mul, int32_t add) {
  std::vector<int8_t> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The remainder is 0 to 126, so the value is -63 to 63 and fits int8. This holds while mul * i
    // + add stays within int32. For A, i = 7 gives 122 - 63 = 59, and i = 8 wraps to 12 - 63 =
    // -51.
    const int32_t v = ((mul * static_cast<int32_t>(i) + add) % 127) - 63;
    out[i] = static_cast<int8_t>(v);
  }
  return out;
}

}  // namespace

std::vector<int8_t> tile_check_a(int tile_m, int k) { return synthetic_operand(tile_m, k, 17, 3); }
std::vector<int8_t> tile_check_b(int tile_n, int k) { return synthetic_operand(tile_n, k, 29, 11); }

void check_tile_check_k(int k) {
  // The sign test is needed besides the remainder test, since 0 and -64 also leave remainder 0.
  if (k <= 0 || k % 64 != 0) {
    throw std::runtime_error("--debug-gemm-tile requires --k multiple of 64: --k " + std::to_string(k));
  }
}

TileCheckResult check_gemm_tile(const MiningBackend& backend, int k) {
  check_tile_check_k(k);
  if (backend.debug_gemm_tile == nullptr) {
    throw std::runtime_error(std::string("mining backend ") + backend.name + " has no GEMM tile check");
  }
  TileCheckResult r;
  r.k = k;
  // Both size functions are optional; without them the tile is 128 rows by the backend's default
  // width.
  r.tile_m = backend.tile_m != nullptr ? backend.tile_m() : 128;
  r.tile_n = backend.tile_n != nullptr ? backend.tile_n() : default_tile_width(backend);
  const std::vector<int8_t> a = tile_check_a(r.tile_m, k);
  const std::vector<int8_t> b = tile_check_b(r.tile_n, k);
  const std::size_t cells = static_cast<std::size_t>(r.tile_m) * static_cast<std::size_t>(r.tile_n);

  DeviceBuffer da, db, dc, dcounts;
  da = allocate_device(a.size());
  db = allocate_device(b.size());
  dc = allocate_device(cells * sizeof(int32_t));
  dcounts = allocate_device(cells * sizeof(int32_t));
  check_cuda(cudaMemcpy(da.as<void>(), a.data(), a.size(), cudaMemcpyHostToDevice), "copy debug GEMM A");
  check_cuda(cudaMemcpy(db.as<void>(), b.data(), b.size(), cudaMemcpyHostToDevice), "copy debug GEMM B");
  check_cuda(cudaMemset(dc.as<void>(), 0, dc.bytes()), "clear debug GEMM C");
  // A cell the kernel never writes keeps count 0 and so fails the test for exactly 1, even if its
  // expected value happens to be 0.
  check_cuda(cudaMemset(dcounts.as<void>(), 0, dcounts.bytes()), "clear debug GEMM counts");
  check_cuda(static_cast<cudaError_t>(backend.debug_gemm_tile(da.as<int8_t>(), db.as<int8_t>(),
                                                              dc.as<int32_t>(), dcounts.as<int32_t>(),
                                                              r.tile_m, r.tile_n, k, nullptr)),
             "debug_gemm_tile");
  check_cuda(cudaDeviceSynchronize(), "debug GEMM synchronize");
  std::vector<int32_t> c(cells), counts(cells);
  check_cuda(cudaMemcpy(c.data(), dc.as<void>(), dc.bytes(), cudaMemcpyDeviceToHost), "copy debug GEMM C");
  check_cuda(cudaMemcpy(counts.data(), dcounts.as<void>(), dcounts.bytes(), cudaMemcpyDeviceToHost),
             "copy debug GEMM counts");

  // Both operands store k values per row, so cell (i, j) is the dot product of row i of A and row
  // j of B, with no transposition.
  for (int i = 0; i < r.tile_m; ++i) {
    for (int j = 0; j < r.tile_n; ++j) {
      uint32_t cpu = 0;  // int32 arithmetic that wraps as the GPU's does
      for (int kk = 0; kk < k; ++kk) {
        cpu += static_cast<uint32_t>(static_cast<int32_t>(a[static_cast<std::size_t>(i) * k + kk]) *
                                     static_cast<int32_t>(b[static_cast<std::size_t>(j) * k + kk]));
      }
      const std::size_t idx = static_cast<std::size_t>(i) * r.tile_n + j;
      const bool bad_value = c[idx] != static_cast<int32_t>(cpu);
      const bool bad_count = counts[idx] != 1;
      if (bad_value) ++r.mismatches;
      if (bad_count) ++r.bad_counts;
      // A negative first_row means that nothing has been recorded yet, so later failures only
      // raise the counters. A cell with the right value but written twice is recorded here as
      // well.
      if ((bad_value || bad_count) && r.first_row < 0) {
        r.first_row = i;
        r.first_col = j;
        r.first_gpu = c[idx];
        r.first_cpu = static_cast<int32_t>(cpu);
        r.first_count = counts[idx];
      }
    }
  }
  return r;
}

std::string tile_check_line(const TileCheckResult& r) {
  std::string out = "debug_gemm_tile k=" + std::to_string(r.k) + " mismatches=" + std::to_string(r.mismatches) +
                    " bad_counts=" + std::to_string(r.bad_counts);
  if (!r.passed()) {
    out += " first=(" + std::to_string(r.first_row) + "," + std::to_string(r.first_col) + ")" +
           " gpu=" + std::to_string(r.first_gpu) + " cpu=" + std::to_string(r.first_cpu) +
           " count=" + std::to_string(r.first_count);
  }
  return out + "\n";
}

int run_gemm_tile_check(const MiningBackend& backend, int k) {
  const TileCheckResult r = check_gemm_tile(backend, k);
  write_stdout(tile_check_line(r));
  // The result serves as an exit status: 0 for a pass, 1 for any wrong value or count.
  return r.passed() ? 0 : 1;
}

}  // namespace kovra
