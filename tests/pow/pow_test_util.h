#pragma once
// Helpers of the proof-of-work tests: hex text, the official BLAKE3 vectors, `b3sum` as an
// outside oracle, and an opening verifier written from the Merkle rule (not from the code
// under test).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pow/blake3_core.h"
#include "pow/pow_types.h"

namespace kovra::testing {

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Digest32& d) { return to_hex(d.data(), d.size()); }

inline std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

inline Digest32 digest_from_hex(const std::string& s) {
  const auto v = from_hex(s);
  Digest32 d{};
  for (size_t i = 0; i < 32 && i < v.size(); ++i) d[i] = v[i];
  return d;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct OfficialVector {
  size_t input_len;
  std::string hash;
  std::string keyed_hash;
};

// The official file: input byte i = i mod 251, key "whats the Elvish word for friend".
inline constexpr char kOfficialKey[] = "whats the Elvish word for friend";

inline std::vector<OfficialVector> load_official_vectors() {
  std::ifstream in(std::string(KOVRA_TEST_DATA_DIR) + "/blake3_test_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::regex re(
      R"re("input_len":\s*(\d+),\s*"hash":\s*"([0-9a-f]+)",\s*"keyed_hash":\s*"([0-9a-f]+)")re");
  std::vector<OfficialVector> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({std::stoul((*it)[1]), (*it)[2], (*it)[3]});
  return out;
}

inline std::vector<uint8_t> official_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

inline bool have_b3sum() { return std::system("b3sum --version >/dev/null 2>&1") == 0; }

// Runs `b3sum [--keyed]` on the bytes (through a temporary file) and returns its hex digest.
inline std::string b3sum_hex(const std::vector<uint8_t>& data, const Digest32* key) {
  char dir[] = "/tmp/kovra_b3sum_XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  const std::string d(dir), file = d + "/data", keyfile = d + "/key";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::string cmd = "b3sum --no-names --num-threads 1 ";
  if (key) {
    std::ofstream(keyfile, std::ios::binary).write(reinterpret_cast<const char*>(key->data()), 32);
    cmd += "--keyed " + file + " < " + keyfile;
  } else {
    cmd += file;
  }
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::remove(file.c_str());
  std::remove(keyfile.c_str());
  rmdir(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void key_words(const Digest32& key, uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = blake3_core::load_le32(key.data() + 4 * i);
}

inline Digest32 cv_bytes(const uint32_t cv[8]) {
  Digest32 d;
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(d.data() + 4 * i, cv[i]);
  return d;
}

// Keyed leaf of a full 1024-byte chunk, never ROOT.
inline Digest32 ref_leaf(const Digest32& key, const uint8_t* chunk, uint64_t index) {
  uint32_t k[8], cv[8];
  key_words(key, k);
  blake3_core::chunk_cv(k, chunk, 1024, index, blake3_core::KEYED_HASH, false, cv);
  return cv_bytes(cv);
}

inline Digest32 ref_parent(const Digest32& key, const Digest32& l, const Digest32& r, bool root) {
  uint32_t k[8], lw[8], rw[8], cv[8];
  key_words(key, k);
  key_words(l, lw);
  key_words(r, rw);
  blake3_core::parent_cv(k, lw, rw, blake3_core::KEYED_HASH | (root ? blake3_core::ROOT : 0u), cv);
  return cv_bytes(cv);
}

// Recomputes the root from an opening's chunks and siblings, consuming siblings level by
// level, ascending within a level. Fails (returns false) when siblings are missing or left
// over, or the chunks and indices disagree.
inline bool verify_opening(const Digest32& key, uint64_t leaf_count,
                           const std::vector<uint64_t>& chunk_indices, const uint8_t* chunks,
                           const std::vector<Digest32>& siblings, const Digest32& root) {
  if (leaf_count == 0) return chunk_indices.empty() && siblings.empty() && root == Digest32{};
  std::map<uint64_t, Digest32> level;
  for (size_t i = 0; i < chunk_indices.size(); ++i) {
    if (chunk_indices[i] >= leaf_count) return false;
    level[chunk_indices[i]] = ref_leaf(key, chunks + 1024 * i, chunk_indices[i]);
  }
  if (level.empty()) return false;
  size_t used = 0;
  uint64_t s = leaf_count;
  while (s > 1) {
    std::map<uint64_t, Digest32> next;
    for (const auto& [j, node] : level) {
      const uint64_t p = j / 2;
      if (next.count(p)) continue;
      if (2 * p + 1 >= s) {
        next[p] = node;  // odd last node moves up
        continue;
      }
      Digest32 l, r;
      if (level.count(2 * p)) l = level[2 * p]; else if (used < siblings.size()) l = siblings[used++]; else return false;
      if (level.count(2 * p + 1)) r = level[2 * p + 1]; else if (used < siblings.size()) r = siblings[used++]; else return false;
      next[p] = ref_parent(key, l, r, s == 2);
    }
    level.swap(next);
    s = (s + 1) / 2;
  }
  return used == siblings.size() && level.size() == 1 && level.begin()->second == root;
}

}  // namespace kovra::testing
