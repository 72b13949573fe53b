/*
 * Checks the 256-bit target arithmetic with worked numbers: difficulty to compact form, compact
 * form to target and back to difficulty, the difficulty factor, target scaling and the final hash
 * comparison. Expected targets are written as 64 hex digits, most significant first, and compared
 * with the text of the computed value. Failures are compared by message through error_of, which
 * gives "(no error)" when nothing is thrown. The tests share no state, so they can run in any
 * order.
 */
#include "pool/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/error_text.h"

namespace kovra {
namespace {

using testing::error_of;
using testing::hex_msb;

// Pads with zeros on both sides to 64 digits: `zeros` counts those after the prefix, and the rest
// go in front. ("1", 62) makes 63 digits, so one zero is put in front and the value is 1 shifted
// left by 248 bits. Prefix and zeros together must not pass 64 digits, or the unsigned subtraction
// wraps.
std::string hex_msb(const std::string& prefix, int zeros) {
  std::string s = prefix + std::string(size_t(zeros), '0');
  return std::string(64 - s.size(), '0') + s;
}

struct DifficultyRow {
  double difficulty;
  uint32_t nbits;
  std::string target;  // empty: compact_to_target fails with "compact target exceeds uint256"
  double back;         // compact_to_difficulty of nbits
  // Zero makes EXPECT_NEAR demand an exact match.
  double tolerance;
};

TEST(TargetArithmetic, DifficultyCompactTargetTable) {
  // The first byte of nbits is an exponent, and the mantissa moves up by that exponent minus 3
  // bytes: 0x1d is 29, so 0xffff moves 26 bytes, the 52 zeros of the first row. A difficulty of
  // 1e70 would need a target below 1 and is held at 1. For 1e-10 the mantissa's top byte 0x02
  // lands on byte 32, past the end, so the target fails while the difficulty can still be
  // computed.
  const DifficultyRow rows[] = {
      {1, 0x1d00ffff, hex_msb("00000000ffff", 52), 1.0, 0},
      {2, 0x1c7fff80, hex_msb("000000007fff8", 51), 2.0, 0},
      {0.5, 0x1d01fffe, hex_msb("00000001fffe", 52), 0.5, 0},
      {65536, 0x1b00ffff, hex_msb("000000000000ffff", 48), 65536.0, 0},
      {1000, 0x1b4188f5, hex_msb("00000000004188f5", 48), 1000.000176954, 1e-9},
      {1000000, 0x1a10c6e6, hex_msb("00000000000010c6e6", 46), 1000000.773592, 1e-6},
      {1e70, 0x01010000, hex_msb("1", 0), 2.695953529101131e67, 1e53},
      {1e-10, 0x21025409, "", 1.00000368528e-10, 1e-21},
  };
  for (const DifficultyRow& r : rows) {
    SCOPED_TRACE(r.difficulty);
    EXPECT_EQ(difficulty_to_compact(r.difficulty), r.nbits);
    if (r.target.empty()) {
      EXPECT_EQ(error_of([&] { compact_to_target(r.nbits); }), "compact target exceeds uint256");
    } else {
      EXPECT_EQ(hex_msb(compact_to_target(r.nbits)), r.target);
    }
    EXPECT_NEAR(compact_to_difficulty(r.nbits), r.back, r.tolerance);
  }
  // Exact powers of two come back exactly.
  EXPECT_EQ(compact_to_difficulty(0x1d00ffff), 1.0);
  EXPECT_EQ(compact_to_difficulty(0x1c7fff80), 2.0);
  EXPECT_EQ(compact_to_difficulty(0x1d01fffe), 0.5);
}

TEST(TargetArithmetic, CompactTargetEdges) {
  // Exponent 3 leaves the mantissa in place. A smaller exponent drops low bytes, a larger one
  // appends zero bytes.
  EXPECT_EQ(hex_msb(compact_to_target(0x03123456)), hex_msb("123456", 0));
  EXPECT_EQ(hex_msb(compact_to_target(0x02123456)), hex_msb("1234", 0));
  // All three mantissa bytes are shifted out here, which gives zero and no error. Only a mantissa
  // that is itself zero is refused, as checked further down.
  EXPECT_EQ(compact_to_target(0x00123456), Uint256{});
  EXPECT_EQ(hex_msb(compact_to_target(0x01123456)), hex_msb("12", 0));
  EXPECT_EQ(hex_msb(compact_to_target(0x04123456)), hex_msb("12345600", 0));
  EXPECT_EQ(compact_to_target(0x1d80ffff), compact_to_target(0x1d00ffff));  // bit 23 ignored
  // The mantissa's high byte is zero, so 0xffff fills bytes 31 and 30 and nothing falls off the
  // top.
  EXPECT_EQ(hex_msb(compact_to_target(0x2100ffff)), hex_msb("ffff", 60));
  EXPECT_EQ(hex_msb(compact_to_target(0x22000001)), hex_msb("1", 62));
  // Largest exponent: one mantissa byte fits in the top word, a second one does not.
  EXPECT_EQ(hex_msb(compact_to_target(0x220000ff)), hex_msb("ff", 62));
  EXPECT_EQ(error_of([] { compact_to_target(0x22000100); }), "compact target exceeds uint256");
  EXPECT_EQ(hex_msb(compact_to_target(0x2100ffff)), hex_msb("ffff", 60));
  EXPECT_EQ(error_of([] { compact_to_target(0x23000001); }), "compact target exceeds uint256");
  EXPECT_EQ(error_of([] { compact_to_target(0xff7fffff); }), "compact target exceeds uint256");
  EXPECT_EQ(error_of([] { compact_to_target(0x1d000000); }), "compact target has zero mantissa");
  // Bit 23 is dropped before the zero check, so this mantissa counts as zero too.
  EXPECT_EQ(error_of([] { compact_to_target(0x1d800000); }), "compact target has zero mantissa");
  // Carry into the next word at each byte position of a word.
  EXPECT_EQ(hex_msb(compact_to_target(0x087fffff)), hex_msb("7fffff", 10));
  // The shift is 7 bytes, so the mantissa covers bytes 7 to 9: the top byte of w[1] and the two
  // low bytes of w[2].
  EXPECT_EQ(hex_msb(compact_to_target(0x0a7fffff)), hex_msb("7fffff", 14));
}

TEST(TargetArithmetic, DifficultyToCompactIsStableOnCommonDifficulties) {
  // Round trip difficulty -> compact -> difficulty stays within the 23-bit mantissa precision.
  for (double d : {1e-3, 0.1, 3.0, 17.5, 1024.0, 12345.678, 1e9, 3.3e12, 1e18}) {
    SCOPED_TRACE(d);
    const uint32_t nbits = difficulty_to_compact(d);
    EXPECT_EQ(nbits & 0x00800000u, 0u);
    EXPECT_NE(nbits & 0x007fffffu, 0u);
    // A mantissa that must keep bit 23 clear may have as few as 16 significant bits. The smallest
    // is 0x008000, where cutting off the fraction loses less than one part in 32768.
    EXPECT_NEAR(compact_to_difficulty(nbits) / d, 1.0, 1.0 / 32768);
  }
  EXPECT_EQ(difficulty_to_compact(1e300), 0x01010000u);
  // Difficulty 1 has the target 65535 * 2^208, so this difficulty asks for a target of one half
  // and is held at 1 as well.
  EXPECT_EQ(difficulty_to_compact(65535.0 * std::ldexp(1.0, 208) * 2), 0x01010000u);
}

TEST(TargetArithmetic, DifficultyFactor) {
  const std::vector<int32_t> two{0, 32};
  std::vector<int32_t> cols(64), sixteen(16);
  // The factor is rows count * columns count * third argument, here 2 * 64 * 4096. The values
  // inside the patterns play no part, since `cols` holds only zeros.
  EXPECT_EQ(difficulty_factor(two, cols, 4096), 524288u);
  EXPECT_EQ(difficulty_factor(sixteen, sixteen, 8192), 2097152u);
  EXPECT_EQ(difficulty_factor(sixteen, sixteen, 4096), 1048576u);
  EXPECT_EQ(difficulty_factor({1}, {1}, 1), 1u);
  EXPECT_EQ(difficulty_factor({1}, {1}, INT32_MAX), 2147483647u);
  // 256 * 16777215 is 256 short of 2^32, so it still fits in 32 bits. One more in the third
  // argument gives exactly 2^32 and is refused below.
  EXPECT_EQ(difficulty_factor(sixteen, sixteen, 16777215), 4294967040u);
  const std::string bad = "unsupported mining difficulty factor";
  EXPECT_EQ(error_of([&] { difficulty_factor({}, cols, 4096); }), bad);
  EXPECT_EQ(error_of([&] { difficulty_factor(two, cols, 0); }), bad);
  EXPECT_EQ(error_of([&] { difficulty_factor(two, cols, -1); }), bad);
  EXPECT_EQ(error_of([&] { difficulty_factor(sixteen, sixteen, 16777216); }), bad);
  EXPECT_EQ(error_of([&] { difficulty_factor({1, 2}, {1}, INT32_MAX); }), "(no error)");
  EXPECT_EQ(error_of([&] { difficulty_factor({1, 2, 3}, {1}, INT32_MAX); }), bad);
}

TEST(TargetArithmetic, ScaleTarget) {
  const Uint256 one_diff = compact_to_target(0x1d00ffff);
  // 524288 is 2^19: 0xffff times 8 is 0x7fff8, and the other 16 bits add four hex zeros to the 52
  // already there.
  EXPECT_EQ(hex_msb(scale_target(one_diff, 524288)), hex_msb("0007fff8", 56));
  EXPECT_EQ(scale_target(one_diff, 1), one_diff);
  EXPECT_EQ(error_of([] { scale_target(compact_to_target(0x2100ffff), 524288); }),
            "adjusted target exceeds uint256");
  // Carries travel through every word.
  Uint256 all_ones_low;
  for (int i = 0; i < 7; ++i) all_ones_low.w[i] = 0xffffffffu;
  // Doubling w[0] gives 0xfffffffe and a carry of 1, which each following word takes in and passes
  // on until it ends in w[7].
  EXPECT_EQ(hex_msb(scale_target(all_ones_low, 2)), "00000001" + std::string(55, 'f') + "e");
  Uint256 top;
  top.w[7] = 0x7fffffffu;
  EXPECT_EQ(hex_msb(scale_target(top, 2)), "fffffffe" + std::string(56, '0'));
  top.w[7] = 0x80000000u;
  EXPECT_EQ(error_of([&] { scale_target(top, 2); }), "adjusted target exceeds uint256");
  EXPECT_EQ(scale_target(Uint256{}, 0xffffffffu), Uint256{});
}

TEST(TargetArithmetic, HashComparisonTable) {
  // Target: w7 = 0x00010000, w0 = 5, other words 0x80000000.
  Uint256 target;
  // 0x80000000 leaves room to go one up or down without wrapping. It also shows up a signed
  // comparison: 0x7fffffff is below it, but would read as above it.
  for (int i = 0; i < 8; ++i) target.w[i] = 0x80000000u;
  target.w[7] = 0x00010000u;
  target.w[0] = 5;
  auto hash_of = [](const Uint256& v) {
    std::array<uint8_t, 32> h{};
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) h[size_t(4 * i + b)] = uint8_t(v.w[i] >> (8 * b));
    return h;
  };
  struct Case {
    const char* name;
    int word;
    int64_t delta;  // added to that word of the target
    bool meets;
  };
  const Case cases[] = {
      {"equal", 0, 0, true},           {"one above (w0)", 0, 1, false},
      {"one below (w0)", 0, -1, true}, {"w3 above", 3, 1, false},
      {"w3 below", 3, -1, true},       {"w7 above", 7, 1, false},
      {"w7 below", 7, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uint256 h = target;
    // Only one word changes, so the words above it are equal and the comparison has to reach this
    // one to decide.
    h.w[c.word] = uint32_t(int64_t(h.w[c.word]) + c.delta);
    EXPECT_EQ(hash_meets_target(hash_of(h), target), c.meets);
  }
  // A lower top word decides whatever the lower words hold.
  Uint256 h;
  for (int i = 0; i < 8; ++i) h.w[i] = 0xffffffffu;
  h.w[7] = 0x0000ffffu;
  EXPECT_TRUE(hash_meets_target(hash_of(h), target));
  // A higher top word loses even with all lower words zero.
  Uint256 h2;
  h2.w[7] = 0x00010001u;
  EXPECT_FALSE(hash_meets_target(hash_of(h2), target));
  // Byte order: byte 0 is the least significant byte of w0, byte 31 the most significant of w7.
  std::array<uint8_t, 32> bytes{};
  bytes[31] = 0x01;
  EXPECT_EQ(uint256_from_le_bytes(bytes.data()).w[7], 0x01000000u);
  EXPECT_TRUE(hash_meets_target(std::array<uint8_t, 32>{}, Uint256{}));
  bytes = {};
  bytes[0] = 1;
  EXPECT_FALSE(hash_meets_target(bytes, Uint256{}));
}

}  // namespace
}  // namespace kovra
