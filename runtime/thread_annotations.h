// Clang thread-safety annotations; they compile to nothing elsewhere.
//
// Abseil (pulled in by gRPC) defines the same four names with the same meaning; each is
// defined here only when it is not defined yet, so a file may include both in either order
// as long as gRPC's headers come first.
#pragma once

#if defined(__clang__)
#define LZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LZ_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) LZ_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) LZ_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef EXCLUSIVE_LOCKS_REQUIRED
#define EXCLUSIVE_LOCKS_REQUIRED(...) LZ_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#endif
#ifndef LOCKS_EXCLUDED
#define LOCKS_EXCLUDED(...) LZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
