// Clang's thread-safety annotations: with -Wthread-safety the compiler checks
// that guarded members are touched only with their mutex held. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
// Under clang each macro becomes the matching attribute, which -Wthread-safety checks.
#define THREAD_ANNOTATION_ATTRIBUTE__(x) __attribute__((x))
#else
// Elsewhere every macro expands to nothing, so annotated code builds unchanged.
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif

#ifndef CAPABILITY
// Each macro is defined only when absent, so a definition made earlier by another header stays in
// force.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE__(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(pt_guarded_by(x))
#endif
#ifndef REQUIRES
// A method marked this way may be called only with the named mutexes already held.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE__(requires_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE__(release_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
// The caller must not hold these, typically because the method locks them itself.
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE__(locks_excluded(__VA_ARGS__))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE__(no_thread_safety_analysis)
#endif
