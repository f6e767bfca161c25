/*
 * Makes certificates for TLS tests by running the openssl command through RunShell. Fixed paths
 * point at the demo CA and server certificate under BinaryDir()/pki. The generated certificates
 * are written into the caller's folder. MakeSigned is the shared step: it writes an extension
 * file, makes a key and a signing request, then signs the request with a given issuer. The same
 * step makes both server certificates and the intermediate CA, which then signs a server
 * certificate in turn. Each maker returns false when an openssl command exits non-zero.
 */
#include "server/testing/test_pki.h"

#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"

namespace lanzhou::testing {

KeyPair DemoServerCertificate() {
  return {BinaryDir() + "/pki/server.crt", BinaryDir() + "/pki/server.key"};
}

std::string DemoCaBundle() { return BinaryDir() + "/pki/ca.crt"; }

bool MakeUntrustedCertificate(const std::string& dir, KeyPair* out) {
  // The paths are set before openssl runs, so `out` holds them even when this returns false.
  out->certificate = dir + "/untrusted.crt";
  out->key = dir + "/untrusted.key";
  // One command makes an unencrypted key (-nodes) and a self-signed certificate; openssl's
  // messages are discarded.
  return RunShell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
             "-days 2 -subj /CN=localhost -keyout " +
             out->key + " -out " + out->certificate +
             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null") == 0;
}

namespace {

// A key and a certificate for `cn` with the extensions `ext` (one a line), signed by the
// issuer `ca` (its certificate and key), as DIR/NAME.crt and DIR/NAME.key.
bool MakeSigned(const std::string& dir, const std::string& name, const std::string& cn,
                const std::string& ext, const KeyPair& ca, KeyPair* out) {
  out->certificate = dir + "/" + name + ".crt";
  out->key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext_file = dir + "/" + name + ".ext";
  // The extension file is handed to -extfile below.
  if (!WriteFileText(ext_file, ext)) return false;
  // The CN is single-quoted so that names with spaces, such as "chain intermediate CA", reach
  // openssl as one argument. Thanks to &&, the signing step runs only when the key and request
  // were made. -CAcreateserial makes DIR/ca.srl if missing, and later signings in the same folder
  // take their serial numbers from it.
  return RunShell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" +
                  cn + "' -keyout " + out->key + " -out " + csr + " 2>/dev/null") == 0 &&
         RunShell("openssl x509 -req -in " + csr + " -CA " + ca.certificate + " -CAkey " + ca.key +
                  " -CAcreateserial -CAserial " + dir + "/ca.srl -days 2 -extfile " + ext_file +
                  " -out " + out->certificate + " 2>/dev/null") == 0;
}

std::string ServerExtensions(const std::string& san) {
  // A server certificate: not a CA, usable for server authentication, valid for the names in
  // `san`.
  return "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
}

// A key and a certificate for `san`, signed by the demo CA, as DIR/NAME.crt and DIR/NAME.key.
bool MakeCaSigned(const std::string& dir, const std::string& name, const std::string& cn,
                  const std::string& san, KeyPair* out) {
  const std::string pki = BinaryDir() + "/pki";
  return MakeSigned(dir, name, cn, ServerExtensions(san), {pki + "/ca.crt", pki + "/ca.key"}, out);
}

}  // namespace

bool MakeWrongHostCertificate(const std::string& dir, KeyPair* out) {
  return MakeCaSigned(dir, "wronghost", "elsewhere.invalid", "DNS:elsewhere.invalid", out);
}

bool MakeRenewedCertificate(const std::string& dir, const std::string& name, KeyPair* out) {
  return MakeCaSigned(dir, name, "localhost", "DNS:localhost,IP:127.0.0.1", out);
}

bool MakeIntermediateIssuedCertificate(const std::string& dir, const std::string& name,
                                       IntermediateIssued* out) {
  const std::string pki = BinaryDir() + "/pki";
  KeyPair intermediate;
  // CA:TRUE with keyCertSign lets this certificate sign others. pathlen:0 limits it to issuing
  // end-entity certificates, not further CAs.
  if (!MakeSigned(dir, name + "-intermediate", name + " intermediate CA",
                  "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                  "keyUsage=critical,keyCertSign,cRLSign\n",
                  {pki + "/ca.crt", pki + "/ca.key"}, &intermediate)) {
    return false;
  }
  // Only filled once the intermediate exists. The root is the demo CA's own file, used where it
  // lies.
  out->intermediate = intermediate.certificate;
  out->root = pki + "/ca.crt";
  // The intermediate's KeyPair is the issuer here, so the server certificate links to the root
  // only through it.
  return MakeSigned(dir, name, "localhost", ServerExtensions("DNS:localhost,IP:127.0.0.1"),
                    intermediate, &out->server);
}

}  // namespace lanzhou::testing
