// Lock annotations in the style of Abseil's thread_annotations.h: which mutex guards a member
// (GUARDED_BY), which a function needs held (REQUIRES) or must not hold (EXCLUDES). clang checks
// them with -Wthread-safety (the ctest thread_safety runs that check over every file that uses
// them); with GCC they are documentation only. Use them with the annotated mutexes of mutex.h:
// the standard library's mutexes carry no annotations, so clang cannot follow them.
#pragma once

#if defined(__clang__)
#define ORMUND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORMUND_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORMUND_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORMUND_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORMUND_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORMUND_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) ORMUND_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ORMUND_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ORMUND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORMUND_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORMUND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORMUND_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORMUND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORMUND_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORMUND_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORMUND_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORMUND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORMUND_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORMUND_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORMUND_THREAD_ANNOTATION(no_thread_safety_analysis)
