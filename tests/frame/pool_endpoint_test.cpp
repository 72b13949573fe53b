/*
 * Feeds tables of texts to the functions that read a pool address, a port and a wallet address,
 * and compares the results or the exact error messages. Endpoint and port errors arrive as
 * CliUsageError, which a helper turns into text, while the wallet check returns an optional reason
 * and does not signal a bad address by throwing. Messages name the command-line option they were
 * given, so the tests pass it along and expect it back. The last test joins a wallet address and a
 * worker name into the login.
 */
#include "frame/pool_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frame/cli.h"

namespace kovra {
namespace {

// A valid address: the 32-byte program of a BIP-350 witness version 1 vector, re-encoded
// with the chain's prefix.
constexpr const char* kValidAddress = "vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a";

// Returns the message of a CliUsageError, or a marker that equals no expected message when body
// returns normally. Other exception types are not caught, so a bad number that escaped as, say,
// std::out_of_range would fail the test instead of passing for a usage error.
std::string usage_error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const CliUsageError& e) {
    return e.what();
  }
  return "(no usage error)";
}

TEST(TrimWhitespace, RemovesTheSixSpaceCharactersAtBothEnds) {
  // Space, tab, newline, vertical tab, form feed and carriage return go from both ends. Whitespace
  // between other characters stays, and a text made of nothing else becomes empty.
  EXPECT_EQ(trim_whitespace(" \t\n\v\f\rpool.example \t\n\v\f\r"), "pool.example");
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
}

TEST(PoolEndpoint, ParsesHostsPortsSchemesAndBrackets) {
  const struct {
    const char* text;
    // True when the port passed as an argument was chosen explicitly. A port in the text is then
    // cut off unread: "pool.example:3334" gives 3333 with this set and 3334 without it, and even
    // "pool.example:abc" is accepted.
    bool port_explicit;
    bool default_tls;
    const char* host;
    int32_t port;
    bool tls;
  } cases[] = {
      {"pool.example", false, false, "pool.example", 3333, false},
      {"pool.example", false, true, "pool.example", 3333, true},
      {"  pool.example  ", false, false, "pool.example", 3333, false},
      {"pool.example:3334", false, false, "pool.example", 3334, false},
      {"pool.example:3334", true, false, "pool.example", 3333, false},  // an explicit port wins
      {"pool.example:abc", true, false, "pool.example", 3333, false},   // and the text's port is not read
      {"pool.example:", true, false, "pool.example", 3333, false},     // nor checked
      {"pool.example:80:90", true, false, "pool.example", 3333, false},
      {"pool.example:00080", false, false, "pool.example", 80, false},
      {"stratum+tls://pool.example:3334/", false, false, "pool.example", 3334, true},
      {"stratum+tls://pool.example:3334///", false, false, "pool.example", 3334, true},
      {"tls://pool.example", false, false, "pool.example", 3333, true},
      {"stratum+tcp://pool.example", false, true, "pool.example", 3333, false},  // overrides a default
      {"tcp://pool.example", false, true, "pool.example", 3333, false},
      {"10.0.0.1:4444", false, false, "10.0.0.1", 4444, false},
  };
  for (const auto& tc : cases) {
    // 3333 is the port argument in each row, so a result of 3333 means that the text named no port
    // or that the explicit one won.
    const PoolEndpoint e = parse_pool_endpoint(tc.text, 3333, tc.port_explicit, tc.default_tls, "--pool");
    EXPECT_EQ(e.host, tc.host) << tc.text;
    EXPECT_EQ(e.port, tc.port) << tc.text;
    EXPECT_EQ(e.tls, tc.tls) << tc.text;
  }
}

