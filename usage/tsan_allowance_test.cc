// Part of usage_test, with no test of its own: what the race checker is told about the
// libraries that are not built for it. It cannot see the synchronisation inside them: Qt
// (see runtime/ui/test_application.h, whose weak definition this one replaces for the whole
// program) and, under the middleware library, gRPC, Abseil, protobuf and OpenSSL.
// Interceptor calls made from inside them are ignored; our code stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libgrpc.so*\n"
         "called_from_lib:libgrpc++.so*\n"
         "called_from_lib:libgpr.so*\n"
         "called_from_lib:libprotobuf.so*\n"
         "called_from_lib:libupb.so*\n"
         "called_from_lib:libssl.so*\n"
         "called_from_lib:libcrypto.so*\n"
         "called_from_lib:libabsl_base.so*\n"
         "called_from_lib:libabsl_synchronization.so*\n"
         "called_from_lib:libabsl_graphcycles_internal.so*\n"
         "called_from_lib:libabsl_spinlock_wait.so*\n"
         "called_from_lib:libabsl_malloc_internal.so*\n"
         "called_from_lib:libabsl_cord.so*\n"
         "called_from_lib:libabsl_cord_internal.so*\n"
         "called_from_lib:libabsl_cordz_info.so*\n"
         "called_from_lib:libabsl_cordz_handle.so*\n"
         "called_from_lib:libabsl_raw_hash_set.so*\n"
         "called_from_lib:libabsl_hashtablez_sampler.so*\n"
         "called_from_lib:libabsl_status.so*\n"
         "called_from_lib:libabsl_strings.so*\n"
         "called_from_lib:libabsl_time.so*\n";
}
#endif
