/*
 * Formats log lines and writes each one whole to standard output or standard error. log_line drops
 * disabled debug messages, then takes one mutex, decides on colour, assembles the line and flushes
 * it. Text from outside is not escaped on that path: callers pass it through the escape, quote or
 * excerpt helpers while building the message. The label comes from thread-local storage unless the
 * caller gives one.
 */
#include "frame/log.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "version.h"

namespace kovra {

std::atomic<bool> log_debug_enabled{false};
std::atomic<ColorMode> log_color_mode{ColorMode::kAuto};

namespace {

constexpr std::string_view kReset = "\033[0m";

std::mutex& log_mutex() {
  // Built on first use, so a line logged during static initialisation still finds a constructed
  // mutex.
  static std::mutex mutex;
  return mutex;
}

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

std::string_view level_color(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "\033[2;37m";
    case LogLevel::kInfo: return "\033[32m";
    case LogLevel::kWarn: return "\033[33m";
    case LogLevel::kError: return "\033[31;1m";
  }
  return "\033[32m";
}

struct EventWordColor {
  std::string_view component;
  std::string_view word;
  std::string_view color;
};

// Searched in this order; every occurrence of a word is wrapped.
constexpr EventWordColor kEventWordColors[] = {
    {log_component::pool, "connected", "\033[32;1m"},
    {log_component::pool, "connection_lost", "\033[33;1m"},
    {log_component::share, "found_candidate", "\033[36;1m"},
    {log_component::share, "submitted", "\033[32;1m"},
    {log_component::share, "submission_error", "\033[31;1m"},
    {log_component::share, "dropped", "\033[33;1m"},
    {log_component::miner, "hashrate_th_s=", "\033[32;1m"},
    {log_component::miner, "share_equiv_th_s=", "\033[36;1m"},
};

// Decided again for every line: the output may be redirected while the process runs.
bool use_color(std::FILE* stream) {
  switch (log_color_mode.load(std::memory_order_relaxed)) {
    case ColorMode::kAlways: return true;
    case ColorMode::kNever: return false;
    case ColorMode::kAuto: break;
  }
  // Only the variable's presence counts, not its value, and only in automatic mode: kAlways has
  // returned before this point.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  return isatty(stream == stderr ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

}  // namespace

std::string& device_label() {
  // Each thread gets its own string, so the returned reference can be assigned without a lock. A
  // new thread starts at "system" and inherits nothing from the thread that created it.
  thread_local std::string label = "system";
  return label;
}

std::string iso_timestamp_utc(std::chrono::system_clock::time_point time) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const int64_t seconds = ns / 1000000000;
  // Whole seconds are taken off the total milliseconds: 5042000000 ns gives 5 seconds and 5042 -
  // 5000 = 42, printed as "05.042". Anything below a millisecond is cut off, not rounded.
  const int64_t millis = ns / 1000000 - seconds * 1000;
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // The reentrant form fills a local struct, so threads that format times at once do not share a
  // buffer.
  gmtime_r(&tt, &utc);
  char date[32];
  const size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), date, static_cast<int>(millis));
  return out;
}

std::string iso_timestamp_utc() { return iso_timestamp_utc(std::chrono::system_clock::now()); }

namespace {

void append_hex_byte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  // The high half of the byte comes first: a newline, 0x0a, becomes the four characters \x0a.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes the range tests
    // and the hex digit lookup work on 0 to 255.
    const unsigned char c = static_cast<unsigned char>(ch);
    // Escaping the backslash as well keeps the result unambiguous: a real newline becomes \x0a,
    // while those four characters typed as text become \\x0a.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7f) {
      append_hex_byte(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string quoted_log_text(std::string_view text) { return "\"" + escape_log_text(text) + "\""; }

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Backslashes pass through along with quotes, so unlike escape_log_text the result cannot be
    // turned back into the original bytes with certainty.
    if (c < 0x20 || c >= 0x7f) {
      append_hex_byte(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The suffix comes on top of the limit: 600 bytes with a limit of 512 give the first 512 and
  // "...(600 bytes)". Cutting before escaping means that no escape sequence is split.
  return std::string(text.substr(0, max_bytes)) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string_view log_component_color(std::string_view component) {
  if (component == log_component::pool) return "\033[34;1m";
  if (component == log_component::cuda) return "\033[35m";
  if (component == log_component::share) return "\033[36;1m";
  if (component == log_component::miner) return "\033[35;1m";
  if (component == log_component::proof) return "\033[36m";
  return "\033[37m";
}

std::string colorize_log_message(std::string_view component, const std::string& message) {
  std::string out = message;
  for (const EventWordColor& entry : kEventWordColors) {
    if (entry.component != component) continue;
    size_t pos = 0;
    while ((pos = out.find(entry.word, pos)) != std::string::npos) {
      std::string wrapped;
      wrapped.reserve(entry.color.size() + entry.word.size() + kReset.size());
      wrapped.append(entry.color).append(entry.word).append(kReset);
      out.replace(pos, entry.word.size(), wrapped);
      // Steps past the inserted text, which contains the word itself; searching from the old
      // position would find it again without end. For "connected" at 0 the wrapped text is 7 + 9 +
      // 4 = 20 bytes, so the search resumes at 20.
      pos += wrapped.size();
    }
  }
  return out;
}

void log_line(LogLevel level, std::string_view component, const std::string& message,
              std::string_view gpu_label) {
  // Tested before the lock, so disabled debug lines do not contend with other threads. Relaxed
  // order is enough because the flag guards no other data.
  if (level == LogLevel::kDebug && !log_debug_enabled.load(std::memory_order_relaxed)) return;

  // Held from before the timestamp is read until after the flush, so lines come out in the order
  // in which their times were taken.
  std::lock_guard<std::mutex> lock(log_mutex());
  std::FILE* stream = (level == LogLevel::kWarn || level == LogLevel::kError) ? stderr : stdout;
  const bool color = use_color(stream);
  // A view of the thread's own label, not a copy; no other thread's label is involved, and it is
  // used only within this call.
  const std::string_view label = gpu_label.empty() ? std::string_view(device_label()) : gpu_label;

  std::string line;
  line.reserve(96 + label.size() + component.size() + message.size());
  line.append(iso_timestamp_utc()).append(" level=");
  if (color) {
    line.append(level_color(level)).append(level_word(level)).append(kReset);
  } else {
    line.append(level_word(level));
  }
  line.append(" ver=").append(kVersion);
  line.append(" gpu=").append(label);
  line.append(" component=");
  if (color) {
    line.append(log_component_color(component)).append(component).append(kReset);
  } else {
    line.append(component);
  }
  line.push_back(' ');
  // Colouring works on a copy of the message, and plain output skips the word search entirely.
  line.append(color ? colorize_log_message(component, message) : message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  // Through to the stream at once: a process ended by a signal keeps every line it wrote,
  // also when its output goes to a file or a pipe (fully buffered otherwise).
  std::fflush(stream);
}

void log_info(std::string_view component, const std::string& message, std::string_view gpu_label) {
  log_line(LogLevel::kInfo, component, message, gpu_label);
}

}  // namespace kovra
