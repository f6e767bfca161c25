// A stand-in for the middleware client library that only tests load: every export accepts
// its call in any state and answers as a library that reaches no server would. Built with
// FAKE_CLIENT_WITHOUT_FSXX it lacks the export fsxx.
#include "platform/client/client.h"

extern "C" {

CLIENT_EXPORT int32_t cshzjj(const char16_t*, int32_t, int32_t, const char16_t*, int32_t,
                             const char16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t) {
  return 0;
}

CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER,
                            CLIENT_RECEIVER, CLIENT_RECEIVER, CLIENT_RECEIVER) {
  return 1;
}

CLIENT_EXPORT int32_t ljsjk(const char16_t*, int32_t) { return 0; }

CLIENT_EXPORT int32_t qlj(const char16_t*, int32_t, CLIENT_TEXT_OUT*) { return 0; }

CLIENT_EXPORT int32_t zxsql(const char16_t*, const char16_t*, int32_t, int32_t, int32_t,
                            CLIENT_BYTES_OUT*, int32_t, int32_t, int32_t, const uint8_t*, int32_t,
                            const char16_t*, const char16_t*, const char16_t*, CLIENT_TEXT_OUT*,
                            int32_t*, CLIENT_TEXT_OUT*) {
  return 0;
}

CLIENT_EXPORT int32_t sflj(const char16_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }

#ifndef FAKE_CLIENT_WITHOUT_FSXX
CLIENT_EXPORT int32_t fsxx(const uint8_t*, int32_t, int32_t, const char16_t*, int32_t,
                           CLIENT_BYTES_OUT*, CLIENT_TEXT_OUT*) {
  return 0;
}
#endif

CLIENT_EXPORT void gbzjj(void) {}
CLIENT_EXPORT void qxgjzjj(void) {}
CLIENT_EXPORT void qxgjwjcs(void) {}

}  // extern "C"
