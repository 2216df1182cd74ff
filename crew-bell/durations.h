// Lengths of time in seconds, the unit every time in the program is kept in.
#pragma once

namespace crew {

inline constexpr double kMinute = 60;
inline constexpr double kHour = 60 * kMinute;
inline constexpr double kDay = 24 * kHour;

}  // namespace crew
