#pragma once

// The command line and HEADLESS_MINER_ environment, turned into the process's Config.

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frame/config.h"

namespace kovra {

// An error in the command line or configuration. main logs it, prints the usage text to
// standard error and exits with status 2. Its message is the complete user-facing text.
class CliUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Defaults, then the environment, then the arguments left to right, then the derived
// fields and cross-checks. Ends the process for help and --version (status 0) and for an
// unknown --gemm value (status 2). Throws CliUsageError for usage errors, and
// std::runtime_error / std::invalid_argument / std::out_of_range for an unknown argument,
// a missing value or a malformed number. A number, from an option or a HEADLESS_MINER_
// variable alike, is read whole: anything but white space after its digits is an error that
// names the option or variable and the value, and gives the same exit status either way.
Config parse_config(int argc, const char* const* argv);

// The argument after `position` (whatever it is), advancing `position` to it; throws
// std::runtime_error "missing value for <option>" when there is none.
std::string next_cli_value(int& position, int argc, const char* const* argv, std::string_view option);

// auto|always|never and their synonyms, in any case.
ColorMode parse_color_mode(const std::string& text);

// "all" (any case) or a comma-separated list of ordinals; empty means all devices. Errors
// name `source`, the option or variable the list came from.
std::vector<int32_t> parse_devices(const std::string& text, std::string_view source = "--devices");

// The password for GPU `index` of `count`: a d= field holding a comma-separated list gets
// the index-th item; a d= list whose length is not `count` is a usage error.
std::string password_for_device(const std::string& password, int32_t index, int32_t count);

// Every d= difficulty of the password, in order.
std::vector<double> password_difficulties(const std::string& password);

// The fixed usage text.
void print_usage(std::ostream& out);

}  // namespace kovra
