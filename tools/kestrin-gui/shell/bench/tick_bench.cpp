// One emitting tick of the depth task: aggregation of both sides at the display depth, the
// statistics step and the JSON payload. Target: under 200 us for 1,000 rows per side at depth 50.
#include <array>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "app/depth_stats.hpp"
#include "app/payloads.hpp"

namespace {

using kestrin::feed::BookSide;
using kestrin::feed::DepthEvent;
using kestrin::feed::DepthOperation;

// `rows` rows per side over `levels` distinct prices, several exchanges per price.
kestrin::book::OrderBook make_book(int rows, int levels) {
    static const std::array<const char*, 8> exchanges = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX"};
    auto book = kestrin::book::OrderBook::create("ABAT");
    for (int i = 0; i < rows; ++i) {
        const double step = 0.01 * (i % levels);
        const auto size = static_cast<std::int64_t>(100 + (i * 37) % 900);
        const std::string exchange = exchanges[static_cast<std::size_t>(i) % exchanges.size()];
        book.apply(DepthEvent{i, DepthOperation::Insert, BookSide::Bid, 100.00 - step, size, exchange});
        book.apply(DepthEvent{i, DepthOperation::Insert, BookSide::Ask, 100.01 + step, size, exchange});
    }
    return book;
}

void BM_DepthTick(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const auto depth = static_cast<std::size_t>(state.range(1));
    const auto book = make_book(rows, 200);
    auto windows = kestrin::stats::RollingWindows::create();
    for (int i = 0; i < 120; ++i) {  // full windows, as in a running session
        auto view = kestrin_gui::view_book(book, depth);
        kestrin_gui::advance_statistics(windows, view.bids, view.asks, view.best_bid);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto view = kestrin_gui::view_book(book, depth);
        const auto figures = kestrin_gui::advance_statistics(windows, view.bids, view.asks, view.best_bid);
        const std::string json =
            kestrin_gui::to_json(kestrin_gui::make_depth_update(std::move(view), figures, 1.5e6, 100.004));
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DepthTick)->Args({1000, 50})->Args({1000, 10})->Args({100, 50})->Unit(benchmark::kMicrosecond);

// The aggregation alone, for comparison.
void BM_ViewBook(benchmark::State& state) {
    const auto book = make_book(static_cast<int>(state.range(0)), 200);
    for (auto _ : state) {
        auto view = kestrin_gui::view_book(book, static_cast<std::size_t>(state.range(1)));
        benchmark::DoNotOptimize(view.bids.data());
    }
}
BENCHMARK(BM_ViewBook)->Args({1000, 50})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