TEST(PoolEndpoint, RefusesBadTextsWithExactMessages) {
  const struct {
    const char* text;
    // The option the text came from. It opens most of these messages so that the user can tell
    // --pool from --failover-pools; the message about an unknown scheme quotes the scheme instead.
    const char* option;
    const char* error;
  } cases[] = {
      {"Stratum+tcp://h", "--pool",
       "unsupported Stratum scheme 'Stratum+tcp'; expected stratum+tcp://host:port or stratum+tls://host:port"},
      {"://h", "--pool", "unsupported Stratum scheme ''; expected stratum+tcp://host:port or stratum+tls://host:port"},
      {"http://h", "--failover-pools",
       "unsupported Stratum scheme 'http'; expected stratum+tcp://host:port or stratum+tls://host:port"},
      {"stratum+tcp://h/path", "--pool", "--pool must not include a URL path"},
      {"h/x/", "--failover-pools", "--failover-pools must not include a URL path"},
      {"[::1]x", "--pool", "--pool has invalid IPv6 host syntax"},
      {"[::1", "--pool", "--pool has an unterminated IPv6 bracket"},
      {":3334", "--pool", "--pool did not include a host"},
      {"/", "--pool", "--pool did not include a host"},
      {" \t ", "--pool", "--pool did not include a host"},
      {"stratum+tls://", "--pool", "--pool did not include a host"},
      {"[]:80", "--pool", "--pool did not include a host"},
      {"h:0", "--pool", "--pool port must be between 1 and 65535: 0"},
      {"h:65536", "--pool", "--pool port must be between 1 and 65535: 65536"},
      {"h:18446744073709551617", "--pool", "--pool port must be between 1 and 65535: 18446744073709551617"},
      {"h:+80", "--pool", "--pool has a non-numeric port: +80"},
      // A ':' names a port: nothing after it is an empty port, not the default one.
      {"h:", "--pool", "--pool has an empty port"},
      {"stratum+tls://h:", "--pool", "--pool has an empty port"},
      {"stratum+tcp://h:/", "--failover-pools", "--failover-pools has an empty port"},
      {"[::1]:", "--pool", "--pool has an empty port"},
      // Several ':' that are no IPv6 address: a malformed port, not an IPv6 host.
      {"h:80:90", "--pool", "--pool has a non-numeric port: 80:90"},
      {"stratum+tls://10.0.0.1:443:", "--pool", "--pool has a non-numeric port: 443:"},
      {"h::80", "--pool", "--pool has a non-numeric port: :80"},
      {"h:8 0", "--failover-pools", "--failover-pools has a non-numeric port: 8 0"},
      {"[::1]:-1", "--pool", "--pool has a non-numeric port: -1"},
      // The connection speaks IPv4: an IPv6 address is refused at once, not retried for ever.
      {"[::1]:3334", "--pool", "--pool is an IPv6 address (::1); use an IPv4 address or a host name"},
      {"[::1]", "--pool", "--pool is an IPv6 address (::1); use an IPv4 address or a host name"},
      {"::1", "--failover-pools", "--failover-pools is an IPv6 address (::1); use an IPv4 address or a host name"},
      {"fe80::1%eth0", "--pool", "--pool is an IPv6 address (fe80::1%eth0); use an IPv4 address or a host name"},
      {"1:2:3:4:5:6:7:8", "--pool", "--pool is an IPv6 address (1:2:3:4:5:6:7:8); use an IPv4 address or a host name"},
      {"stratum+tls://[2001:db8::7]:443", "--pool",
       "--pool is an IPv6 address (2001:db8::7); use an IPv4 address or a host name"},
  };
  for (const auto& tc : cases) {
    // The port is not explicit here, so the text's own port is read and checked. Trailing slashes
    // are ignored before the path check: "/" lacks a host, while "h/x/" still has a path. In
    // "h:80:90" the port is all that follows the first colon, hence "80:90" in the message.
    // 18446744073709551617 is 2^64 + 1 and would turn into port 1 if the number wrapped, so it
    // must be refused as out of range. Scheme names are case-sensitive.
    EXPECT_EQ(usage_error_of([&] { parse_pool_endpoint(tc.text, 3333, false, false, tc.option); }), tc.error)
        << tc.text;
  }
  // A plain-TCP scheme together with --tls is a contradiction, not a silent downgrade.
  for (const char* text : {"stratum+tcp://pool.example", "tcp://pool.example"}) {
    // Cuts the scheme out of the text, "stratum+tcp" or "tcp", because the message repeats it as
    // it was written.
    const std::string scheme = std::string(text).substr(0, std::string(text).find("://"));
    // The last argument marks TLS as demanded by the user, not just a default. Without it the same
    // scheme and a true default_tls are accepted as plain TCP, as the first endpoint test shows.
    EXPECT_EQ(usage_error_of([&] { parse_pool_endpoint(text, 3333, false, true, "--pool", true); }),
              "--pool uses a plain TCP scheme (" + scheme + "://) together with --tls")
        << text;
  }
}

