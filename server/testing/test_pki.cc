#include "server/testing/test_pki.h"

#include "server/testing/temp_dir.h"

namespace lanzhou::testing {

KeyPair DemoServerCertificate() {
  return {BinaryDir() + "/pki/server.crt", BinaryDir() + "/pki/server.key"};
}

std::string DemoCaBundle() { return BinaryDir() + "/pki/ca.crt"; }

bool MakeUntrustedCertificate(const std::string& dir, KeyPair* out) {
  out->certificate = dir + "/untrusted.crt";
  out->key = dir + "/untrusted.key";
  return RunShell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
             "-days 2 -subj /CN=localhost -keyout " +
             out->key + " -out " + out->certificate +
             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null") == 0;
}

bool MakeWrongHostCertificate(const std::string& dir, KeyPair* out) {
  out->certificate = dir + "/wronghost.crt";
  out->key = dir + "/wronghost.key";
  const std::string csr = dir + "/wronghost.csr";
  const std::string ext = dir + "/wronghost.ext";
  if (!WriteFileText(ext,
                     "subjectAltName=DNS:elsewhere.invalid\nbasicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n")) {
    return false;
  }
  const std::string pki = BinaryDir() + "/pki";
  return RunShell(
             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
             "-subj /CN=elsewhere.invalid -keyout " +
             out->key + " -out " + csr + " 2>/dev/null") == 0 &&
         RunShell("openssl x509 -req -in " + csr + " -CA " + pki + "/ca.crt -CAkey " + pki +
                  "/ca.key -CAcreateserial -CAserial " + dir + "/ca.srl -days 2 -extfile " + ext +
                  " -out " + out->certificate + " 2>/dev/null") == 0;
}

}  // namespace lanzhou::testing
