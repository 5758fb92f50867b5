#pragma once

#include <chrono>

namespace Clock {
// Added to the system clock; set once at start (KORVEX_CLOCK_OFFSET_S, for tests and benchmarks).
inline double offsetSeconds = 0;
} // namespace Clock

// Seconds since 1970 (UTC), with microseconds: readings sent without a time are stamped with it,
// and two sent within one millisecond must not share a stamp (a repeated stamp is dropped).
inline double nowSeconds()
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    return double(sinceEpoch.count()) / 1e6 + Clock::offsetSeconds;
}
