// The server's certificate chain and private key, read from their PEM files and checked to
// belong together before gRPC is given them, so that a wrong pair is reported as that.
#pragma once

#include <string>

namespace lanzhou::server {

struct PemKeyPair {
  std::string certificate_chain;
  std::string private_key;
};

// Reads both files; true when the first file holds a certificate (the chain's first one is
// the server's), the second a private key, and the key is the certificate's. Otherwise
// false and `error` says which (it never holds the key's text).
bool LoadPemKeyPair(const std::string& certificate_path, const std::string& key_path,
                    PemKeyPair* out, std::string* error);

}  // namespace lanzhou::server
