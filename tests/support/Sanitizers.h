#pragma once

// Which sanitizer instruments this build, under either compiler of the test trees: GCC defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 defines only the first and answers
// __has_feature for both.

#if defined(__SANITIZE_ADDRESS__)
#define HALVIK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVIK_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define HALVIK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVIK_UNDER_TSAN 1
#endif
#endif
