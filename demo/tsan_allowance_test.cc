// Part of deployment_test, with no test of its own: what the race checker is told about the
// libraries that are not built for it, Qt and the ones under the middleware client library
// (see runtime/ui/test_application.h, whose weak definition this one replaces).
#include "demo/testing/local_deployment.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return lanzhou::testing::kUninstrumentedLibraries;
}
#endif
