// Loopback test harness for the QUIC tests: the hand-run fixture with the test CA and a QUIC test
// server.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/quic.hpp"
#include "kestrin/runtime/core.hpp"
#include "kestrin/runtime/watch.hpp"
#include "quic/quic_server.hpp"
#include "support/async_test.hpp"
#include "test_ca.hpp"

namespace kestrin::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LoopbackTest : public HandRunTest {
protected:
    std::shared_ptr<QuicServer> server;

    // A server with the good certificate unless told otherwise.
    void start_server(QuicServerOptions options = {}) {
        const auto& ca = test_ca();
        if (options.cert_file.empty()) {
            options.cert_file = ca.server_cert;
            options.key_file = ca.server_key;
        }
        auto started = QuicServer::start(ex(), options);
        ASSERT_TRUE(started.ok()) << started.error();
        server = *started;
    }

    quic::ConnectOptions trusting_test_ca() {
        quic::ConnectOptions o;
        o.trust_file = test_ca().ca;
        return o;
    }

    void TearDown() override {
        if (server) server->stop();
        settle(100ms);
    }
};

// A loopback path from the client to the server that can lose what either side sends: all of
// it, a share of it at random, or the client's next packet (of stream data, or of any kind).
class LossyPath {
public:
    using udp = quic::udp;
    LossyPath(rt::Executor ex, udp::endpoint server)
        : socket_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), server_(std::move(server)) {
        receive();
    }
    ~LossyPath() { close(); }
    LossyPath(const LossyPath&) = delete;
    LossyPath& operator=(const LossyPath&) = delete;
    udp::endpoint address() const { return socket_.local_endpoint(); }
    // A datagram already received may still be handed over after this (and after the path is
    // gone): it is dropped.
    void close() {
        *open_ = false;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    bool lose_to_server = false;
    bool lose_to_client = false;
    // Loses the next datagram from the client that is large enough to carry a packet full of
    // stream data (acknowledgements alone are far smaller), then passes the rest on.
    bool lose_next_large_to_server = false;
    static constexpr std::size_t large = 1000;
    // Loses the next datagram from the client, whatever it carries.
    bool lose_next_to_server = false;
    // Holds the next large datagram from the client back until release_held() (a packet
    // delayed, arriving after those sent after it).
    bool hold_next_large_to_server = false;
    void release_held() {
        if (!held_) return;
        boost::system::error_code ignored;
        socket_.send_to(asio::buffer(*held_), server_, 0, ignored);
        held_.reset();
    }
    std::uint64_t to_client = 0;        // datagrams passed on to the client
    std::uint64_t lost_to_server = 0;   // datagrams from the client that were lost
    std::uint64_t large_to_server = 0;  // large datagrams from the client passed on

    // From now on each datagram either way is lost with probability `rate`, drawn from a
    // generator seeded with `seed` (a run can be repeated).
    void lose_at_random(double rate, std::uint32_t seed) {
        random_loss_ = std::bernoulli_distribution(rate);
        random_.seed(seed);
    }

private:
    void receive() {
        auto handler = [this, open = open_](boost::system::error_code ec, std::size_t n) {
            if (ec || !*open) return;
            pass_on(n);
            receive();
        };
        socket_.async_receive_from(asio::buffer(buf_), from_, handler);
    }

    // Passes the datagram just received (`n` bytes from `from_`) on, unless it is lost.
    void pass_on(std::size_t n) {
        boost::system::error_code ignored;
        const bool lost_at_random = random_loss_(random_);
        if (from_ == server_) {
            if (!lose_to_client && !lost_at_random) {
                if (client_) socket_.send_to(asio::buffer(buf_.data(), n), *client_, 0, ignored);
                ++to_client;
            }
            return;
        }
        client_ = from_;
        const bool large_lost = lose_next_large_to_server && n >= large;
        if (large_lost) lose_next_large_to_server = false;
        const bool next_lost = lose_next_to_server;
        lose_next_to_server = false;
        if (hold_next_large_to_server && n >= large && !lose_to_server && !next_lost) {
            hold_next_large_to_server = false;
            held_.emplace(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
            return;
        }
        if (lose_to_server || large_lost || next_lost || lost_at_random) {
            ++lost_to_server;
        } else {
            socket_.send_to(asio::buffer(buf_.data(), n), server_, 0, ignored);
            if (n >= large) ++large_to_server;
        }
    }

    udp::socket socket_;
    udp::endpoint server_;
    udp::endpoint from_;
    std::optional<udp::endpoint> client_;
    std::array<std::byte, 65536> buf_{};
    std::optional<std::vector<std::byte>> held_;
    std::bernoulli_distribution random_loss_{0.0};
    std::mt19937 random_;
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

// A resolver whose lookups do not end while a test runs: each is noted ("host:port") in
// `lookups` and answered (with an error) only once `release` is sent.
struct HangingLookups {
    explicit HangingLookups(const rt::Executor& ex) {
        auto [tx, rx] = rt::shutdown_signal(ex);
        release = std::move(tx);
        resolver = [rx, noted = lookups](
                       std::string host,
                       std::uint16_t port) -> rt::awaitable<Result<std::vector<quic::udp::endpoint>>> {
            noted->push_back(host + ":" + std::to_string(port));
            rt::ShutdownReceiver hang = rx;  // the captures are not used after the first wait
            const bool changed = co_await hang.changed();
            (void)changed;
            co_return make_error("released");
        };
    }

    std::shared_ptr<std::vector<std::string>> lookups = std::make_shared<std::vector<std::string>>();
    rt::ShutdownSender release;
    quic::Resolver resolver;
};

// The two ends a name lookup that does not end must still come to: its time limit, or the stop.
struct LookupCase {
    const char* name;
    std::chrono::milliseconds limit;
    bool stop_during_lookup;  // else: the limit ends it
};
inline constexpr LookupCase lookup_cases[] = {
    {"a lookup that outlasts its limit", 200ms, false},
    {"a stop during the lookup", 1h, true},
};

// Connects a client to the test server (established), or the error.
inline rt::awaitable<Result<quic::Connection>> connect_to(QuicServer& server, quic::ConnectOptions options,
                                                          std::string name = "localhost",
                                                          std::string alpn = std::string(quic::relay_alpn)) {
    auto target = co_await quic::parse_quic_url(server.url());
    if (!target) co_return Error{target.error()};
    auto executor = co_await asio::this_coro::executor;
    auto connecting = quic::connect_quic(executor, target->address, name, alpn, options);
    if (!connecting) co_return Error{connecting.error()};
    auto conn = co_await connecting->established();
    co_return conn;
}

}  // namespace kestrin::testing
