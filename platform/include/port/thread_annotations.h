// Lock rules that clang checks (-Wthread-safety, and -Wthread-safety-beta for
// the lock order): a member names the lock that guards it, a function the
// locks it needs or takes. g++ sees nothing, so clang reads both systems'
// sources: the Linux ones in every clang build, the Windows ones in a pass of
// their own for the mingw-w64 target (tools/mingw-clang-check.sh). A critical
// section is re-entrant at run time, but the checker treats it as plain: code
// that takes one twice must say so with SHD_NO_THREAD_SAFETY_ANALYSIS and a
// reason.
#pragma once

#if defined(__clang__)
#define SHD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SHD_THREAD_ANNOTATION(x)
#endif

#define SHD_CAPABILITY(x) SHD_THREAD_ANNOTATION(capability(x))
#define SHD_SCOPED_CAPABILITY SHD_THREAD_ANNOTATION(scoped_lockable)
#define SHD_GUARDED_BY(x) SHD_THREAD_ANNOTATION(guarded_by(x))
#define SHD_PT_GUARDED_BY(x) SHD_THREAD_ANNOTATION(pt_guarded_by(x))
#define SHD_REQUIRES(...) SHD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SHD_EXCLUDES(...) SHD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Lock order: this lock is taken before (after) the ones named, never the
// other way round (checked with -Wthread-safety-beta).
#define SHD_ACQUIRED_BEFORE(...) SHD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define SHD_ACQUIRED_AFTER(...) SHD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SHD_ACQUIRE(...) SHD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SHD_RELEASE(...) SHD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SHD_TRY_ACQUIRE(...) SHD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SHD_ASSERT_CAPABILITY(x) SHD_THREAD_ANNOTATION(assert_capability(x))
#define SHD_RETURN_CAPABILITY(x) SHD_THREAD_ANNOTATION(lock_returned(x))
#define SHD_NO_THREAD_SAFETY_ANALYSIS SHD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace port::detail {
template <class T>
inline const T& UncheckedRead(const T& value) SHD_NO_THREAD_SAFETY_ANALYSIS
{
    return value;
}
}  // namespace port::detail

// One read of a guarded member without its lock, where the code knows that
// no other thread can write it at that moment (say why beside it). The rest
// of the function stays checked, unlike with SHD_NO_THREAD_SAFETY_ANALYSIS.
#define SHD_UNCHECKED_READ(x) ::port::detail::UncheckedRead(x)
