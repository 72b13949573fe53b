/*
 * Makes throwaway certificates with OpenSSL and leaves them as PEM files in a temporary folder.
 * Each certificate is built in memory with its own P-256 key, signed by a given issuer or by
 * itself, written out and then freed, so callers work with file paths alone. The set is built on
 * the first request and shared for the rest of the process; the folder is removed at exit. Failed
 * steps that are checked throw std::runtime_error.
 */
#include "pool/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace kovra::testing {

namespace {

// Plain pointers with no destructor: whoever holds an Issued must free both, as make_all does at
// its end.
struct Issued {
  EVP_PKEY* key;
  X509* cert;
};

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// Builds the extension from its text form. The context gives OpenSSL both certificates, which
// "hash" needs: it is computed from the subject's public key, so the key must be set before this
// is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed.
Issued issue(const char* common_name, const char* san, bool is_ca, const Issued* issuer, long serial) {
  Issued out{make_key(), X509_new()};
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before the
  // issuer name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (san) add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()))
    throw std::runtime_error("certificate signing failed");
  return out;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) throw std::runtime_error("cannot write " + path);
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  // With no cipher and no password callback the key is written unencrypted, so loading it asks for
  // no password.
  if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr))
    throw std::runtime_error("cannot write " + path);
  std::fclose(f);
}

TestCertificates make_all() {
  TestCertificates c;
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/kovra-pool-certs-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  c.dir = tmpl;
  // The exit handler is a plain function pointer and cannot capture, hence the static. It is
  // constructed before the handler is registered, so it is destroyed after the handler has run.
  static std::string made_dir;
  made_dir = c.dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made_dir, ignored);
  });
  const char* san = "DNS:localhost,IP:127.0.0.1";
  const Issued ca = issue("kovra test CA", nullptr, true, nullptr, 1);
  const Issued server = issue("localhost", san, false, &ca, 2);
  const Issued other_ca = issue("kovra other CA", nullptr, true, nullptr, 3);
  // Same names as the real server certificate but no CA behind it, so a client can refuse it only
  // for its chain. The next one is the reverse: a good chain with the wrong name.
  const Issued rogue = issue("localhost", san, false, nullptr, 4);
  const Issued wrong = issue("wrong.example", "DNS:wrong.example", false, &ca, 5);
  c.ca_file = c.dir + "/ca.pem";
  c.server_cert = c.dir + "/server.pem";
  c.server_key = c.dir + "/server.key";
  c.other_ca_file = c.dir + "/other-ca.pem";
  c.rogue_cert = c.dir + "/rogue.pem";
  c.rogue_key = c.dir + "/rogue.key";
  c.wrong_name_cert = c.dir + "/wrong.pem";
  c.wrong_name_key = c.dir + "/wrong.key";
  write_cert(c.ca_file, ca.cert);
  write_cert(c.server_cert, server.cert);
  write_key(c.server_key, server.key);
  write_cert(c.other_ca_file, other_ca.cert);
  write_cert(c.rogue_cert, rogue.cert);
  write_key(c.rogue_key, rogue.key);
  write_cert(c.wrong_name_cert, wrong.cert);
  write_key(c.wrong_name_key, wrong.key);
  for (const Issued* i : {&ca, &server, &other_ca, &rogue, &wrong}) {
    X509_free(i->cert);
    EVP_PKEY_free(i->key);
  }
  return c;
}

}  // namespace

const TestCertificates& test_certificates() {
  // Initialization of a local static is thread-safe. If make_all throws, the next call tries
  // again.
  static const TestCertificates certs = make_all();
  return certs;
}

}  // namespace kovra::testing
