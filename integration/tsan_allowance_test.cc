// Part of usage_query_test, with no test of its own: what the race checker is told about the
// libraries that are not built for it (runtime/tsan_suppressions.h): Qt (this definition
// replaces the weak one of runtime/ui/test_application.h for the whole program) with the
// GLib under its event loops, and the libraries under the middleware library.
#include "runtime/tsan_suppressions.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return LANZHOU_TSAN_QT LANZHOU_TSAN_GLIB LANZHOU_TSAN_CLIENT_LIBRARIES;
}
#endif
