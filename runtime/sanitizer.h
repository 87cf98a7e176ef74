// Which sanitizer the build runs under, in one place for gcc and clang.
//
// gcc names the address and thread sanitizers by __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; clang (14 at least) defines neither and answers
// __has_feature instead. Code that must behave differently under a checker
// (fiber annotations, reads wider than an object) tests these macros only.
#pragma once

#ifdef __has_feature
#define NUV_HAS_FEATURE(x) __has_feature(x)
#else
#define NUV_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || NUV_HAS_FEATURE(address_sanitizer)
#define NUV_ASAN 1
#endif
#if defined(__SANITIZE_HWADDRESS__) || NUV_HAS_FEATURE(hwaddress_sanitizer)
#define NUV_HWASAN 1
#endif
#if defined(__SANITIZE_THREAD__) || NUV_HAS_FEATURE(thread_sanitizer)
#define NUV_TSAN 1
#endif
#if NUV_HAS_FEATURE(memory_sanitizer)
#define NUV_MSAN 1
#endif

// Any checker that reports reads outside an object's own bytes, even ones
// that cannot fault.
#if defined(NUV_ASAN) || defined(NUV_HWASAN) || defined(NUV_TSAN) || defined(NUV_MSAN)
#define NUV_ANY_SANITIZER 1
#endif
