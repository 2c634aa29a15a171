// Conversions of values from files and preferences, which may hold anything.
#pragma once

#include <climits>
#include <cmath>

// The integer part of x, held within int's range (NaN gives 0), so that an
// absurd value from a file cannot make the conversion undefined.
inline int clamp_to_int(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(x);
}
