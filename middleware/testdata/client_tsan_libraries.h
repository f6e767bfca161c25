// For test programs that load libCLIENT.so under ThreadSanitizer: the libraries under it
// that are not built for the race checker (gRPC, Abseil, protobuf, OpenSSL). The checker
// cannot see their synchronisation; suppression lines that ignore interceptor calls made
// from inside them keep our own code checked. Each name must match exactly one library.
#pragma once

#define LANZHOU_CLIENT_TSAN_LIBRARIES                  \
  "called_from_lib:libgrpc.so*\n"                      \
  "called_from_lib:libgrpc++.so*\n"                    \
  "called_from_lib:libgpr.so*\n"                       \
  "called_from_lib:libprotobuf.so*\n"                  \
  "called_from_lib:libupb.so*\n"                       \
  "called_from_lib:libssl.so*\n"                       \
  "called_from_lib:libcrypto.so*\n"                    \
  "called_from_lib:libabsl_base.so*\n"                 \
  "called_from_lib:libabsl_synchronization.so*\n"      \
  "called_from_lib:libabsl_graphcycles_internal.so*\n" \
  "called_from_lib:libabsl_spinlock_wait.so*\n"        \
  "called_from_lib:libabsl_malloc_internal.so*\n"      \
  "called_from_lib:libabsl_cord.so*\n"                 \
  "called_from_lib:libabsl_cord_internal.so*\n"        \
  "called_from_lib:libabsl_cordz_info.so*\n"           \
  "called_from_lib:libabsl_cordz_handle.so*\n"         \
  "called_from_lib:libabsl_raw_hash_set.so*\n"         \
  "called_from_lib:libabsl_hashtablez_sampler.so*\n"   \
  "called_from_lib:libabsl_status.so*\n"               \
  "called_from_lib:libabsl_strings.so*\n"              \
  "called_from_lib:libabsl_time.so*\n"
