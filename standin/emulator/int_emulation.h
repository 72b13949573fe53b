#pragma once
// The host side of the plain integer kernels' policy (DeviceInt in
// miner/backends/cmp170hx_int_unit.cuh): the thread-level members and the integer dot
// products, from the PTX ISA's definitions of the signed forms (all sums wrap modulo 2^32):
//   dp2a.mode.s32.s32 d, a, b, c: a holds two 16-bit values (a.h0 = bits 0-15, a.h1 =
//     bits 16-31), b four bytes (b.b0 = bits 0-7 ... b.b3 = bits 24-31); with .lo the
//     lower half of b is used, with .hi the upper: d = c + a.h0 * b.b[o] + a.h1 * b.b[o + 1],
//     o = 0 (.lo) or 2 (.hi);
//   dp4a.s32.s32 d, a, b, c: d = c + sum over i of a.b[i] * b.b[i].

#include <cstdint>

#include "emulator/thread_emulation.h"

namespace kovra::emu {

struct EmulatedInt : EmulatedThreads {
  static uint32_t dp2a_lo(uint32_t a, uint32_t b, uint32_t c) { return dp2a(a, b, c, 0); }
  static uint32_t dp2a_hi(uint32_t a, uint32_t b, uint32_t c) { return dp2a(a, b, c, 2); }
  static uint32_t dp4a(uint32_t a, uint32_t b, uint32_t c) {
    for (int i = 0; i < 4; ++i) c += uint32_t(int32_t(byte(a, i)) * int32_t(byte(b, i)));
    return c;
  }

 private:
  static int8_t byte(uint32_t w, int i) { return int8_t(uint8_t(w >> (8 * i))); }
  static int16_t half(uint32_t w, int i) { return int16_t(uint16_t(w >> (16 * i))); }
  static uint32_t dp2a(uint32_t a, uint32_t b, uint32_t c, int offset) {
    for (int i = 0; i < 2; ++i) c += uint32_t(int32_t(half(a, i)) * int32_t(byte(b, i + offset)));
    return c;
  }
};

}  // namespace kovra::emu
