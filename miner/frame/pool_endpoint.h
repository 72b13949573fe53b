#pragma once

// Pool texts to endpoints, port texts, the wallet address check and the pool login.
// Every failure is a CliUsageError with the complete user-facing message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/config.h"

namespace kovra {

// The text without leading and trailing space, tab, newline, vertical tab, form feed, CR.
std::string trim_whitespace(std::string_view text);

// A pool text (host, host:port, stratum+tcp:// or stratum+tls:// URL) as an endpoint; an IPv6
// address ([v6]:port) is refused, the connection speaks IPv4. The port in the text is used
// unless `port_explicit`; `option` prefixes errors. A plain-TCP scheme overrides `default_tls`, but is a usage error when TLS was asked for
// (`tls_demanded`: --tls or its environment variable, a CA file, or --tls-insecure).
PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_explicit, bool default_tls,
                                 std::string_view option, bool tls_demanded = false);

// A port of decimal digits only, in 1..65535.
int32_t parse_endpoint_port(std::string_view text, std::string_view option);

// Checks the chain address: the part before the first '.' or '+' must be a bech32m
// witness version 1 address with prefix "vrx" and a 32-byte program. Returns the reason of
// the first failing rule, or nothing when the address is valid.
std::optional<std::string> validate_wallet_address(std::string_view address);

// The pool user name: the address, then the worker (joined by '.' unless it starts with one).
std::string derive_pool_login(const std::string& address, const std::string& worker);

}  // namespace kovra
