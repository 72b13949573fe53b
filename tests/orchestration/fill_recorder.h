// Records every launch of the common operand fill (destination, count, seed) while it runs
// the shared twin, so a test sees which slot and seed each preparation used.
#pragma once

#include <standin/standin.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "backends/prep_twins.h"

namespace kovra::testing {

struct FillCall {
  const void* dst;
  long count;
  unsigned long seed;
};

inline std::mutex& fill_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<FillCall>& recorded_fills() {
  static std::vector<FillCall> calls;
  return calls;
}

inline void recording_fill(const standin::BlockCtx& b, int8_t* dst, long count, unsigned long seed) {
  if (b.block_idx.x == 0) {
    std::lock_guard<std::mutex> l(fill_mutex());
    recorded_fills().push_back({dst, count, seed});
  }
  prep_twins::fill_int8(b, dst, count, seed);
}

// While it lives, the fill kernel's signature form (tried before its plain name) runs the
// recording twin.
class FillRecorder {
 public:
  static constexpr const char* kSignature =
      "vorex_headless_common::fill_int8_kernel(signed char*, long, unsigned long)";
  FillRecorder() {
    recorded_fills().clear();
    standin::register_block_twin(kSignature, &recording_fill);
  }
  ~FillRecorder() { standin::remove_twin(kSignature); }
  FillRecorder(const FillRecorder&) = delete;
  FillRecorder& operator=(const FillRecorder&) = delete;
  // Fills of `count` bytes.
  static int count_of(long count) {
    int n = 0;
    for (const FillCall& c : recorded_fills()) n += c.count == count ? 1 : 0;
    return n;
  }
};

}  // namespace kovra::testing
