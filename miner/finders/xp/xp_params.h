#pragma once
// The xp finder's launch records and hit record, shared by the host launch, the kernels of
// the two images and their CPU twin. Each image's entry takes one record by value; the
// build checks every entry's declared parameter block against these sizes.

#include <cstddef>
#include <cstdint>

namespace kovra {

constexpr int kXpK = 8192;          // bytes per operand row: the finder's only k
constexpr int kXpRank = 512;        // k steps between transcript folds
constexpr int kXpBlock = 16;        // a candidate is one 16 x 16 block of the product
constexpr int kXpThreads = 256;     // threads per block of every launch
constexpr int kXpDynamicSmem = 81920;
constexpr int kXpMaxHits = 1024;    // hit records the device list holds
constexpr uint64_t kXpScratchBytes = 0xd400000;  // 212 MiB, 8.x only

// One hit: the first A row and first B column of the 16 x 16 block; the rest is the block's
// transcript hash as eight little-endian words (not read by the host).
struct XpHit {
  uint32_t row;
  uint32_t col;
  uint32_t hash[8];
};
static_assert(sizeof(XpHit) == 40, "XpHit is 40 bytes");

struct XpLaunchParams120 {
  const int8_t* a;          // A' (m x 8192, row-major)
  const int8_t* b;          // B' (n x 8192, row-major)
  uint64_t zero0;
  int32_t m;
  int32_t n;
  int32_t k;                // 8192
  int32_t rank;             // 512
  uint8_t zero1[32];
  uint32_t target[8];       // share target, word 0 least significant
  XpHit* hits;
  uint32_t* count;
  const uint8_t* commit_a;  // 32-byte A noise seed: the transcript key
};
static_assert(sizeof(XpLaunchParams120) == 128, "XpLaunchParams120 is 128 bytes");
static_assert(offsetof(XpLaunchParams120, b) == 8 && offsetof(XpLaunchParams120, m) == 24 &&
                  offsetof(XpLaunchParams120, n) == 28 && offsetof(XpLaunchParams120, k) == 32 &&
                  offsetof(XpLaunchParams120, rank) == 36 && offsetof(XpLaunchParams120, zero1) == 40 &&
                  offsetof(XpLaunchParams120, target) == 72 && offsetof(XpLaunchParams120, hits) == 104 &&
                  offsetof(XpLaunchParams120, count) == 112 && offsetof(XpLaunchParams120, commit_a) == 120,
              "XpLaunchParams120 layout");

struct XpLaunchParams89 {
  int32_t m;
  int32_t n;
  int32_t k;                // 8192
  int32_t m_blocks;         // m / 128
  int32_t n_blocks;         // n / 256
  int32_t one;              // 1
  uint64_t zero0;
  int64_t strides[8];       // {8192, 65536, -65472, 64} twice but -196544 for the second
  const int8_t* a;
  const int8_t* b;
  uint8_t* scratch;
  XpHit* hits;
  uint32_t* count;
  const uint8_t* commit_a;
  uint8_t zero1[32];
  uint32_t target[8];
};
static_assert(sizeof(XpLaunchParams89) == 208, "XpLaunchParams89 is 208 bytes");
static_assert(offsetof(XpLaunchParams89, m_blocks) == 12 && offsetof(XpLaunchParams89, one) == 20 &&
                  offsetof(XpLaunchParams89, zero0) == 24 && offsetof(XpLaunchParams89, strides) == 32 &&
                  offsetof(XpLaunchParams89, a) == 96 && offsetof(XpLaunchParams89, b) == 104 &&
                  offsetof(XpLaunchParams89, scratch) == 112 && offsetof(XpLaunchParams89, hits) == 120 &&
                  offsetof(XpLaunchParams89, count) == 128 && offsetof(XpLaunchParams89, commit_a) == 136 &&
                  offsetof(XpLaunchParams89, zero1) == 144 && offsetof(XpLaunchParams89, target) == 176,
              "XpLaunchParams89 layout");

// The fixed constants of the 8.x record: byte length of one operand row, of eight rows, and
// the steps back between row groups.
constexpr int64_t kXp89Strides[8] = {8192, 65536, -65472, 64, 8192, 65536, -196544, 64};

// What one launch asks of the kernel, whichever record carried it.
struct XpJob {
  const int8_t* a;
  const int8_t* b;
  int32_t m;
  int32_t n;
  uint32_t target[8];
  XpHit* hits;
  uint32_t* count;
  const uint8_t* commit_a;
};

#if defined(__CUDACC__)
#define KOVRA_XP_HD __host__ __device__ __forceinline__
#else
#define KOVRA_XP_HD inline
#endif

KOVRA_XP_HD XpJob xp_job(const XpLaunchParams120& p) {
  XpJob j{p.a, p.b, p.m, p.n, {}, p.hits, p.count, p.commit_a};
  for (int i = 0; i < 8; ++i) j.target[i] = p.target[i];
  return j;
}
KOVRA_XP_HD XpJob xp_job(const XpLaunchParams89& p) {
  XpJob j{p.a, p.b, p.m, p.n, {}, p.hits, p.count, p.commit_a};
  for (int i = 0; i < 8; ++i) j.target[i] = p.target[i];
  return j;
}

// Entry symbols of the two images (C names: the host looks them up as they stand).
inline constexpr char kXpEntry120[] = "vorex_xp_mine_sm120";
inline constexpr char kXpEntry89[] = "vorex_xp_mine_sm89";

}  // namespace kovra