TEST(EndpointPort, AcceptsOnlyDigitsInRange) {
  EXPECT_EQ(parse_endpoint_port("1", "--stratum-port"), 1);
  EXPECT_EQ(parse_endpoint_port("65535", "--stratum-port"), 65535);
  // Leading zeros are no error, however many there are: the value counts, not the number of
  // digits.
  EXPECT_EQ(parse_endpoint_port("0000000000000443", "--stratum-port"), 443);
  EXPECT_EQ(usage_error_of([] { parse_endpoint_port("", "--stratum-port"); }), "--stratum-port has an empty port");
  // The text is not trimmed here, so the blank makes it non-numeric. The message has two blanks in
  // a row, its own and the one from the input.
  EXPECT_EQ(usage_error_of([] { parse_endpoint_port(" 80", "--stratum-port"); }),
            "--stratum-port has a non-numeric port:  80");
  // Digits alone pass the numeric check, so zero is refused for its range, and the message shows
  // the text as typed, not the value 0.
  EXPECT_EQ(usage_error_of([] { parse_endpoint_port("000", "--stratum-port"); }),
            "--stratum-port port must be between 1 and 65535: 000");
  // Twenty nines do not fit into 64 bits. The overflow still has to end in the range message, not
  // in a wrapped value or another kind of exception.
  EXPECT_EQ(usage_error_of([] { parse_endpoint_port("99999999999999999999", "--stratum-port"); }),
            "--stratum-port port must be between 1 and 65535: 99999999999999999999");
}

