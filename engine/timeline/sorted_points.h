#pragma once
// Ordering helpers shared by the tempo map and the warp map, whose tables are built from
// caller-given points keyed by a beat.
#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvel {

// A strict weak order on beats that places NaN after every number, so that lists which still
// hold bad entries can be sorted without undefined behaviour.
inline bool beat_before(double a, double b) noexcept {
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

// [control] Sorts `points` stably by key(point) and, of points whose keys are exactly equal,
// keeps only the last in that order. Allocates.
template <class T, class Key>
void sort_keeping_last_of_equal_keys(std::vector<T>& points, Key key) {
    std::stable_sort(points.begin(), points.end(),
                     [&](const T& a, const T& b) { return beat_before(key(a), key(b)); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (kept > 0 && key(points[kept - 1]) == key(points[i]))
            points[kept - 1] = points[i];
        else
            points[kept++] = points[i];
    }
    points.erase(points.begin() + static_cast<std::ptrdiff_t>(kept), points.end());
}

// [any] Index of the last entry of the ascending `starts` that is <= x, or 0 when none is.
// Allocation-free.
template <class V>
std::size_t last_start_at_or_before(const std::vector<V>& starts, V x) noexcept {
    const auto it = std::upper_bound(starts.begin(), starts.end(), x);
    return it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin()) - 1;
}

} // namespace sorvel
