#pragma once
// Small text helpers shared by table-driven tests.

#include <cstdio>
#include <exception>
#include <string>

#include "pool/target.h"

namespace kovra::testing {

// The message of the exception `f` throws, or "(no error)", so a table row can compare
// exact error texts.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A 256-bit value as 64 hex digits, most significant first.
inline std::string hex_msb(const Uint256& v) {
  std::string s;
  char buf[9];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%08x", v.w[i]);
    s += buf;
  }
  return s;
}

}  // namespace kovra::testing
