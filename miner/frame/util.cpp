/*
 * Converts bytes, numbers and environment variables to and from text, and makes sure the three
 * standard descriptors are open. The environment readers share one path: getenv, then a parse,
 * then the parsed value, a default, a warning or an exception. The functions keep no state between
 * calls except warn_unsupported_tuning, whose locked set of reported pairs lets env_flag and
 * env_tuning_choice run repeatedly without repeating a warning. open_closed_standard_streams
 * relies on the lowest free descriptor being handed out, so it belongs before other files or
 * sockets are opened.
 */
#include "frame/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "frame/log.h"

namespace kovra {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for a character that is not a hex digit, so a caller can test the sign; 'c' and 'C'
// both give 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(const uint8_t* bytes, size_t size) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<uint8_t> hex_decode(std::string_view text) {
  // With an even length, the index 2 * i + 1 below stays inside the text; empty text gives an
  // empty vector.
  if (text.size() % 2 != 0) throw std::runtime_error("hex data has odd length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Both digits are checked before they are joined, because a -1 would set every bit of the
    // byte. "7f" gives 7 << 4 | 15 = 127.
    if (hi < 0 || lo < 0) throw std::runtime_error("invalid hex data");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string hex32(const uint8_t* bytes) { return hex_encode(bytes, 32); }
std::string hex64(const uint8_t* bytes) { return hex_encode(bytes, 64); }

std::string base64_encode(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: sizes 1 to 3 reserve 4, size 4
  // reserves 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The first byte goes into the top of the 24 bits, which are then cut into four 6-bit indexes.
    // "Man" is 0x4D616E, giving 19, 22, 5 and 46, so "TWFu".
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over fills the first character and two bits of the second, whose other bits are
  // zero. 0xFF gives indexes 63 and 48, so "/w==".
  if (size - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.append("==");
  } else if (size - i == 2) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::string format_fixed(int decimals, double value) {
  if (decimals < 0) decimals = 0;
  // The first call writes nothing and returns the length without the terminator. The string gets
  // one extra character for that terminator, and the last resize cuts it off again.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string env_or_default(const char* name, const std::string& default_value) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : default_value;
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string text(value);
  for (char& c : text) c = ascii_lower(c);
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (!text.empty() && text != "0" && text != "false" && text != "no" && text != "off") {
    warn_unsupported_tuning("cli", name, value, "1, true, yes or on; 0, false, no, off or empty for off", "off");
  }
  return false;
}

int64_t env_int(const char* name, int32_t default_value) {
  const char* value = std::getenv(name);
  if (value == nullptr) return default_value;
  // strtoll saturates at the 64-bit range and gives 0 when there are no digits.
  return std::strtoll(value, nullptr, 10);
}

uint32_t env_tuning_choice(const char* name, std::initializer_list<uint32_t> accepted, uint32_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::string takes;
  size_t i = 0;
  for (const uint32_t a : accepted) {
    // For three accepted values 1, 2 and 4 this builds "1, 2 or 4".
    if (i > 0) takes += i + 1 == accepted.size() ? " or " : ", ";
    takes += std::to_string(a);
    ++i;
  }
  // Read as strtoul reads it: a text that does not start with a number keeps the default (one
  // warning says so), the number's low 32 bits are the value, and 0 is the default too.
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (end == value) {
    warn_unsupported_tuning("miner", name, value, takes, std::to_string(fallback));
    return fallback;
  }
  // Where unsigned long has 64 bits, 4294967297 becomes 1, and 4294967296 becomes 0 and so gives
  // the fallback.
  const uint32_t chosen = uint32_t(number);
  if (chosen == 0) return fallback;
  for (const uint32_t a : accepted) {
    if (chosen == a) return a;
  }
  throw std::runtime_error(std::string(name) + "='" + escape_log_text(value) + "' is not supported; it takes " + takes +
                           " (unset: " + std::to_string(fallback) + ")");
}

void warn_unsupported_tuning(std::string_view component, const char* name, const char* value,
                             std::string_view takes, std::string_view used) {
  static std::mutex mutex;
  static std::set<std::string>* warned = new std::set<std::string>;  // lives until exit
  {
    // The lock covers just the set; the line is logged after it is released, so logging does not
    // hold up other threads here.
    std::lock_guard<std::mutex> lock(mutex);
    // The zero character keeps name and value apart, since neither C string can contain it: "AB"
    // with "C" and "A" with "BC" stay different keys.
    if (!warned->insert(std::string(name) + '\0' + value).second) return;
  }
  log_line(LogLevel::kWarn, component,
           std::string("unsupported_tuning_value variable=") + name + " value=" + quoted_log_text(value) +
               " takes=" + quoted_log_text(takes) + " using=" + std::string(used));
}

bool open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD changes nothing and fails with EBADF when the descriptor is closed; with any other
    // outcome the stream is left as it is.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: the lower streams are open by now, so this is `fd`.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    // A descriptor with another number does not fill the gap, so it is given back before the
    // failure is reported.
    if (opened >= 0) close(opened);
    static const char kText[] = "kovra-miner: a standard stream is closed and /dev/null cannot be opened\n";
    if (fcntl(2, F_GETFD) != -1) (void)!write(2, kText, sizeof kText - 1);
    return false;
  }
  return true;
}

std::string format_seconds_g(double seconds) {
  char buf[64];
  // The longest %g texts, such as "-1.23457e-308", fit the buffer easily.
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

int64_t steady_now_ns() {
  // The clock's starting point is unspecified, so a value has meaning only in a difference or
  // comparison with another one from the same clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kovra
