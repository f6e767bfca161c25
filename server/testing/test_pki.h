// Certificates for TLS tests, made with the openssl command: the build's demo CA
// (<build>/pki, made at configure time) and extra server certificates that a client must
// refuse.
#pragma once

#include <string>

namespace lanzhou::testing {

struct KeyPair {
  std::string certificate;  // PEM file
  std::string key;          // PEM file
};

// The demo deployment's server certificate (localhost, 127.0.0.1) and its CA.
KeyPair DemoServerCertificate();
std::string DemoCaBundle();

// A self-signed certificate for localhost and 127.0.0.1 that no CA vouches for.
bool MakeUntrustedCertificate(const std::string& dir, KeyPair* out);
// A certificate signed by the demo CA for another host name only ("elsewhere.invalid").
bool MakeWrongHostCertificate(const std::string& dir, KeyPair* out);
// Another certificate the demo CA vouches for, for localhost and 127.0.0.1, with a key of its
// own: a renewal of the demo server's. `name` keeps several apart in one folder.
bool MakeRenewedCertificate(const std::string& dir, const std::string& name, KeyPair* out);

// A server certificate for localhost and 127.0.0.1 issued by an intermediate CA that the
// demo CA vouches for: what a public CA issues. `server.certificate` holds the server's
// certificate alone; clients that trust the demo CA accept it followed by `intermediate`.
struct IntermediateIssued {
  KeyPair server;
  std::string intermediate;  // PEM file: the intermediate CA's certificate
  std::string root;          // PEM file: the demo CA's certificate
};
bool MakeIntermediateIssuedCertificate(const std::string& dir, const std::string& name,
                                       IntermediateIssued* out);

}  // namespace lanzhou::testing
