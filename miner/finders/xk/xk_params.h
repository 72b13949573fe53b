#pragma once
// The parameter records of the xk image's three stages, as the host packs them for the
// packed launch form and as the image's entry functions declare them (same order, same
// offsets). The image check compares the entries' declared parameter sizes with these.

#include <cstddef>
#include <cstdint>

namespace kovra {
namespace xk {

// Function 0: nine 8-byte values.
struct XkSeedParams {
  uint64_t scratch;      // per-lane 1912-byte scratch states
  uint64_t tail_seed;    // 32 bytes
  uint64_t prefix;       // per-lane prefix-state images
  uint64_t mode;         // 1: tails from the nonce under the tail seed
  uint64_t lanes;
  uint64_t nonce_base;
  uint64_t b_seeds;      // per-lane b_noise_seed
  uint64_t a_seeds;      // out: per-lane a_noise_seed
  uint64_t tails;        // out: per-lane 16-byte tails
};
static_assert(sizeof(XkSeedParams) == 72, "seed stage parameters are 72 bytes");

// Function 1: three 8-byte values, two int32, four 8-byte values.
struct XkPlaneParams {
  uint64_t a_seeds;
  uint64_t tails;
  uint64_t tail_len;     // 16
  int32_t lanes;
  int32_t rows;
  uint64_t row_table;
  uint64_t plane_rows;
  uint64_t planes;
  uint64_t lane_stride;  // bytes between lane planes
};
static_assert(sizeof(XkPlaneParams) == 64, "plane stage parameters are 64 bytes");
static_assert(offsetof(XkPlaneParams, lanes) == 24 && offsetof(XkPlaneParams, rows) == 28,
              "plane stage int32 parameters at 24 and 28");

// Function 3: twelve 8-byte values.
struct XkMainParams {
  uint64_t planes;
  uint64_t b_plane;
  uint64_t row_table;
  uint64_t row_groups;
  uint64_t col_table;
  uint64_t col_groups;
  uint64_t seeds;
  uint64_t seed_count;
  uint64_t target;
  uint64_t count;
  uint64_t lanes;
  uint64_t codes;
};
static_assert(sizeof(XkMainParams) == 96, "main stage parameters are 96 bytes");

constexpr uint32_t kSeedParamBytes = sizeof(XkSeedParams);
constexpr uint32_t kPlaneParamBytes = sizeof(XkPlaneParams);
constexpr uint32_t kMainParamBytes = sizeof(XkMainParams);

}  // namespace xk
}  // namespace kovra
