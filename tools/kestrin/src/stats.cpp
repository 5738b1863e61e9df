/*
 * Sliding-window helpers: a push that keeps a running sum under a size limit, recomputed sums, a
 * squared-deviation total around a given mean, and counts of positive and negative ticks, with
 * zeros counted by neither.
 */
#include "kestrin/stats.hpp"

namespace kestrin::stats {

void push_with_sum(Window<double>& window, double& sum, double value, std::size_t limit) {
    window.push_back(value);
    sum = sum + value;
    // Only one entry is dropped per push, which keeps the size at limit once the window is full.
    if (window.size() > limit) {
        const double removed = window.pop_front();
        sum = sum - removed;
    }
}

double window_sum(const Window<double>& window) {
    double s = -0.0;
    for (std::size_t i = 0; i < window.size(); ++i) s += window[i];
    return s;
}

double sum_sq_dev(const Window<double>& window, double mean) {
    double s = -0.0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const double d = window[i] - mean;
        s += d * d;
    }
    return s;
}

std::size_t count_up(const Window<std::int8_t>& ticks) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < ticks.size(); ++i)
        if (ticks[i] > 0) ++n;
    return n;
}

std::size_t count_down(const Window<std::int8_t>& ticks) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < ticks.size(); ++i)
        if (ticks[i] < 0) ++n;
    return n;
}

}  // namespace kestrin::stats
