#pragma once

// An independent check of a submitted share, as a verifier would do it from the job alone:
// decode the PlainProof, check every opening against its root (leaves and parents
// recomputed from the opened chunks and the siblings), derive the noise seeds from the roots,
// regenerate the noise of the opened rows and columns from the seeds, recompute the tile's
// transcript hash and test it against the share target.

#include <blake3.h>

#include <map>
#include <string>
#include <vector>

#include "../pow/plain_proof_decoder.h"
#include "backends/headless_common.h"
#include "pool/target.h"
#include "pow/blake3_core.h"
#include "pow/job_key.h"
#include "pow/merkle.h"
#include "pow/transcript.h"
#include "vorex-gemm/csrc/gemm/noise_reference.h"

namespace kovra::testing {

inline void digest_words(const Digest32& d, uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = blake3_core::load_le32(d.data() + 4 * i);
}
inline Digest32 words_digest(const uint32_t w[8]) {
  Digest32 d{};
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(d.data() + 4 * i, w[i]);
  return d;
}

// Empty when the opening of `rows` (row length k) of a matrix of `bytes` bytes verifies.
inline std::string check_opening(const DecodedOpening& o, uint64_t bytes, uint64_t k, const Digest32& key) {
  const MerkleLayout layout(bytes);
  if (o.leaf_count != layout.level_counts[0]) return "leaf count differs";
  const std::vector<uint64_t> chunk_set = merkle_chunk_set(k, o.opened);
  if (chunk_set != o.chunk_indices) return "chunk set differs from the opened rows";
  const std::vector<uint64_t> sibling_nodes = merkle_sibling_nodes(layout, o.leaf_count, chunk_set);
  if (sibling_nodes.size() != o.siblings.size()) return "sibling count differs";
  uint32_t kw[8];
  digest_words(key, kw);
  std::map<uint64_t, Digest32> known;  // node index over all levels -> value
  for (size_t i = 0; i < chunk_set.size(); ++i) {
    uint32_t cv[8];
    blake3_core::chunk_cv(kw, o.chunks.data() + i * 1024, 1024, chunk_set[i], blake3_core::KEYED_HASH, false, cv);
    known[chunk_set[i]] = words_digest(cv);
  }
  for (size_t i = 0; i < sibling_nodes.size(); ++i) known[sibling_nodes[i]] = o.siblings[i];
  const size_t levels = layout.level_counts.size();
  for (size_t l = 0; l + 1 < levels; ++l) {
    const uint64_t count = layout.level_counts[l];
    const bool top = count == 2 && layout.level_counts[l + 1] == 1;
    for (uint64_t j = 0; j < layout.level_counts[l + 1]; ++j) {
      const uint64_t left = layout.level_offsets[l] + 2 * j;
      auto lit = known.find(left);
      if (lit == known.end()) continue;
      const uint64_t parent = layout.level_offsets[l + 1] + j;
      if (2 * j + 1 == count) {
        known[parent] = lit->second;
        continue;
      }
      auto rit = known.find(left + 1);
      if (rit == known.end()) continue;
      uint32_t lw[8], rw[8], out[8];
      digest_words(lit->second, lw);
      digest_words(rit->second, rw);
      blake3_core::parent_cv(kw, lw, rw, blake3_core::KEYED_HASH | (top ? blake3_core::ROOT : 0u), out);
      known[parent] = words_digest(out);
    }
  }
  auto root = known.find(layout.level_offsets[levels - 1]);
  if (root == known.end()) return "root not reachable from the opening";
  if (root->second != o.root) return "opening does not hash to its root";
  return "";
}

inline Digest32 blake3_of(const Digest32& x, const Digest32& y) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, x.data(), 32);
  blake3_hasher_update(&h, y.data(), 32);
  Digest32 out{};
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

// The opened rows of an operand (row length k), noised as the miner noised them.
inline std::vector<uint8_t> noised_rows(const DecodedOpening& o, uint64_t rows_total, uint64_t k, int rank,
                                        const Digest32& seed, vorex::noise::Operand op) {
  const std::vector<int8_t> L = vorex::noise::left_factor_reference(seed.data(), op, static_cast<int>(rows_total), rank);
  const std::vector<int8_t> R = vorex::noise::right_factor_reference(seed.data(), op, rank, static_cast<int>(k));
  std::vector<int16_t> idx1(k), idx2(k);
  for (uint64_t c = 0; c < k; ++c) {
    headless_common::extract_sparse_indices_thread(R.data(), idx1.data(), idx2.data(), static_cast<int>(k), rank,
                                                   static_cast<int64_t>(c));
  }
  std::vector<uint8_t> out;
  for (const uint64_t q : o.opened) {
    for (uint64_t c = 0; c < k; ++c) {
      const uint64_t at = q * k + c;
      const uint64_t chunk = at / 1024;
      size_t slot = 0;
      while (o.chunk_indices[slot] != chunk) ++slot;
      const int8_t x = static_cast<int8_t>(o.chunks[slot * 1024 + at % 1024]);
      const int8_t* l_row = L.data() + q * static_cast<uint64_t>(rank);
      out.push_back(static_cast<uint8_t>(headless_common::sparse_noise_value(x, l_row[idx1[c]], l_row[idx2[c]])));
    }
  }
  return out;
}

// Empty when the share is valid for the job (header, profile, share target), its job key
// naming the tile patterns of pair `pattern_pair` (pow/job_key.h: 3 by default, 2 on Hopper,
// 1 for the external kernel's sub-tiles).
inline std::string verify_share(const std::vector<uint8_t>& proof, const std::vector<uint8_t>& header,
                                int32_t m, int32_t n, int32_t k, int32_t rank, const Uint256& target,
                                int pattern_pair = 3) {
  DecodedProof p;
  try {
    p = decode_plain_proof(proof);
  } catch (const std::exception& e) {
    return std::string("undecodable proof: ") + e.what();
  }
  if (p.m != m || p.n != n || p.k != k || p.rank != rank) return "profile differs";
  if (p.a.opened.empty() || p.b.opened.empty()) return "nothing opened";
  const Digest32 job_key = job_key_for_pattern(header, k, rank, pattern_pair);
  const uint64_t K = static_cast<uint64_t>(k);
  for (const uint64_t q : p.a.opened)
    if (q >= static_cast<uint64_t>(m)) return "row out of range";
  for (const uint64_t q : p.b.opened)
    if (q >= static_cast<uint64_t>(n)) return "column out of range";
  std::string why = check_opening(p.a, static_cast<uint64_t>(m) * K, K, job_key);
  if (!why.empty()) return "A: " + why;
  why = check_opening(p.b, static_cast<uint64_t>(n) * K, K, job_key);
  if (!why.empty()) return "B: " + why;
  const Digest32 b_seed = blake3_of(job_key, p.b.root);
  const Digest32 a_seed = blake3_of(b_seed, p.a.root);
  const std::vector<uint8_t> a_rows = noised_rows(p.a, m, K, rank, a_seed, vorex::noise::Operand::kA);
  const std::vector<uint8_t> b_cols = noised_rows(p.b, n, K, rank, b_seed, vorex::noise::Operand::kB);
  RowColIndices idx;
  idx.rows = p.a.opened;
  idx.cols = p.b.opened;
  const Digest32 h = tile_transcript_hash(a_rows.data(), b_cols.data(), idx, a_seed, k, rank);
  if (!hash_meets_target(h, target)) return "transcript hash above the target";
  return "";
}

}  // namespace kovra::testing
