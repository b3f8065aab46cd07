// Clang's thread-safety attributes, for -Wthread-safety (the clang build of scripts/test).
// Other compilers see nothing. A member written `T x GUARDED_BY(mu_);` may be read or written
// only while `mu_` is held; a function marked `REQUIRES(mu_)` may be called only with it held.
// The mutex must be an annotated type: base::Mutex (internal/base/mutex.h), since the standard
// library's std::mutex carries no attributes.
#pragma once

#if defined(__clang__)
#define FB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) FB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) FB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) FB_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) FB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FB_THREAD_ANNOTATION(no_thread_safety_analysis)
