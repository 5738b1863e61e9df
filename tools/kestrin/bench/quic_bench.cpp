// Relay messages per second from the loopback relay peer through run_quic_client to the depth
// channel, as datagrams and as length-prefixed streams, beside the peer's own send rate.
//
//   quic_bench [--benchmark_filter=...]
//
// Counters: recv_per_s (messages taken from the depth channel per second), send_per_s (the
// peer's rate of handing messages to its QUIC connection), delivered (share of the sent
// messages that arrived; datagrams may be dropped, streams never are).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/log.hpp"
#include "kestrin/quic_client.hpp"
#include "quic/quic_server.hpp"
#include "quic/relay_peer.hpp"
#include "support/msgpack_writer.hpp"
#include "test_ca.hpp"

namespace {

using namespace kestrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::vector<std::byte> depth_message(std::uint64_t seq) {
    testing::MsgpackWriter w;
    w.map(9).str("seq").uint(seq).kv("type", "depth").kv("symbol", "BENCH").kv_int("position", static_cast<std::int64_t>(seq % 10))
        .kv_int("operation", 1).kv("side", seq % 2 == 0 ? "bid" : "ask").kv_f64("price", 100.25).kv_int("size", 200)
        .kv("exchange", "NSDQ");
    return w.take();
}

struct Outcome {
    std::size_t sent = 0;
    std::size_t received = 0;
    double send_seconds = 0;
    double recv_seconds = 0;
};

// One session: the peer sends `count` messages as fast as its connection takes them; the
// client's depth channel is drained by a consumer that counts them.
Outcome measure(bool streams, std::size_t count) {
    rt::Runtime runtime(4);
    auto ex = runtime.executor();
    const auto& ca = testing::test_ca();
    testing::QuicServerOptions so;
    so.cert_file = ca.server_cert;
    so.key_file = ca.server_key;
    auto server = testing::QuicServer::start(ex, so);
    if (!server) throw std::runtime_error(server.error());

    auto channels = feed::FeedChannels::create(ex);
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
    quic_client::Options options;
    options.connect.trust_file = ca.ca;
    auto client = rt::spawn(ex,
                            quic_client::run_quic_client("BENCH", (*server)->url(), std::string("bench"), stop_rx,
                                                         channels.senders, false, options),
                            "client");

    std::atomic<bool> sender_done{false};
    std::promise<std::pair<std::size_t, double>> send_result;
    auto peer = [&, srv = *server]() -> rt::awaitable<void> {
        auto session = co_await testing::accept_relay_session(*srv);
        if (!session) {
            send_result.set_value({0, 0.0});
            co_return;
        }
        auto subscribe = co_await session->next_line();
        (void)subscribe;
        const auto t0 = Clock::now();
        std::size_t sent = 0;
        for (std::uint64_t seq = 1; seq <= count; ++seq) {
            const auto m = depth_message(seq);
            Status st = Ok{};
            if (streams) {
                st = co_await session->stream_message(m);
            } else {
                st = co_await session->datagram(m);
            }
            if (!st) break;
            ++sent;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        sender_done = true;
        send_result.set_value({sent, seconds});
        auto [ec, why] = co_await session->conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)why;
    };
    rt::spawn(ex, peer(), "peer");

    std::promise<std::pair<std::size_t, double>> recv_result;
    auto consumer = [&]() -> rt::awaitable<void> {
        std::size_t received = 0;
        Clock::time_point first{}, last{};
        for (;;) {
            asio::steady_timer idle(co_await asio::this_coro::executor, 300ms);
            auto [order, rx_ec, event, t_ec] =
                co_await rt::select(channels.receivers.depth.async_recv(asio::deferred), idle.async_wait(asio::deferred));
            (void)order;
            (void)t_ec;
            if (!rx_ec && event) {
                if (received == 0) first = Clock::now();
                last = Clock::now();
                if (++received == count) break;
                continue;
            }
            if (sender_done) break;  // datagrams that were dropped never come
        }
        recv_result.set_value({received, std::chrono::duration<double>(last - first).count()});
    };
    rt::spawn(ex, consumer(), "consumer");

    const auto [received, recv_seconds] = recv_result.get_future().get();
    const auto [sent, send_seconds] = send_result.get_future().get();
    stop_tx.send(true);
    stop_tx.reset();
    const auto until = Clock::now() + 3s;
    while (!client.finished() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    (*server)->stop();
    std::this_thread::sleep_for(100ms);
    runtime.stop();
    return Outcome{sent, received, send_seconds, recv_seconds};
}

void report(benchmark::State& state, const Outcome& o) {
    state.counters["sent"] = static_cast<double>(o.sent);
    state.counters["received"] = static_cast<double>(o.received);
    state.counters["send_per_s"] = o.send_seconds > 0 ? static_cast<double>(o.sent) / o.send_seconds : 0;
    state.counters["recv_per_s"] = o.recv_seconds > 0 ? static_cast<double>(o.received) / o.recv_seconds : 0;
    state.counters["delivered"] = o.sent > 0 ? static_cast<double>(o.received) / static_cast<double>(o.sent) : 0;
}

void BM_RelayDatagrams(benchmark::State& state) {
    log::set_max_level(log::Level::Warn);
    for (auto _ : state) {
        const auto o = measure(false, static_cast<std::size_t>(state.range(0)));
        state.SetIterationTime(std::max(o.recv_seconds, 1e-9));
        report(state, o);
    }
}

void BM_RelayStreams(benchmark::State& state) {
    log::set_max_level(log::Level::Warn);
    for (auto _ : state) {
        const auto o = measure(true, static_cast<std::size_t>(state.range(0)));
        state.SetIterationTime(std::max(o.recv_seconds, 1e-9));
        report(state, o);
    }
}

BENCHMARK(BM_RelayDatagrams)->Arg(50000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayStreams)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
