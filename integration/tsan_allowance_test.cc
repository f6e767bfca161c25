// Part of usage_query_test, with no test of its own: what the race checker is told about the
// libraries that are not built for it. It cannot see the synchronisation inside them: Qt
// (see runtime/ui/test_application.h, whose weak definition this one replaces for the whole
// program) with the GLib under its event loops and, under the middleware library, gRPC, Abseil,
// protobuf and OpenSSL. Interceptor calls made from inside them are ignored; our code stays
// checked.
#include "middleware/testdata/client_tsan_libraries.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n" LANZHOU_CLIENT_TSAN_LIBRARIES;
}
#endif
