// Aggregation of a deep book: 1,000 rows per side cut to 50 levels, both sides, as on every
// emitting depth tick. Target: both sides well under 100 µs.
#include <benchmark/benchmark.h>

#include <random>

#include "kestrin/book.hpp"

namespace {

using kestrin::book::OrderBook;

OrderBook deep_book(int rows_per_side) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> tick(0, 399);  // 400 price levels, ~2.5 rows each
    std::uniform_int_distribution<std::int64_t> size(1, 5000);
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "AMEX"};
    OrderBook b = OrderBook::create("BENCH");
    for (int i = 0; i < rows_per_side; ++i) {
        b.bids[i] = {exchanges[i % 8], 100.0 - tick(rng) * 0.01, size(rng)};
        b.asks[i] = {exchanges[(i + 3) % 8], 100.01 + tick(rng) * 0.01, size(rng)};
    }
    return b;
}

void BM_AggregateBothSides(benchmark::State& state) {
    const OrderBook b = deep_book(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto bids = kestrin::book::aggregate_levels(b.bids, 50, true);
        auto asks = kestrin::book::aggregate_levels(b.asks, 50, false);
        auto best_bid = b.best_bid();
        auto best_ask = b.best_ask();
        benchmark::DoNotOptimize(bids);
        benchmark::DoNotOptimize(asks);
        benchmark::DoNotOptimize(best_bid);
        benchmark::DoNotOptimize(best_ask);
    }
}
BENCHMARK(BM_AggregateBothSides)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