// The BIP-350 bech32m vectors. Rules that do not depend on the prefix are checked on the
// vectors as published; the others on the same data re-encoded with the "vrx" prefix.
TEST(WalletAddress, Bip350VectorsAndFailureReasons) {
  // A hex escape takes in all hex digits that follow it, so "\x20" and "1xj0phk" are separate
  // literals; joined, the 1 would become part of the escape. The length rows are built to sit on
  // the limit: 5 + 79 + 6 characters make 90, which passes, and one more makes 91.
  const struct {
    std::string address;
    // The first rule that fails gives the reason, so the order of the checks matters. An address
    // that is too long and also has a foreign prefix is reported for its length, a mixed-case one
    // with a foreign prefix for its case, and a bad checksum comes before any complaint about the
    // witness version.
    const char* reason;  // nullptr: valid
  } cases[] = {
      // Valid witness version 1 programs of 32 bytes.
      {kValidAddress, nullptr},
      {"vrx1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvseshv7lz9", nullptr},
      {"VRX1P0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQTRT39A", nullptr},
      // Worker names and a second address after '.' or '+' are not inspected.
      {std::string(kValidAddress) + ".rig-01", nullptr},
      {std::string(kValidAddress) + "+qrb1anything at ALL", nullptr},
      {std::string(kValidAddress) + ".", nullptr},
      // Rule by rule.
      {"", "address is empty"},
      {".worker", "address is empty"},
      {"+qrb", "address is empty"},
      {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
       "address is longer than 90 characters"},
      {"vrx1p" + std::string(79, 'q') + "7jkk6xq", "address is longer than 90 characters"},
      // Exactly 90 characters (a checksummed 49-byte program) passes the length rule.
      {"vrx1p" + std::string(79, 'q') + "7jkk6x", "Vorex witness program must be 32 bytes"},
      {"\x20" "1xj0phk", "address contains a non-printable character"},
      {"\x7f" "1g6xzxy", "address contains a non-printable character"},
      {"\x80" "1vctc34", "address contains a non-printable character"},
      {"vrx1p\t0xlx", "address contains a non-printable character"},
      {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq",
       "bech32 address mixes uppercase and lowercase characters"},
      {"qyrz8wqd2c9m", "bech32 separator '1' is missing"},
      {"1qyrz8wqd2c9m", "bech32 human-readable prefix is empty"},
      {"16plkw9", "bech32 human-readable prefix is empty"},
      {"1p2gdwpf", "bech32 human-readable prefix is empty"},
      {"vrx1muywd", "bech32 data/checksum is too short"},
      {"in1muywd", "bech32 data/checksum is too short"},
      {"A1LQFN3A", "Vorex addresses must start with 'vrx'"},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", "Vorex addresses must start with 'vrx'"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", "Vorex addresses must start with 'vrx'"},
      {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", "Vorex addresses must start with 'vrx'"},
      {"vrx1b0jsk6g", "address contains a character outside the bech32 alphabet"},
      {"vrx1igcx5c0", "address contains a character outside the bech32 alphabet"},
      {"vrx1crxm3i", "address contains a character outside the bech32 alphabet"},
      {"vrx1s5cgom", "address contains a character outside the bech32 alphabet"},
      {"vrx1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4",
       "address contains a character outside the bech32 alphabet"},
      {"VRX1KC2KGW", "bech32m checksum is invalid"},  // checksum over the upper-case prefix
      {"VRX1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KY7GFZS", "bech32m checksum is invalid"},  // bech32, not bech32m
      {"vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq7lmaql", "bech32m checksum is invalid"},
      {"vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39c", "bech32m checksum is invalid"},
      {"vrx1j2v5ml", "witness data is empty"},
      {"vrx1qw508d6qejxtdg4y5r3zarvary0c5xw7k3zc98j", "Vorex address must be witness version 1"},
      {"vrx1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5gm5cr", "Vorex address must be witness version 1"},
      {"VRX1SW50QD3MNW8", "Vorex address must be witness version 1"},
      {"vrx1zw508d6qejxtdg4y5r3zarvaryv8l9u29", "Vorex address must be witness version 1"},
      {"VRX130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQHH3NS3", "Vorex address must be witness version 1"},
      {"vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07q6n859d", "witness program has invalid padding"},
      {"vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpk4lyc0", "witness program has invalid padding"},
      {"vrx1pw563jcp7", "Vorex witness program must be 32 bytes"},
      {"vrx1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kupups9",
       "Vorex witness program must be 32 bytes"},
      {"vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav25m87ek7",
       "Vorex witness program must be 32 bytes"},
  };
  for (const auto& tc : cases) {
    // An empty optional means the address is valid. A program of 32 bytes is 256 bits, which takes
    // 52 characters of 5 bits and leaves 4 bits of padding; padding that is longer or not zero is
    // refused.
    const std::optional<std::string> reason = validate_wallet_address(tc.address);
    if (tc.reason == nullptr) {
      EXPECT_FALSE(reason.has_value()) << tc.address << ": " << reason.value_or("");
    } else {
      // An address wrongly accepted has no reason, so "(valid)" stands in and the mismatch is
      // readable in the output.
      EXPECT_EQ(reason.value_or("(valid)"), tc.reason) << tc.address;
    }
  }
}

TEST(PoolLogin, JoinsAddressAndWorker) {
  const struct {
    const char* address;
    const char* worker;
    const char* login;
  } cases[] = {
      {"", "rig", ""},
      {"vrx1a", "", "vrx1a"},
      {"vrx1a.rig", "", "vrx1a.rig"},
      {"vrx1a+qrb1b", "", "vrx1a+qrb1b"},
      {"vrx1a", "rig", "vrx1a.rig"},
      {"vrx1a", ".rig", "vrx1a.rig"},
      {"vrx1a.rig", "two", "vrx1a.rig.two"},
  };
  // The two parts are joined by one dot, and a dot already leading the worker is not doubled:
  // "vrx1a" and ".rig" give "vrx1a.rig". An address that already carries a worker gets the new one
  // appended, not replaced. Without an address the login is empty even if a worker is given, and
  // an empty worker leaves the address as it is.
  for (const auto& tc : cases) EXPECT_EQ(derive_pool_login(tc.address, tc.worker), tc.login);
}

}  // namespace
}  // namespace kovra
