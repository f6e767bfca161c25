// A stand-in for the middleware client library that only tests load: every export accepts
// its call in any state and answers as a library that reaches no server would. Built with
// FAKE_CLIENT_WITHOUT_FSXX it lacks the export fsxx. Built with FAKE_CLIENT_RECORDING it
// appends one line per call to the file that the environment variable LZ_FAKE_CLIENT_RECORD
// names: the export's name, for fsxx followed by its arguments ("fsxx <message in hex>
// <size> <kind> <topic> <timeout>").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/client/client.h"

namespace {

void Record([[maybe_unused]] const std::string& line) {
#ifdef FAKE_CLIENT_RECORDING
  const char* path = std::getenv("LZ_FAKE_CLIENT_RECORD");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
#endif
}

}  // namespace

extern "C" {

CLIENT_EXPORT int32_t cshzjj(const char16_t*, int32_t, int32_t, const char16_t*, int32_t,
                             const char16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t) {
  Record("cshzjj");
  return 0;
}

CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER,
                            CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER) {
  Record("gjzjj");
  return 1;
}

CLIENT_EXPORT int32_t ljsjk(const char16_t*, int32_t) {
  Record("ljsjk");
  return 0;
}

CLIENT_EXPORT int32_t qlj(const char16_t*, int32_t, CLIENT_TEXT_OUT*) {
  Record("qlj");
  return 0;
}

CLIENT_EXPORT int32_t zxsql(const char16_t*, const char16_t*, int32_t, int32_t, int32_t,
                            CLIENT_BYTES_OUT*, int32_t, int32_t, int32_t, const uint8_t*, int32_t,
                            const char16_t*, const char16_t*, const char16_t*, CLIENT_TEXT_OUT*,
                            int32_t*, CLIENT_TEXT_OUT*) {
  Record("zxsql");
  return 0;
}

CLIENT_EXPORT int32_t sflj(const char16_t*, int32_t, int32_t, int32_t, int32_t) {
  Record("sflj");
  return 0;
}

#ifndef FAKE_CLIENT_WITHOUT_FSXX
CLIENT_EXPORT int32_t fsxx(const uint8_t* message, int32_t size, int32_t kind,
                           const char16_t* topic, int32_t timeout_ms, CLIENT_BYTES_OUT*,
                           CLIENT_TEXT_OUT*) {
  std::string line = "fsxx ";
  for (int32_t i = 0; message != nullptr && i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", message[i]);
    line += hex;
  }
  line += " " + std::to_string(size) + " " + std::to_string(kind) + " ";
  for (const char16_t* c = topic; c != nullptr && *c != 0; ++c) line += static_cast<char>(*c);
  line += " " + std::to_string(timeout_ms);
  Record(line);
  return 0;
}
#endif

CLIENT_EXPORT void gbzjj(void) { Record("gbzjj"); }
CLIENT_EXPORT void qxgjzjj(void) { Record("qxgjzjj"); }
CLIENT_EXPORT void qxgjwjcs(void) { Record("qxgjwjcs"); }

}  // extern "C"
