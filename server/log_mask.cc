/*
 * MaskCode tags a code with HMAC-SHA256 under a key drawn once per process and keeps only the
 * first four bytes, as hex. LogSafe escapes text for a single log line and cuts it.
 */
#include "server/log_mask.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>

namespace lanzhou::server {
namespace {

const unsigned char* RunKey() {
  // The key is made on first use and kept for the life of the process.
  static const auto* key = [] {
    auto* k = new unsigned char[32];
    if (RAND_bytes(k, 32) != 1) {
      for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return k;
  }();
  return key;
}

}  // namespace

std::string MaskCode(std::string_view code) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), RunKey(), 32, reinterpret_cast<const unsigned char*>(code.data()), code.size(),
       mac, &len);
  std::string out;
  const char first = code.empty() ? '\0' : code[0];
  if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'z') ||
      (first >= 'A' && first <= 'Z')) {
    out.push_back(first);
  }
  out += "***#";
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3]);
  out += hex;
  return out;
}

std::string LogSafe(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cut waits for a byte that starts a character, one not of the form 10xxxxxx, so a
    // multibyte character is never split. The output may therefore pass limit by the last
    // character or escape written.
    if (out.size() >= limit && (c & 0xC0) != 0x80) {
      out += "…";
      break;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace lanzhou::server
