// Clang thread-safety annotations; they compile to nothing elsewhere.
#pragma once

#if defined(__clang__)
#define LZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LZ_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) LZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) LZ_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) LZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
