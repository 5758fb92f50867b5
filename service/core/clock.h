#pragma once

#include <QDateTime>

// Seconds since 1970 (UTC), with milliseconds.
inline double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}
