// The bounded sample windows behind the order-flow statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrin::stats {

// First-in first-out window over a fixed ring. Storage for limit + 1 values is reserved at
// creation, so append-then-remove never allocates.
template <typename T>
class Window {
public:
    explicit Window(std::size_t room) : buf_(room == 0 ? 1 : room) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t room() const { return buf_.size(); }

    void push_back(T v) {
        if (size_ == buf_.size()) grow();
        buf_[(head_ + size_) % buf_.size()] = v;
        ++size_;
    }
    T pop_front() {
        T v = buf_[head_];
        head_ = (head_ + 1) % buf_.size();
        --size_;
        return v;
    }
    // i-th value, oldest first.
    T operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    T front() const { return (*this)[0]; }
    T back() const { return (*this)[size_ - 1]; }

    std::vector<T> values() const {
        std::vector<T> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
        return out;
    }

private:
    void grow() {
        std::vector<T> bigger(buf_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
        buf_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct RollingWindows {
    static constexpr std::size_t pressure_limit = 20;
    static constexpr std::size_t tick_limit = 20;

    std::optional<double> last_bid;
    Window<double> pressures{21};
    Window<double> imbalances_5{6};
    Window<double> imbalances_20{21};
    Window<double> imbalances_100{101};
    Window<std::int8_t> tick_directions{21};
    double sum_5 = 0.0;
    double sum_20 = 0.0;
    double sum_100 = 0.0;

    static RollingWindows create() { return RollingWindows{}; }
};

// Appends `value` and adds it to `sum`; past `limit` values, removes the oldest and subtracts
// it (addition first, then subtraction; the sum is never recomputed).
void push_with_sum(Window<double>& window, double& sum, double value, std::size_t limit);

// Sum of the values, oldest first, starting from -0.0.
double window_sum(const Window<double>& window);
// Sum of (value - mean)^2, oldest first, starting from -0.0.
double sum_sq_dev(const Window<double>& window, double mean);

std::size_t count_up(const Window<std::int8_t>& ticks);
std::size_t count_down(const Window<std::int8_t>& ticks);

}  // namespace kestrin::stats
