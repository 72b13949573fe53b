/*
 * Turns the bytes of a proof back into plain structs, so that tests can inspect them without the
 * code that wrote them. decode_plain_proof reads four 64-bit header values and then the openings a
 * and b, all through one ProofReader whose position moves forward with each read. The fields carry
 * no tags, so the reads must follow the order of the format exactly. Bytes left over at the end
 * are an error too.
 */
#pragma once
// A small PlainProof decoder written from the byte format, for the tests: it checks every
// length it reads against the remaining bytes and throws on anything malformed.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "pow/pow_types.h"

namespace kovra::testing {

struct DecodedOpening {
  std::vector<uint64_t> chunk_indices;
  std::vector<uint8_t> chunks;
  uint64_t leaf_count = 0;
  Digest32 root{};
  std::vector<Digest32> siblings;
  std::vector<uint64_t> opened;
};

struct DecodedProof {
  int64_t m = 0, n = 0, k = 0, rank = 0;
  DecodedOpening a, b;
};

class ProofReader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the reader.
  explicit ProofReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(bytes_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  void read(uint8_t* out, size_t n) {
    need(n);
    for (size_t i = 0; i < n; ++i) out[i] = bytes_[pos_ + i];
    pos_ += n;
  }
  uint64_t count(size_t item_bytes) {
    const uint64_t c = u64();
    // Dividing the remaining bytes avoids the overflow that c * item_bytes could have, and bounds
    // c before a caller sizes a buffer by it.
    if (c > (bytes_.size() - pos_) / item_bytes) throw std::runtime_error("count past end");
    return c;
  }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  void need(size_t n) {
    if (bytes_.size() - pos_ < n) throw std::runtime_error("truncated proof");
  }
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

inline DecodedOpening decode_opening(ProofReader& r) {
  DecodedOpening o;
  // 1032 is the 8-byte length plus the 1024 bytes of each chunk.
  const uint64_t c = r.count(1032);
  o.chunks.resize(c * 1024);
  for (uint64_t i = 0; i < c; ++i) {
    if (r.u64() != 1024) throw std::runtime_error("chunk length is not 1024");
    r.read(o.chunks.data() + i * 1024, 1024);
  }
  if (r.u64() != c) throw std::runtime_error("second chunk count differs");
  for (uint64_t i = 0; i < c; ++i) o.chunk_indices.push_back(r.u64());
  o.leaf_count = r.u64();
  r.read(o.root.data(), 32);
  const uint64_t s = r.count(32);
  o.siblings.resize(s);
  for (auto& node : o.siblings) r.read(node.data(), 32);
  const uint64_t q = r.count(8);
  for (uint64_t i = 0; i < q; ++i) o.opened.push_back(r.u64());
  return o;
}

inline DecodedProof decode_plain_proof(const std::vector<uint8_t>& bytes) {
  ProofReader r(bytes);
  DecodedProof p;
  p.m = static_cast<int64_t>(r.u64());
  p.n = static_cast<int64_t>(r.u64());
  p.k = static_cast<int64_t>(r.u64());
  p.rank = static_cast<int64_t>(r.u64());
  p.a = decode_opening(r);
  p.b = decode_opening(r);
  if (!r.done()) throw std::runtime_error("trailing bytes");
  return p;
}

}  // namespace kovra::testing
