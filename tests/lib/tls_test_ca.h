// Throw-away certificate authority for TLS tests and benchmarks, made with OpenSSL's API.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace tlstest {

inline EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn (with optional subjectAltName), signed by issuer (self when null).
inline X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                bool ca) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  add_ext(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add_ext(cert, signer, NID_subject_alt_name, san);
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

struct Leaf {
  const char* file;  // base name of the .crt and .key files
  const char* cn;
  const char* san;   // subjectAltName value, or null
};

// Writes dir/ca.pem and, for each leaf, dir/<file>.crt and dir/<file>.key signed by a
// new CA.
inline void write_test_pki(const std::string& dir, std::initializer_list<Leaf> leaves) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert("Test CA", ca_key, nullptr, nullptr, nullptr, true);
  write_pem(dir + "/ca.pem", ca, nullptr);
  for (const auto& l : leaves) {
    EVP_PKEY* k = new_key();
    X509* c = make_cert(l.cn, k, ca, ca_key, l.san, false);
    write_pem(dir + "/" + l.file + ".crt", c, nullptr);
    write_pem(dir + "/" + l.file + ".key", nullptr, k);
    X509_free(c);
    EVP_PKEY_free(k);
  }
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

}  // namespace tlstest
