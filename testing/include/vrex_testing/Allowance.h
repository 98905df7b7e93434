// The room a test gives the upper side of a bound it checks, such as "the stop ends within 500 ms"
// or "the error comes within its 3 s time-out": one allowance for every test program, so that a
// sanitizer build on two busy cores gets the same room everywhere.
//
// Use it only where the bound is the behaviour under test. A test that just waits for something
// waits for the event (Wait.h); the lower side of a bound (a thing must not happen too early) is
// never widened.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#define VREX_TESTING_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VREX_TESTING_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VREX_TESTING_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VREX_TESTING_UNDER_ASAN 1
#endif
#endif

namespace vrex::testing {

// How many times its quiet-machine figure the upper side of a timed bound may take in this build.
// A thread sanitizer slows threaded code several times over and two busy cores hold threads off
// the processor for hundreds of milliseconds; the address sanitizer costs less. The environment
// variable VREX_TEST_TIME_SCALE (a number of at least 1) replaces the figure, for a slower machine.
inline double timeScale() {
    static const double scale = [] {
        if (const char* text = std::getenv("VREX_TEST_TIME_SCALE")) {
            char* end = nullptr;
            const double value = std::strtod(text, &end);
            if (end != text && *end == '\0' && value >= 1.0 && value <= 100.0) return value;
        }
#if defined(VREX_TESTING_UNDER_TSAN)
        return 4.0;
#elif defined(VREX_TESTING_UNDER_ASAN)
        return 2.5;
#else
        return 1.5;
#endif
    }();
    return scale;
}

// The upper bound a test checks for something whose quiet-machine bound is `bound`: the bound
// times timeScale(), in whole milliseconds.
template <typename Rep, typename Period>
std::chrono::milliseconds roomFor(std::chrono::duration<Rep, Period> bound) {
    const double ms = std::chrono::duration<double, std::milli>(bound).count() * timeScale();
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}

}  // namespace vrex::testing
