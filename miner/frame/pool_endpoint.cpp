#include "frame/pool_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "frame/cli.h"

namespace kovra {

namespace {

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32mConstant = 0x2bc830a3;
constexpr std::string_view kAddressPrefix = "vrx";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void usage_error(std::string_view option, std::string_view what) {
  std::string message(option);
  message.append(what);
  throw CliUsageError(message);
}

// The BIP-173 checksum function.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if (top >> i & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// An IPv6 address, with or without a zone ("%eth0").
bool is_ipv6_literal(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &address) == 1;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

int32_t parse_endpoint_port(std::string_view text, std::string_view option) {
  if (text.empty()) usage_error(option, " has an empty port");
  for (char c : text) {
    if (c < '0' || c > '9') usage_error(option, std::string(" has a non-numeric port: ").append(text));
  }
  // Leading zeros are allowed; any longer number is out of range without being converted.
  const size_t first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? std::string_view() : text.substr(first);
  int32_t value = 0;
  if (digits.size() <= 5) {
    for (char c : digits) value = value * 10 + (c - '0');
  }
  if (digits.size() > 5 || value < 1 || value > 65535) {
    usage_error(option, std::string(" port must be between 1 and 65535: ").append(text));
  }
  return value;
}

PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_explicit, bool default_tls,
                                 std::string_view option, bool tls_demanded) {
  std::string rest = trim_whitespace(text);
  bool tls = default_tls;
  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = rest.substr(0, scheme_end);
    if (scheme == "stratum+tls" || scheme == "tls") {
      tls = true;
    } else if (scheme == "stratum+tcp" || scheme == "tcp") {
      // Asked for TLS and for plain TCP at once: refuse rather than send the login in clear.
      if (tls_demanded) usage_error(option, " uses a plain TCP scheme (" + scheme + "://) together with --tls");
      tls = false;
    } else {
      throw CliUsageError("unsupported Stratum scheme '" + scheme +
                          "'; expected stratum+tcp://host:port or stratum+tls://host:port");
    }
    rest.erase(0, scheme_end + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) usage_error(option, " did not include a host");
  if (rest.find('/') != std::string::npos) usage_error(option, " must not include a URL path");

  std::string host;
  std::string port_text;
  bool has_port = false;  // a ':' after the host: its port text must then be a port
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) usage_error(option, " has an unterminated IPv6 bracket");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') usage_error(option, " has invalid IPv6 host syntax");
      port_text = rest.substr(close + 2);
      has_port = true;
    }
  } else {
    const size_t colon = rest.find(':');
    // Several ':' are an IPv6 address without brackets only when they read as one; otherwise
    // (host:80:90) the text after the host's ':' is a malformed port.
    if (colon != std::string::npos &&
        (rest.find(':', colon + 1) == std::string::npos || !is_ipv6_literal(rest))) {
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
      has_port = true;
    } else {
      host = rest;  // a bare name, or an IPv6 address without brackets
    }
  }
  if (host.empty()) usage_error(option, " did not include a host");

  PoolEndpoint endpoint{host, default_port, tls};
  // A ':' with nothing after it is an empty port, not the default one: the user meant to
  // name a port and did not.
  if (has_port && !port_explicit) endpoint.port = parse_endpoint_port(port_text, option);
  // The pool connection speaks IPv4 (a host name resolves to its IPv4 address); an IPv6
  // address could never be reached, so it is refused here instead of retried for ever.
  if (host.find(':') != std::string::npos)
    usage_error(option, " is an IPv6 address (" + host + "); use an IPv4 address or a host name");
  return endpoint;
}

std::optional<std::string> validate_wallet_address(std::string_view address) {
  // A worker name or a merge-mined second address may follow the first '.' or '+'.
  const std::string_view part = address.substr(0, address.find_first_of(".+"));
  if (part.empty()) return "address is empty";
  if (part.size() > 90) return "address is longer than 90 characters";
  bool lower = false;
  bool upper = false;
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return "address contains a non-printable character";
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return "bech32 address mixes uppercase and lowercase characters";

  std::string text(part);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t separator = text.rfind('1');
  if (separator == std::string::npos) return "bech32 separator '1' is missing";
  if (separator == 0) return "bech32 human-readable prefix is empty";
  if (text.size() - separator - 1 < 6) return "bech32 data/checksum is too short";
  const std::string_view prefix = std::string_view(text).substr(0, separator);
  if (prefix != kAddressPrefix) return "Vorex addresses must start with 'vrx'";

  std::vector<uint8_t> data;
  data.reserve(text.size() - separator - 1);
  for (size_t i = separator + 1; i < text.size(); ++i) {
    const size_t value = kBech32Charset.find(text[i]);
    if (value == std::string_view::npos) return "address contains a character outside the bech32 alphabet";
    data.push_back(static_cast<uint8_t>(value));
  }

  // The prefix expansion of BIP-173, then the data values with their checksum.
  std::vector<uint8_t> checked;
  checked.reserve(prefix.size() * 2 + 1 + data.size());
  for (char c : prefix) checked.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  checked.push_back(0);
  for (char c : prefix) checked.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  checked.insert(checked.end(), data.begin(), data.end());
  if (bech32_polymod(checked) != kBech32mConstant) return "bech32m checksum is invalid";

  data.resize(data.size() - 6);
  if (data.empty()) return "witness data is empty";
  if (data[0] != 1) return "Vorex address must be witness version 1";

  // 5-bit groups to bytes, most significant bit first, without padding.
  size_t program_bytes = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 1; i < data.size(); ++i) {
    acc = (acc << 5 | data[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      ++program_bytes;
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return "witness program has invalid padding";
  if (program_bytes != 32) return "Vorex witness program must be 32 bytes";
  return std::nullopt;
}

std::string derive_pool_login(const std::string& address, const std::string& worker) {
  if (address.empty()) return {};
  if (worker.empty()) return address;
  if (worker.front() == '.') return address + worker;
  return address + "." + worker;
}

}  // namespace kovra
