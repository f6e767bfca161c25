// Clang thread-safety annotations; they compile to nothing elsewhere. The clang build with
// -Wthread-safety (the clang-tsa preset) checks them; lanzhou::Mutex (runtime/mutex.h) is the
// capability they name.
//
// Abseil (pulled in by gRPC) defines some of the same names with the same meaning; each is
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
#ifndef LOCKABLE
#define LOCKABLE LZ_THREAD_ANNOTATION(lockable)
#endif
#ifndef SCOPED_LOCKABLE
#define SCOPED_LOCKABLE LZ_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef EXCLUSIVE_LOCK_FUNCTION
#define EXCLUSIVE_LOCK_FUNCTION(...) LZ_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#endif
#ifndef UNLOCK_FUNCTION
#define UNLOCK_FUNCTION(...) LZ_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#endif
#ifndef ASSERT_EXCLUSIVE_LOCK
#define ASSERT_EXCLUSIVE_LOCK(...) LZ_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS LZ_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
