/*
 * Converts between compact targets, floating-point difficulties and 256-bit integers, and compares
 * hashes with such integers. A target decoded from compact form can be multiplied by a profile's
 * factor in share_target and then tested against hashes. Targets too large for 256 bits raise an
 * exception, while difficulty_to_compact falls back to target 1 when the difficulty is too high to
 * encode.
 */
#include "pool/target.h"

#include <cmath>
#include <stdexcept>

#include "pow/target_compare.h"

namespace kovra {

namespace {
constexpr uint32_t kCompactOfTargetOne = 0x01010000u;  // mantissa 0x010000, exponent 1
}

Uint256 uint256_from_le_bytes(const uint8_t bytes[32]) {
  Uint256 v;
  for (int i = 0; i < 8; ++i) {
    v.w[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
             uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
  }
  return v;
}

bool hash_meets_target(const uint8_t hash[32], const Uint256& target) {
  const Uint256 h = uint256_from_le_bytes(hash);
  return hash_meets_target(h.w, target.w);
}

Uint256 compact_to_target(uint32_t nbits) {
  const uint32_t mantissa = nbits & 0x007fffffu;
  const uint32_t exponent = nbits >> 24;
  if (mantissa == 0) throw std::runtime_error("compact target has zero mantissa");
  Uint256 t;
  if (exponent <= 3) {
    // Low mantissa bytes fall off here, so the target can become zero: 0x01010000 gives 1, but
    // 0x01000001 gives 0.
    t.w[0] = mantissa >> (8 * (3 - exponent));
    return t;
  }
  const uint32_t s = exponent - 3;
  if (s > 31) throw std::runtime_error("compact target exceeds uint256");
  // The 64-bit value keeps bits that spill into the next word. For 0x1d00ffff, s is 26, so 0xffff
  // moves up 16 bits and w[6] becomes 0xffff0000.
  const uint64_t v = uint64_t(mantissa) << (8 * (s % 4));
  const uint32_t word = s / 4;
  t.w[word] = uint32_t(v);
  if (v >> 32) {
    if (word == 7) throw std::runtime_error("compact target exceeds uint256");
    t.w[word + 1] = uint32_t(v >> 32);
  }
  return t;
}

double compact_to_difficulty(uint32_t nbits) {
  const uint32_t mantissa = nbits & 0x007fffffu;
  const int exponent = int(nbits >> 24);
  return std::ldexp(65535.0 / double(mantissa), 8 * (29 - exponent));
}

uint32_t difficulty_to_compact(double difficulty) {
  // log2(65535) to the precision of the 64-bit extended mantissa.
  const long double log2_65535 = 15.99997798605273604449798348692167764036L;
  const long double d_ext = difficulty;
  const long double e = log2_65535 - log2l(d_ext) + 208.0L;
  // Written as a negation so that NaN also takes this exit.
  if (!(e >= 0.0L)) return kCompactOfTargetOne;
  const long double b_ext = floorl(e * 0.125L);
  // b lies in 0..~160 for any positive finite double.
  const int b = int(b_ext);
  // Scales the quotient so its integer part holds the leading mantissa bytes. Difficulty 1 gives b
  // = 27 and d = 0xffff00, which ends as 0x1d00ffff.
  const long double d = ldexpl(65535.0L / d_ext, 8 * (28 - b));
  if (!(d > 0.0L)) return kCompactOfTargetOne;
  // d is in [2^16, 2^24) by construction; the clamp only keeps the conversion defined.
  const long double fd = floorl(d);
  const uint64_t m64 = fd >= 18446744073709551615.0L ? ~uint64_t(0) : uint64_t(fd);
  const uint32_t m = uint32_t(m64);
  if (m == 0) return kCompactOfTargetOne;
  uint32_t mantissa;
  int exponent;
  if (m & 0x00800000u) {
    // The decoder ignores bit 23, so the mantissa drops its low byte and the exponent rises by one
    // to compensate.
    mantissa = (m >> 8) & 0x007fffffu;
    exponent = b + 2;
  } else {
    mantissa = m & 0x007fffffu;
    exponent = b + 1;
  }
  return (uint32_t(exponent) & 0xffu) << 24 | mantissa;
}

uint64_t difficulty_factor(const std::vector<int32_t>& rows_pattern,
                           const std::vector<int32_t>& cols_pattern, int32_t k) {
  // A negative k wraps to a huge value and is refused with the rest.
  const uint64_t factor = uint64_t(rows_pattern.size()) * uint64_t(cols_pattern.size()) *
                          uint64_t(int64_t(k));
  // Subtracting 1 wraps a zero factor to the maximum, so one comparison refuses both zero and
  // anything above 4294967295.
  if (factor - 1 > 0xfffffffeull) throw std::runtime_error("unsupported mining difficulty factor");
  return factor;
}

Uint256 scale_target(const Uint256& target, uint64_t factor) {
  if (factor > 0xffffffffull) throw std::runtime_error("unsupported mining difficulty factor");
  Uint256 r;
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    // With factor below 2^32, the product plus a 32-bit carry cannot overflow 64 bits.
    const uint64_t p = uint64_t(target.w[i]) * factor + carry;
    r.w[i] = uint32_t(p);
    carry = p >> 32;
  }
  if (carry) throw std::runtime_error("adjusted target exceeds uint256");
  return r;
}

Uint256 share_target(const Uint256& base_target, const std::vector<int32_t>& rows_pattern,
                     const std::vector<int32_t>& cols_pattern, int32_t k) {
  return scale_target(base_target, difficulty_factor(rows_pattern, cols_pattern, k));
}

}  // namespace kovra
