// What the race checker (ThreadSanitizer) is told about the libraries that are not built for
// it, for every program and test of this tree that runs under it. The checker cannot see the
// synchronisation inside those libraries. A `called_from_lib` line ignores the interceptor
// calls made from inside one library (our own code stays checked; each name must match
// exactly one library loaded); a `race` line drops the reports with that library on the
// stack. A program takes the lines it needs through __tsan_default_suppressions; a program
// that a test starts takes them from a file named in TSAN_OPTIONS.
#pragma once

// Qt's own libraries, and the threads Qt starts for itself (image conversion while painting).
#define LANZHOU_TSAN_QT              \
  "called_from_lib:libQt6Gui.so.6\n" \
  "called_from_lib:libQt6Core.so.6\n"

// The GLib under Qt's event loops.
#define LANZHOU_TSAN_GLIB "called_from_lib:libglib-2.0.so.0\n"

// The libraries under libCLIENT.so (and its stand-ins): gRPC, Abseil, protobuf, OpenSSL.
#define LANZHOU_TSAN_CLIENT_LIBRARIES                  \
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

// gRPC's callback services (the health service among them) run code from gRPC's headers,
// built into the program, on threads that gRPC's own libraries synchronise: reports with
// those libraries on the stack are dropped. For the server, which checks its own use of gRPC.
#define LANZHOU_TSAN_GRPC_RACES \
  "race:libgrpc++.so*\n"        \
  "race:libgrpc.so*\n"

// A program whose code and gRPC's copy strings after synchronising in gRPC, with Qt and the
// client libraries loaded (the whole local deployment's tests and the programs they start).
#define LANZHOU_TSAN_DEPLOYMENT \
  LANZHOU_TSAN_QT               \
  "race:libgrpc.so*\n"          \
  "called_from_lib:libabsl_time_zone.so*\n" LANZHOU_TSAN_CLIENT_LIBRARIES
