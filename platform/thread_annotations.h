// Clang thread-safety annotations. They document which lock guards which
// state; clang checks them with -Wthread-safety, other compilers ignore them.
#ifndef TZ_PLATFORM_THREAD_ANNOTATIONS_H_
#define TZ_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TZ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TZ_PLATFORM_THREAD_ANNOTATIONS_H_
