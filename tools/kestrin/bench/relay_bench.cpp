// Relay message decoding: decode_envelope on typical messages, against a bare walk of the same
// bytes with the same reader (every value skipped, nothing decoded) as the floor.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrin/feed.hpp"
#include "kestrin/relay.hpp"
#include "msgpack/reader.hpp"
#include "support/msgpack_writer.hpp"

namespace {

using Bytes = std::vector<std::byte>;

using Writer = kestrin::testing::MsgpackWriter;

// A depth update as the relay sends it.
Bytes depth_message(std::uint64_t seq = 1234567) {
    Writer w;
    w.map(9);
    w.str("seq").uint(seq);
    w.str("type").str("depth");
    w.str("symbol").str("AAPL");
    w.str("position").uint(3);
    w.str("operation").uint(1);
    w.str("side").str("bid");
    w.str("price").f64(187.25);
    w.str("size").uint(300);
    w.str("exchange").str("NSDQ");
    return w.take();
}

// A book snapshot of `rows` rows a side, rows as 5-element arrays.
Bytes snapshot_message(std::size_t rows) {
    Writer w;
    w.map(5);
    w.str("seq").uint(1234567);
    w.str("type").str("snapshot");
    w.str("symbol").str("AAPL");
    for (const char* side : {"bids", "asks"}) {
        w.str(side).array(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            w.array(5).uint(i).str(side[0] == 'b' ? "bid" : "ask").f64(187.25 + 0.01 * static_cast<double>(i));
            w.uint(100 + i).str("NSDQ");
        }
    }
    return w.take();
}

void decode(benchmark::State& state, const Bytes& bytes) {
    const std::span<const std::byte> input(bytes);
    for (auto _ : state) {
        auto result = kestrin::relay::decode_envelope(input);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The floor: every value of the message read and skipped by the same reader.
void walk(benchmark::State& state, const Bytes& bytes) {
    const std::span<const std::byte> input(bytes);
    for (auto _ : state) {
        kestrin::msgpack::Reader reader(input);
        const bool ok = reader.skip_value(0);
        if (!ok) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(reader);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

const Bytes& depth_bytes() {
    static const Bytes bytes = depth_message();
    return bytes;
}
const Bytes& snapshot_bytes() {
    static const Bytes bytes = snapshot_message(50);
    return bytes;
}

void BM_DepthDecode(benchmark::State& state) { decode(state, depth_bytes()); }
void BM_DepthWalk(benchmark::State& state) { walk(state, depth_bytes()); }
void BM_Snapshot50x50Decode(benchmark::State& state) { decode(state, snapshot_bytes()); }
void BM_Snapshot50x50Walk(benchmark::State& state) { walk(state, snapshot_bytes()); }

BENCHMARK(BM_DepthDecode);
BENCHMARK(BM_DepthWalk);
BENCHMARK(BM_Snapshot50x50Decode);
BENCHMARK(BM_Snapshot50x50Walk);

// ---- The whole path of one message: decode, sequence check, dispatch ----
// The relay clients' path (RelayPath: decode_envelope, the sequence check, then the dispatch
// onto the session channels) for every message: with no hold as over WebSocket, with the QUIC
// client's hold and wait for its streams (every number kept track of). With `count_up` each message has the next number
// (written into the message's bytes in place), as a relay's do. The depth channel is emptied in
// one batch whenever it is half full, as the depth task takes what is waiting, so sends never
// wait.
void full_path(benchmark::State& state, Bytes bytes, bool count_up, std::chrono::milliseconds hold,
               std::chrono::milliseconds wait_most = {}) {
    boost::asio::io_context ctx;
    // A number of 2^32 or more is written as 0xcf and 8 bytes big-endian: found once, then
    // rewritten for each message.
    std::uint64_t seq = std::uint64_t{1} << 32;
    std::size_t seq_at = 0;
    if (count_up) {
        const Bytes first = depth_message(seq);
        for (std::size_t i = 0; i + 9 <= first.size(); ++i) {
            if (first[i] == std::byte{0xcf} && first[i + 1] == std::byte{0} && first[i + 4] == std::byte{1}) {
                seq_at = i + 1;
                break;
            }
        }
        bytes = first;
    }
    auto body = [&]() -> kestrin::rt::awaitable<void> {
        auto channels = kestrin::feed::FeedChannels::create(co_await boost::asio::this_coro::executor);
        kestrin::feed::RelayPath path(channels.senders, nullptr, hold, wait_most);
        using Step = kestrin::feed::RelayPath::Step;
        std::vector<kestrin::feed::DepthEvent> drained;
        drained.reserve(kestrin::feed::capacity::depth);
        const std::span<const std::byte> input(bytes);
        if (auto checked = kestrin::relay::decode_envelope(input); !checked) {
            state.SkipWithError(checked.error().c_str());
            co_return;
        }
        for (auto _ : state) {
            if (count_up) {
                ++seq;
                for (int i = 0; i < 8; ++i) bytes[seq_at + 7 - static_cast<std::size_t>(i)] = std::byte(seq >> (8 * i));
            }
            const Step step = path.start(
                input, [](std::string_view) {}, [](const kestrin::feed::SeqGap&) {});
            bool gone = step == Step::ReceiverGone;
            if (step == Step::Wait) gone = co_await path.finish();
            benchmark::DoNotOptimize(gone);
            if (channels.receivers.depth.size() >= kestrin::feed::capacity::depth / 2) {
                channels.receivers.depth.try_recv_some(drained, kestrin::feed::capacity::depth);
                benchmark::DoNotOptimize(drained.data());
                drained.clear();
            }
        }
    };
    boost::asio::co_spawn(ctx, body(), boost::asio::detached);
    ctx.run();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_DepthFullPath(benchmark::State& state) { full_path(state, depth_bytes(), true, {}); }
void BM_DepthFullPathHeld(benchmark::State& state) {
    full_path(state, depth_bytes(), true, std::chrono::milliseconds(500), std::chrono::milliseconds(10000));
}
void BM_Snapshot50x50FullPath(benchmark::State& state) { full_path(state, snapshot_bytes(), false, {}); }

BENCHMARK(BM_DepthFullPath);
BENCHMARK(BM_DepthFullPathHeld);
BENCHMARK(BM_Snapshot50x50FullPath);

// ---- The QUIC sequence check alone, its streams running behind its datagrams ----
// Arrivals in pairs, a datagram and then a stream message 128 numbers older, a microsecond
// apart: every stream message fills its place in a gap that is still open. The QUIC client's
// hold and wait for its streams.
void BM_GapCheckStreamsBehind(benchmark::State& state) {
    using Clock = kestrin::feed::SeqGapTracker::Clock;
    kestrin::feed::SeqGapTracker gaps(std::chrono::milliseconds(500), std::chrono::milliseconds(10000));
    constexpr std::uint64_t lead = 128;
    auto now = Clock::time_point{} + std::chrono::hours(1);
    std::uint64_t pair = 0;
    std::uint64_t told = 0;
    bool datagram = true;
    // The datagrams below the first pair's come first, so that no number is missing.
    for (std::uint64_t seq = 2; seq < lead + 2; seq += 2)
        gaps.arrived(seq, now, [&](const kestrin::feed::SeqGap&) { ++told; });
    for (auto _ : state) {
        const std::uint64_t seq = datagram ? 2 * pair + 2 + lead : 2 * pair + 1;
        gaps.arrived(
            seq, now, [&](const kestrin::feed::SeqGap&) { ++told; }, !datagram);
        if (!datagram) ++pair;
        datagram = !datagram;
        now += std::chrono::microseconds(1);
    }
    benchmark::DoNotOptimize(told);
    if (told != 0) state.SkipWithError("a gap was told");
}

BENCHMARK(BM_GapCheckStreamsBehind);

// ---- The QUIC sequence check alone: in order, and with a loss in 20 ----
// Datagrams only, one each 100 us; with `lost_every`, every such number never comes, so that
// gaps are always open (each told 10 s on, with no stream to wait for).
void gap_check_datagrams(benchmark::State& state, std::uint64_t lost_every) {
    using Clock = kestrin::feed::SeqGapTracker::Clock;
    kestrin::feed::SeqGapTracker gaps(std::chrono::milliseconds(500), std::chrono::milliseconds(10000));
    auto now = Clock::time_point{} + std::chrono::hours(1);
    std::uint64_t seq = 0;
    std::uint64_t told = 0;
    for (auto _ : state) {
        ++seq;
        if (lost_every != 0 && seq % lost_every == 0) ++seq;
        now += std::chrono::microseconds(100);
        gaps.arrived(seq, gaps.needs_time(seq) ? now : Clock::time_point{}, [&](const kestrin::feed::SeqGap&) { ++told; });
    }
    benchmark::DoNotOptimize(told);
    if (lost_every == 0 && told != 0) state.SkipWithError("a gap was told");
}

void BM_GapCheckInOrder(benchmark::State& state) { gap_check_datagrams(state, 0); }
void BM_GapCheckLoss5(benchmark::State& state) { gap_check_datagrams(state, 20); }

BENCHMARK(BM_GapCheckInOrder);
BENCHMARK(BM_GapCheckLoss5);

// Every other number lost while a place far above stays open (opened with the first of them):
// each new place opens near the others, never inside a mark that spans the numbers between.
void BM_GapCheckLossBelowAFarPlace(benchmark::State& state) {
    using Clock = kestrin::feed::SeqGapTracker::Clock;
    kestrin::feed::SeqGapTracker gaps(std::chrono::milliseconds(500), std::chrono::milliseconds(10000));
    auto now = Clock::time_point{} + std::chrono::hours(1);
    std::uint64_t told = 0;
    const auto tell = [&](const kestrin::feed::SeqGap&) { ++told; };
    gaps.arrived(200'000, now, tell);
    now += std::chrono::seconds(1);
    for (const std::uint64_t seq : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{200'002}}) gaps.arrived(seq, now, tell);
    std::uint64_t seq = 3;
    for (auto _ : state) {
        seq += 2;
        if (seq >= 199'000) {
            state.SkipWithError("ran past the far place");
            break;
        }
        now += std::chrono::microseconds(200);
        gaps.arrived(seq, now, tell);
    }
    benchmark::DoNotOptimize(told);
}

BENCHMARK(BM_GapCheckLossBelowAFarPlace)->Iterations(50'000);

}  // namespace

BENCHMARK_MAIN();
