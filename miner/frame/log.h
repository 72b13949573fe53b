#pragma once

// The process logger. Every operational message is one line:
//
//   2026-03-01T12:00:05.042Z level=INFO ver=1.8.6 gpu=0:NVIDIA GeForce RTX 4090 component=pool connected host=...
//
// DEBUG and INFO go to standard output, WARN and ERROR to standard error. A line is built
// whole (colour included) and written with one call while the process-wide log mutex is
// held, so lines of different threads never interleave.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

enum class ColorMode : int { kAuto = 0, kAlways = 1, kNever = 2 };

// Component names of log lines. Only pool, cuda, share, miner and proof have colours of
// their own; every other component is printed in the common grey.
namespace log_component {
inline constexpr std::string_view pool = "pool";
inline constexpr std::string_view share = "share";
inline constexpr std::string_view miner = "miner";
inline constexpr std::string_view proof = "proof";
inline constexpr std::string_view gemm = "gemm";
inline constexpr std::string_view cuda = "cuda";
inline constexpr std::string_view cli = "cli";
inline constexpr std::string_view gateway = "gateway";
inline constexpr std::string_view debug = "debug";
inline constexpr std::string_view benchmark = "benchmark";
inline constexpr std::string_view profile = "profile";
inline constexpr std::string_view transcmp = "transcmp";
inline constexpr std::string_view jackpot_verify = "jackpot_verify";
inline constexpr std::string_view incremental_verify = "incremental_verify";
inline constexpr std::string_view fused_lcg_verify = "fused_lcg_verify";
}  // namespace log_component

// Process-wide switches. `main` sets them once from the parsed Config, before any other
// thread exists; until then DEBUG lines are off and colour is automatic.
extern std::atomic<bool> log_debug_enabled;
extern std::atomic<ColorMode> log_color_mode;

// The calling thread's gpu= label, used when log_line is given none. "system" until the
// thread sets it; a GPU's mining thread sets "<ordinal>:<name>", and threads working for
// that GPU copy it at their start.
std::string& device_label();

// Writes one log line. An empty gpu_label means the calling thread's device_label().
// A DEBUG line while debug logs are off costs one flag test.
void log_line(LogLevel level, std::string_view component, const std::string& message,
              std::string_view gpu_label = {});

// log_line at INFO.
void log_info(std::string_view component, const std::string& message, std::string_view gpu_label = {});

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso_timestamp_utc();
std::string iso_timestamp_utc(std::chrono::system_clock::time_point time);

// Text from outside (a pool or gateway, the command line, the environment) made safe for one
// log line: quote, backslash, control characters, DEL and bytes above 0x7f are escaped, so
// the text can neither end a quoted value, split or forge a line nor send terminal sequences.
std::string escape_log_text(std::string_view text);

// escape_log_text between double quotes: a key=value line's value that is free text, such as
// a file path.
std::string quoted_log_text(std::string_view text);

// Text from outside for a place that is not quoted (a reply line in an exception or after
// "response="): control bytes, DEL and bytes above 0x7f made visible, quotes left as they are.
std::string escape_control_bytes(std::string_view text);

// The longest outside text (a gateway's or pool's reply, before escaping) that one log line
// carries whole.
inline constexpr size_t kLogExcerptBytes = 512;

// The text itself when it has at most max_bytes bytes; otherwise its first max_bytes bytes
// and "...(<size> bytes)", so one peer cannot make a line of any length.
std::string log_excerpt(std::string_view text, size_t max_bytes = kLogExcerptBytes);

// The ANSI colour sequence of a component; never empty.
std::string_view log_component_color(std::string_view component);

// The message with the event words of its component wrapped in colour; messages of
// components without event words are returned unchanged.
std::string colorize_log_message(std::string_view component, const std::string& message);

}  // namespace kovra
