// Certificates made by the tests themselves: a CA, a server certificate it signs for
// localhost and 127.0.0.1, and a second, untrusted CA with its own server certificate.
#pragma once

#include <string>

namespace kovra::testing {

struct TestCertificates {
  std::string dir;
  std::string ca_file;          // trusted CA (PEM)
  std::string server_cert;      // signed by the CA; SAN DNS:localhost, IP:127.0.0.1
  std::string server_key;
  std::string other_ca_file;    // a CA that signed nothing the client is shown
  std::string rogue_cert;       // self-signed, SAN DNS:localhost, IP:127.0.0.1
  std::string rogue_key;
  std::string wrong_name_cert;  // signed by the CA for wrong.example only
  std::string wrong_name_key;
};

// Made once per process in a fresh temporary folder.
const TestCertificates& test_certificates();

}  // namespace kovra::testing
