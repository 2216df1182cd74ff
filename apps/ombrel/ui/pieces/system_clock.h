// The wall clock that the views count ages and days from, in seconds since
// 1970. Models that show times take a clock of their own in tests.
#pragma once

#include <QDateTime>

namespace ombrel {

inline double systemNow() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace ombrel
