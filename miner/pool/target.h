// 256-bit share targets: compact targets, pool difficulties and the hash comparison.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kovra {

// Unsigned 256-bit number, w[0] least significant. In memory it is the number's 32 bytes in
// little-endian order (each word little-endian), which is the layout the kernels compare.
struct Uint256 {
  uint32_t w[8] = {};

  friend bool operator==(const Uint256& a, const Uint256& b) {
    for (int i = 0; i < 8; ++i)
      if (a.w[i] != b.w[i]) return false;
    return true;
  }
  friend bool operator!=(const Uint256& a, const Uint256& b) { return !(a == b); }
};
static_assert(sizeof(Uint256) == 32, "Uint256 is copied to the GPU as 32 bytes");

// Reads 32 bytes (a hash) as a Uint256: bytes 4i..4i+3, little-endian, form word i.
Uint256 uint256_from_le_bytes(const uint8_t bytes[32]);

// True when the 32-byte hash, read as a Uint256, is less than or equal to the target.
bool hash_meets_target(const uint8_t hash[32], const Uint256& target);
inline bool hash_meets_target(const std::array<uint8_t, 32>& hash, const Uint256& target) {
  return hash_meets_target(hash.data(), target);
}

// Compact target (nbits): mantissa = bits 0..22 (bit 23 ignored), exponent = bits 24..31,
// value mantissa * 256^(exponent - 3), truncated below exponent 3.
// Throws std::runtime_error "compact target has zero mantissa" / "compact target exceeds uint256".
Uint256 compact_to_target(uint32_t nbits);

// Pool difficulty of a compact target; difficulty 1 is compact 0x1d00ffff. Never fails; the
// mantissa must not be zero.
double compact_to_difficulty(uint32_t nbits);

// Compact target of a difficulty (> 0, finite), in extended precision.
uint32_t difficulty_to_compact(double difficulty);

// rows * cols * k of a mining profile: how many times easier a share is than the pool's target.
// Throws "unsupported mining difficulty factor" outside 1..4294967295.
uint64_t difficulty_factor(const std::vector<int32_t>& rows_pattern,
                           const std::vector<int32_t>& cols_pattern, int32_t k);

// target * factor (factor <= 2^32 - 1); throws "adjusted target exceeds uint256" on overflow.
Uint256 scale_target(const Uint256& target, uint64_t factor);

// The share target of a profile: the pool's (or gateway's) target scaled by the profile's
// difficulty factor. Every job source computes its target with this one function.
Uint256 share_target(const Uint256& base_target, const std::vector<int32_t>& rows_pattern,
                     const std::vector<int32_t>& cols_pattern, int32_t k);

}  // namespace kovra
