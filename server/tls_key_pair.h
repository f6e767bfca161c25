// The server's certificate chain and private key, read from their PEM files and checked to
// belong together before gRPC is given them, so that a wrong pair is reported as that.
#pragma once

#include <cstdint>
#include <string>

namespace lanzhou::server {

struct PemKeyPair {
  std::string certificate_chain;
  std::string private_key;
  std::int64_t not_after = 0;  // when the server's certificate expires, since the Unix epoch
};

// Reads both files; true when every PEM block of the first file is a whole certificate, the
// first one the server's (the key of the second file is its key) and each later one the
// issuer of the one before. Otherwise false and `error` says which (it never holds the
// key's text): a block cut short or garbled, certificates out of order or not linked.
bool LoadPemKeyPair(const std::string& certificate_path, const std::string& key_path,
                    PemKeyPair* out, std::string* error);

}  // namespace lanzhou::server
