#ifndef VORN_API_THREAD_ANNOTATIONS_H_
#define VORN_API_THREAD_ANNOTATIONS_H_

// Clang's thread-safety attributes, checked by the clang build (-Wthread-safety, an error
// in CI); other compilers ignore them. As in Abseil and LevelDB:
//
//   GUARDED_BY(mu)          a field read and written only with `mu` held
//   PT_GUARDED_BY(mu)       what a pointer field points to, likewise
//   REQUIRES(mu)            a function called with `mu` held (exclusively)
//   REQUIRES_SHARED(mu)     ... held at least shared
//   EXCLUDES(mu)            ... called without it (it takes `mu` itself)
//   ACQUIRED_BEFORE(...)    lock order: this lock is taken before those
//   ACQUIRED_AFTER(...)     lock order: this lock is taken after those
//   CAPABILITY("mutex")     a class that is a lock
//   SCOPED_CAPABILITY       an RAII class that holds a lock for its lifetime
//   ACQUIRE / RELEASE / TRY_ACQUIRE (and the _SHARED forms)   functions that take or drop it
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow (say why beside it)
//
// libstdc++'s std::mutex carries no attributes, so guarded state uses vorn::Mutex and
// vorn::SharedMutex (api/mutex.h), which do.

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VORN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VORN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VORN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VORN_API_THREAD_ANNOTATIONS_H_
