#include "app/diagnostics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "app/proof_bench.h"
#include "frame/config.h"
#include "frame/log.h"
#include "frame/util.h"
#include "pool/target.h"
#include "pow/hopper_tile_layout.h"
#include "pow/mining_profile.h"
#include "pow/plain_proof.h"
#include "pow/transcript.h"

namespace kovra {

std::vector<uint8_t> read_dump_file(const std::string& directory, const std::string& name) {
  std::ifstream in(directory + "/" + name, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// The state of one replay search over the dumped tile.
class ReplaySearch {
 public:
  ReplaySearch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Digest32& key,
               const Uint256& target, int32_t k, int32_t chunk)
      : a_(a), b_(b), key_(key), target_(target), k_(k), chunk_(chunk),
        a_rows_(a.size() / static_cast<size_t>(k)), b_cols_(b.size() / static_cast<size_t>(k)) {}

  // Hashes one candidate; true when it meets the target. A candidate naming a row or
  // column past the dump is not tested (the last gemm8x16 column offset reaches one past
  // a 256-column dump).
  bool test(const std::vector<uint64_t>& rows, const std::vector<uint64_t>& cols) {
    for (uint64_t r : rows)
      if (r >= a_rows_) return false;
    for (uint64_t c : cols)
      if (c >= b_cols_) return false;
    const size_t k = static_cast<size_t>(k_);
    gathered_a_.resize(rows.size() * k);
    gathered_b_.resize(cols.size() * k);
    for (size_t i = 0; i < rows.size(); ++i)
      std::memcpy(gathered_a_.data() + i * k, a_.data() + rows[i] * k, k);
    for (size_t i = 0; i < cols.size(); ++i)
      std::memcpy(gathered_b_.data() + i * k, b_.data() + cols[i] * k, k);
    ++tested;
    const RowColIndices idx{rows, cols};
    const Digest32 hash =
        tile_transcript_hash(gathered_a_.data(), gathered_b_.data(), idx, key_, k_, chunk_);
    const uint32_t hi = uint256_from_le_bytes(hash.data()).w[7];
    if (hi < best) best = hi;
    return hash_meets_target(hash, target_);
  }

  size_t a_rows() const { return a_rows_; }
  size_t b_cols() const { return b_cols_; }

  int64_t tested = 0;
  uint32_t best = 0xFFFFFFFFu;

 private:
  const std::vector<uint8_t>& a_;
  const std::vector<uint8_t>& b_;
  Digest32 key_;
  Uint256 target_;
  int32_t k_, chunk_;
  size_t a_rows_, b_cols_;
  std::vector<uint8_t> gathered_a_, gathered_b_;
};

}  // namespace

int run_gemm_replay_check(const Config& config) {
  const std::string& dir = config.gemm_replay_check;
  const std::vector<uint8_t> a = read_dump_file(dir, "A_0");
  const std::vector<uint8_t> b = read_dump_file(dir, "Btile_0");
  const std::vector<uint8_t> key_file = read_dump_file(dir, "key_0");
  const std::vector<uint8_t> target_file = read_dump_file(dir, "target_0");

  int meta[5] = {0, 0, 0, 0, 0};  // m, n, k, tile row, tile column
  std::ifstream meta_in(dir + "/meta_0");
  {
    std::string word;
    for (int& value : meta)
      if (!(meta_in >> word >> value)) break;
  }
  const int m = meta[0], n = meta[1], k = meta[2], tile_row = meta[3], tile_col = meta[4];
  const int rank = config.rank;
  std::fprintf(stderr, "[replaychk] m=%d n=%d k=%d tile=(%d,%d) A=%zu B=%zu key=%zu tgt=%zu rank=%d\n",
               m, n, k, tile_row, tile_col, a.size(), b.size(), key_file.size(),
               target_file.size(), rank);

  // A directory that cannot be read is named as such, not reported as its empty files.
  struct stat dir_stat {};
  const int dir_error = ::stat(dir.c_str(), &dir_stat) != 0 ? errno : S_ISDIR(dir_stat.st_mode) ? 0 : ENOTDIR;
  if (dir_error != 0) {
    std::fprintf(stderr, "[replaychk] cannot read the dump directory '%s': %s\n", escape_control_bytes(dir).c_str(),
                 std::strerror(dir_error));
    return 2;
  }
  // Without a positive k and chunk there are no rows to cut and no folds to replay.
  if (k <= 0 || rank <= 0) {
    std::fprintf(stderr, "[replaychk] invalid k=%d or rank=%d%s\n", k, rank,
                 meta_in.is_open() ? "" : " (meta_0 is missing or unreadable)");
    return 2;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(k);
  if (a.size() < 128 * row_bytes || b.size() < 256 * row_bytes || key_file.size() < 32 ||
      target_file.size() < 32) {
    std::fprintf(stderr, "[replaychk] short files\n");
    return 2;
  }

  Digest32 key;
  std::memcpy(key.data(), key_file.data(), 32);
  const Uint256 target = uint256_from_le_bytes(target_file.data());
  ReplaySearch search(a, b, key, target, k, rank);
  const int row_groups = static_cast<int>(search.a_rows() / 64);
  const int col_groups = static_cast<int>(search.b_cols() / 64);
  std::vector<uint64_t> rows, cols;

  // Layout 1, the Hopper GEMM's warpgroup-MMA fragments: each consumer thread's transcript
  // (rows r and r + 8, column pairs 8 apart), in the order row group, column group, row offset.
  // The transcript of column pair 0 is shifted right by 2c columns for column group c; every
  // column group of the dump is searched (a wider dump holds more than the tile's four).
  for (int g = 0; g < row_groups; ++g)
    for (int c = 0; c < col_groups; ++c)
      for (int o = 0; o < 32; ++o) {
        const int t = hopper_layout::transcript_of_replay(g, 0, o);
        cols.clear();
        rows = {uint64_t(hopper_layout::cell_row(t, 0)), uint64_t(hopper_layout::cell_row(t, 2))};
        for (int slot = 0; slot < hopper_layout::kCellsPerTranscript; ++slot) {
          if (hopper_layout::first_row_cell(slot))
            cols.push_back(uint64_t(2 * c + hopper_layout::cell_col(t, slot)));
        }
        if (search.test(rows, cols)) {
          std::fprintf(stderr,
                       "[replaychk] *** MATCH %s row_group=%d col_group=%d row_offset=%d rows=%d,%d col0=%d after %" PRId64 " ***\n",
                       "imma", g, c, o, int(rows[0]), int(rows[1]), int(cols[0]), search.tested);
          return 0;
        }
      }
  std::fprintf(stderr, "[replaychk] layout1(imma) done tested=%" PRId64 " best=%08x\n", search.tested,
               search.best);

  // Layout 2, raw: rows 32 apart, 64 consecutive columns.
  for (int g = 0; g < row_groups; ++g)
    for (int c = 0; c < col_groups; ++c)
      for (int i = 0; i < 32; ++i) {
        const int r = 64 * g + i;
        rows = {uint64_t(r), uint64_t(r + 32)};
        cols.clear();
        for (int j = 0; j < 64; ++j) cols.push_back(64 * c + j);
        if (search.test(rows, cols)) {
          std::fprintf(stderr,
                       "[replaychk] *** MATCH %s row_group=%d col_group=%d row_offset=%d rows=%d,%d col0=%d after %" PRId64 " ***\n",
                       "raw", g, c, i, r, r + 32, 64 * c, search.tested);
          return 0;
        }
      }
  std::fprintf(stderr, "[replaychk] layout2(raw) done tested=%" PRId64 " best=%08x\n", search.tested,
               search.best);

  // Layout 3, an 8 x 16 GEMM block: 8 rows 16 apart, 8 column pairs 32 apart.
  for (int p = 0; p < 16; ++p)
    for (int q = 0; q < 32; ++q) {
      rows.clear();
      cols.clear();
      for (int j = 0; j < 8; ++j) rows.push_back(p + 16 * j);
      for (int t = 0; t < 8; ++t) cols.push_back(q + 32 * t), cols.push_back(q + 32 * t + 1);
      if (search.test(rows, cols)) {
        std::fprintf(stderr, "[replaychk] *** MATCH gemm8x16 ro=%d co=%d rows0=%d col0=%d after %" PRId64 " ***\n",
                     p, q, p, q, search.tested);
        return 0;
      }
    }

  std::fprintf(stderr, "[replaychk] NO MATCH tested=%" PRId64 " best_hash_hi=%08x target_hi=%08x\n",
               search.tested, search.best, target.w[7]);
  return 1;
}

Digest32 proof_self_test_key() {
  Digest32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 13 + 7);
  return key;
}

int run_proof_self_test() {
  MiningProfile profile;
  profile.m = 2;
  profile.n = 2;
  profile.k = 1024;
  profile.rank = 32;
  const std::vector<uint8_t> a = bench_matrix_a(2048);
  const std::vector<uint8_t> b = bench_matrix_b(2048);
  const RowColIndices idx{{0}, {1}};
  const std::vector<uint8_t> proof = build_plain_proof_cpu(a, b, idx, proof_self_test_key(), profile);
  const std::string line = base64_encode(proof) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kovra
