#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards
// which state, and which locks a function needs, takes or lets go, written beside the code so
// the compiler refuses a read or write made without its lock. Every other compiler sees empty
// macros, so they cost nothing and change no code.
//
//   CAPABILITY(name)        a lock type ("mutex", "gate")
//   SCOPED_CAPABILITY       a type that holds locks for a scope (a guard)
//   GUARDED_BY(lock)        a field read and written only with `lock` held
//   PT_GUARDED_BY(lock)     what a pointer field points at, likewise
//   REQUIRES(locks...)      the caller holds them (REQUIRES_SHARED: at least shared)
//   ACQUIRE / RELEASE       the function takes / lets go of them (no argument: *this)
//   TRY_ACQUIRE(ok, ...)    takes them when it returns `ok`
//   EXCLUDES(locks...)      the caller must not hold them (the function takes them)
//   RETURN_CAPABILITY(lock) the function returns a reference to `lock`
//   ASSERT_CAPABILITY(lock) the function returns only when `lock` is held (ASSERT_SHARED_:
//                           at least shared); for exclusion that comes from a run state
//   NO_THREAD_SAFETY_ANALYSIS
//                           the function is not checked; every use says why beside it
#if defined(__clang__)
#define SORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SORVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) SORVEL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY SORVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) SORVEL_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) SORVEL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) SORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) SORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(lock) SORVEL_THREAD_ANNOTATION(lock_returned(lock))
#define ASSERT_CAPABILITY(lock) SORVEL_THREAD_ANNOTATION(assert_capability(lock))
#define ASSERT_SHARED_CAPABILITY(lock) SORVEL_THREAD_ANNOTATION(assert_shared_capability(lock))
#define NO_THREAD_SAFETY_ANALYSIS SORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
