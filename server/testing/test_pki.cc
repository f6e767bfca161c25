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
  out->certificate = dir + "/untrusted.crt";
  out->key = dir + "/untrusted.key";
  return RunShell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
             "-days 2 -subj /CN=localhost -keyout " +
             out->key + " -out " + out->certificate +
             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null") == 0;
}

namespace {

// A key and a certificate for `san`, signed by the demo CA, as DIR/NAME.crt and DIR/NAME.key.
bool MakeCaSigned(const std::string& dir, const std::string& name, const std::string& cn,
                  const std::string& san, KeyPair* out) {
  out->certificate = dir + "/" + name + ".crt";
  out->key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  if (!WriteFileText(ext, "subjectAltName=" + san +
                              "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
    return false;
  }
  const std::string pki = BinaryDir() + "/pki";
  return RunShell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn +
                  " -keyout " + out->key + " -out " + csr + " 2>/dev/null") == 0 &&
         RunShell("openssl x509 -req -in " + csr + " -CA " + pki + "/ca.crt -CAkey " + pki +
                  "/ca.key -CAcreateserial -CAserial " + dir + "/ca.srl -days 2 -extfile " + ext +
                  " -out " + out->certificate + " 2>/dev/null") == 0;
}

}  // namespace

bool MakeWrongHostCertificate(const std::string& dir, KeyPair* out) {
  return MakeCaSigned(dir, "wronghost", "elsewhere.invalid", "DNS:elsewhere.invalid", out);
}

bool MakeRenewedCertificate(const std::string& dir, const std::string& name, KeyPair* out) {
  return MakeCaSigned(dir, name, "localhost", "DNS:localhost,IP:127.0.0.1", out);
}

}  // namespace lanzhou::testing
