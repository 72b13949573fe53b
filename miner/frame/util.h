#pragma once

// Small stateless helpers shared by every subsystem: byte encodings, fixed-point text and
// the environment readers. No CUDA here (see frame/cuda_util.h), so host-only code such as
// the pool client can use them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Hex text (either case) to bytes, high nibble first. Throws std::runtime_error
// "hex data has odd length" (checked first) or "invalid hex data".
std::vector<uint8_t> hex_decode(std::string_view text);

// 32 or 64 bytes as lower-case hex (hashes, keys, roots).
std::string hex32(const uint8_t* bytes);
std::string hex64(const uint8_t* bytes);
inline std::string hex32(const std::array<uint8_t, 32>& bytes) { return hex32(bytes.data()); }
inline std::string hex64(const std::array<uint8_t, 64>& bytes) { return hex64(bytes.data()); }

// Standard Base64 (RFC 4648 alphabet, '=' fill, no line breaks).
std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

// The value in fixed notation with exactly `decimals` digits after the point, rounded to
// nearest: format_fixed(2, 1.23456) is "1.23".
std::string format_fixed(int decimals, double value);

// The steady clock in nanoseconds: the one time base of attempts, shares, status lines,
// socket deadlines and stop requests.
int64_t steady_now_ns();

// A time in seconds with six significant digits, %g style: format_seconds_g(1.5) is "1.5".
std::string format_seconds_g(double seconds);

// The variable's text when it is set, even to the empty text; otherwise the default.
std::string env_or_default(const char* name, const std::string& default_value = {});

// True exactly when the variable is set to 1, true, yes or on, in any case. A value that is
// neither that nor off (0, false, no, off or the empty text) is read as off, with one WARN
// line naming the variable and its value (see warn_unsupported_tuning).
bool env_flag(const char* name);

// The variable read as a base-10 integer the way strtol reads (leading white space and a
// sign accepted, reading stops at the first non-digit, no digits give 0, saturating at the
// 64-bit range); the default when it is not set. Never fails.
int64_t env_int(const char* name, int32_t default_value);

// A tuning variable (VOREX_...) that takes one of a few numbers, read as strtoul reads it
// (the low 32 bits count). Unset, empty or 0 gives `fallback`, and so does a text without a
// leading number (with one warning); any other number that is not one of `accepted` throws
// std::runtime_error naming the variable, its value and the values it takes.
uint32_t env_tuning_choice(const char* name, std::initializer_list<uint32_t> accepted, uint32_t fallback);

// Logs at WARN, once per process for a variable and value, that a tuning variable holds a
// value the program does not take: the variable, its value (escaped), the values it takes
// and the value used instead.
void warn_unsupported_tuning(std::string_view component, const char* name, const char* value,
                             std::string_view takes, std::string_view used);

// Opens /dev/null on each standard stream (descriptors 0, 1 and 2) that is closed. A process
// started with one of them closed would otherwise hand that number to the first file or
// socket it opens, and the log lines written to standard output or error would go into it (a
// pool connection, say). False when a closed stream could not be opened.
bool open_closed_standard_streams();

}  // namespace kovra
