#include "server/tls_key_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace lanzhou::server {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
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

// "/CN=Example Intermediate CA/O=Example"
std::string NameText(const X509_NAME* name) {
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

// How many lines of `text` begin as a PEM block's BEGIN or END line does.
int PemMarkerLines(const std::string& text) {
  std::istringstream in(text);
  int markers = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----BEGIN") || line.starts_with("-----END")) ++markers;
  }
  return markers;
}

// Every PEM block of the certificate file, each one whole certificate, in the file's order.
// False at the first block that is not (cut short, garbled, another kind of block), or when
// there is none; `error` names the block.
bool ReadChain(const std::string& text, const std::string& path,
               std::vector<std::unique_ptr<X509, X509Free>>* chain, std::string* error) {
  const std::unique_ptr<BIO, BioFree> bio = MemoryBio(text);
  for (int n = 1;; ++n) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &der, &size) == 1;
    const unsigned long why = read ? 0 : ERR_peek_last_error();
    ERR_clear_error();
    const std::unique_ptr<char, PemFree> name_held(name), header_held(header);
    const std::unique_ptr<unsigned char, PemFree> der_held(der);
    const std::string block = "the certificate file " + path + ": block " + std::to_string(n);
    if (!read) {
      // Only a clean end of the text ends a chain. The reader skips lines it cannot take for
      // a BEGIN line, and a mangled one would hide its block: every BEGIN and END line must
      // have been one of a block read.
      if (ERR_GET_LIB(why) == ERR_LIB_PEM && ERR_GET_REASON(why) == PEM_R_NO_START_LINE) {
        if (n > 1 && PemMarkerLines(text) == 2 * (n - 1)) return true;
        *error = n > 1 ? block + " is garbled (a BEGIN or END line without its pair)"
                       : "the certificate file " + path + " holds no PEM certificate";
      } else {
        *error = block + " is cut short or garbled";
      }
      return false;
    }
    if (std::strcmp(name, PEM_STRING_X509) != 0 && std::strcmp(name, PEM_STRING_X509_OLD) != 0) {
      *error = block + " is a " + name + ", not a CERTIFICATE";
      return false;
    }
    const unsigned char* at = der;
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &at, size));
    ERR_clear_error();
    if (!certificate || at != der + size) {
      *error = block + " is garbled (not one whole certificate)";
      return false;
    }
    chain->push_back(std::move(certificate));
  }
}

// Whether `issuer` issued and signed `certificate`.
bool Issued(X509* issuer, X509* certificate) {
  const bool ok = X509_check_issued(issuer, certificate) == X509_V_OK &&
                  X509_verify(certificate, X509_get0_pubkey(issuer)) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

bool LoadPemKeyPair(const std::string& certificate_path, const std::string& key_path,
                    PemKeyPair* out, std::string* error) {
  PemKeyPair pair;
  if (!ReadWhole(certificate_path, "certificate", &pair.certificate_chain, error) ||
      !ReadWhole(key_path, "private key", &pair.private_key, error)) {
    return false;
  }
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  if (!ReadChain(pair.certificate_chain, certificate_path, &chain, error)) return false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(MemoryBio(pair.private_key).get(), nullptr, &NoPassphrase, nullptr));
  ERR_clear_error();
  if (!key) {
    *error = "the private key file " + key_path + " holds no PEM private key without a passphrase";
    return false;
  }
  const auto matches = [&](X509* certificate) {
    const bool ok = X509_check_private_key(certificate, key.get()) == 1;
    ERR_clear_error();
    return ok;
  };
  if (!matches(chain[0].get())) {
    for (size_t i = 1; i < chain.size(); ++i) {
      if (!matches(chain[i].get())) continue;
      *error = "the certificate file " + certificate_path + ": the server's certificate (" +
               NameText(X509_get_subject_name(chain[i].get())) + ", the one of the key " +
               key_path + ") is certificate " + std::to_string(i + 1) +
               "; it must come first, followed by its issuers in order";
      return false;
    }
    *error = "the certificate " + certificate_path + " does not match the private key " + key_path;
    return false;
  }
  // Clients get the chain as it is: each certificate must be followed by its issuer, or a
  // client that knows only the root cannot link the server's certificate to it.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (Issued(chain[i].get(), chain[i - 1].get())) continue;
    *error = "the certificate file " + certificate_path + ": certificate " + std::to_string(i + 1) +
             " (" + NameText(X509_get_subject_name(chain[i].get())) +
             ") did not issue certificate " + std::to_string(i) + " (" +
             NameText(X509_get_subject_name(chain[i - 1].get())) + ", issued by " +
             NameText(X509_get_issuer_name(chain[i - 1].get())) +
             "); the chain goes from the server's certificate up, each followed by its issuer";
    return false;
  }
  tm expiry{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(chain[0].get()), &expiry) == 1) {
    pair.not_after = static_cast<std::int64_t>(timegm(&expiry));
  }
  *out = std::move(pair);
  return true;
}

}  // namespace lanzhou::server
