#pragma once

#include <QDateTime>

namespace Clock {
// Added to the system clock; set once at start (KORVEX_CLOCK_OFFSET_S, for tests and benchmarks).
inline double offsetSeconds = 0;
} // namespace Clock

// Seconds since 1970 (UTC), with milliseconds.
inline double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + Clock::offsetSeconds;
}
