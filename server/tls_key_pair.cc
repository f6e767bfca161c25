#include "server/tls_key_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace lanzhou::server {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool ReadWhole(const std::string& path, const char* what, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key is refused rather than asked for on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

bool LoadPemKeyPair(const std::string& certificate_path, const std::string& key_path,
                    PemKeyPair* out, std::string* error) {
  PemKeyPair pair;
  if (!ReadWhole(certificate_path, "certificate", &pair.certificate_chain, error) ||
      !ReadWhole(key_path, "private key", &pair.private_key, error)) {
    return false;
  }
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(MemoryBio(pair.certificate_chain).get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(MemoryBio(pair.private_key).get(), nullptr, &NoPassphrase, nullptr));
  ERR_clear_error();
  if (!certificate) {
    *error = "the certificate file " + certificate_path + " holds no PEM certificate";
    return false;
  }
  if (!key) {
    *error = "the private key file " + key_path + " holds no PEM private key without a passphrase";
    return false;
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    *error = "the certificate " + certificate_path + " does not match the private key " + key_path;
    return false;
  }
  *out = std::move(pair);
  return true;
}

}  // namespace lanzhou::server
