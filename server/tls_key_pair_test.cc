/*
 * Tests LoadPemKeyPair on one server key against certificate files built from a generated chain.
 * That chain is a server certificate, an intermediate CA and the demo root, plus damaged copies of
 * the intermediate. Each case writes its file, loads it, and checks one of two outcomes. Either it
 * is accepted with the file's text kept whole, or it is refused with an error containing the
 * expected part and never the key's PEM text.
 */
#include "server/tls_key_pair.h"

#include <gtest/gtest.h>

#include <string>

#include "server/testing/test_pki.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

using testing::ReadFileText;

// The first `n` lines of `text`.
std::string FirstLines(const std::string& text, int n) {
  size_t at = 0;
  // At i = 0 the search starts at 1, then just past each newline found. After n rounds, `at` is
  // the nth newline, or npos when the text has fewer lines.
  for (int i = 0; i < n && at != std::string::npos; ++i) at = text.find('\n', at + 1);
  // For n = 4 this keeps four lines with their newlines; a shorter text is returned whole.
  return text.substr(0, at == std::string::npos ? text.size() : at + 1);
}

// A chain file is taken whole or not at all: every block must be a whole certificate, the
// first the key's, each later one the issuer of the one before. A chain cut inside the
// intermediate used to be served, and every new client failed to find the issuer.
TEST(TlsKeyPairTest, EveryBlockOfTheChainIsReadAndMustLinkUpFromTheKeysCertificate) {
  ::lanzhou::testing::TempDir dir("lz-chain");
  ::lanzhou::testing::IntermediateIssued pki;
  ASSERT_TRUE(MakeIntermediateIssuedCertificate(dir.path(), "chain", &pki));
  ::lanzhou::testing::KeyPair unrelated;
  ASSERT_TRUE(MakeUntrustedCertificate(dir.path(), &unrelated));
  const std::string server = ReadFileText(pki.server.certificate);
  const std::string intermediate = ReadFileText(pki.intermediate);
  const std::string root = ReadFileText(pki.root);
  // The BEGIN line and three base64 lines, without the END line, so the block is cut short.
  const std::string cut = FirstLines(intermediate, 4);
  std::string bad_letter = intermediate;
  // This overwrites the 10th character of the second line with '*', which is not base64, so
  // decoding block 2 fails.
  bad_letter[bad_letter.find('\n') + 10] = '*';
  std::string mangled_begin = intermediate;
  // The line still starts with "-----BEGIN", so PemMarkerLines counts it, but the reader cannot
  // take it as a BEGIN line. Block 2 then reads as "no start line" while 4 markers ≠ 2 × 1, which
  // gives the "without its pair" error.
  mangled_begin.replace(0, mangled_begin.find('\n'), "-----BEGIN CERTIF");

  const std::string file = dir.File("served.crt");
  struct Case {
    const char* what;
    std::string chain;
    std::string refused;  // a part of the reason; empty: taken
  };
  const Case cases[] = {
      {"the server's certificate alone", server, ""},
      {"followed by its intermediate", server + intermediate, ""},
      {"followed by its intermediate and the root", server + intermediate + root, ""},
      {"the intermediate cut short", server + cut, file + ": block 2 is cut short or garbled"},
      {"a letter of the intermediate garbled", server + bad_letter,
       file + ": block 2 is cut short or garbled"},
      {"the intermediate's BEGIN line mangled", server + mangled_begin,
       file + ": block 2 is garbled (a BEGIN or END line without its pair)"},
      {"an unrelated certificate after the server's", server + ReadFileText(unrelated.certificate),
       file + ": certificate 2 (/CN=localhost) did not issue certificate 1 (/CN=localhost, issued "
              "by /CN=chain intermediate CA)"},
      {"the root without the intermediate", server + root,
       file + ": certificate 2 (/CN=Lanzhou Demo CA) did not issue certificate 1"},
      {"the intermediate first", intermediate + server,
       file + ": the server's certificate (/CN=localhost, the one of the key " + pki.server.key +
           ") is certificate 2; it must come first"},
      {"the key in the certificate file", server + intermediate + ReadFileText(pki.server.key),
       file + ": block 3 is a PRIVATE KEY, not a CERTIFICATE"},
      {"no certificate", "", file + " holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is rewritten for each case, so every error names `file`.
    ASSERT_TRUE(testing::WriteFileText(file, c.chain));
    PemKeyPair pair;
    std::string error;
    const bool taken = LoadPemKeyPair(file, pki.server.key, &pair, &error);
    if (c.refused.empty()) {
      EXPECT_TRUE(taken) << error;
      EXPECT_EQ(pair.certificate_chain, c.chain) << "the whole chain goes to the clients";
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
      // The key-in-file case mentions "PRIVATE KEY" but must not include the key's END line.
      EXPECT_EQ(error.find("PRIVATE KEY-----"), std::string::npos) << "never the key's text";
    }
  }
}

}  // namespace
}  // namespace lanzhou::server
