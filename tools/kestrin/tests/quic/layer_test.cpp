// The QUIC layer's own guarantees: credit only as the application consumes, and never lost
// with streams let go on a lossy path, lossless cancellation, bounded datagram queue, bursts of
// mixed sizes intact, readable stream errors, several tasks on one connection.
#include "kestrin/quic.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <type_traits>

#include "kestrin/log.hpp"
#include "quic/core.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/relay_peer.hpp"

namespace kestrin::testing {
namespace {

class QuicLayer : public LoopbackTest {
protected:
    void SetUp() override { start_server(); }

    // Starts the server with limits of its own: `adjust` changes the defaults.
    void start_server_with(const std::function<void(quic::detail::Limits&)>& adjust) {
        auto limits = std::make_shared<quic::detail::Limits>();
        adjust(*limits);
        QuicServerOptions options;
        options.limits = limits;
        start_server(options);
    }

    // Connects and hands both ends to `body`.
    void with_pair(std::function<rt::awaitable<void>(quic::Connection&, quic::Connection&)> body,
                   std::chrono::milliseconds limit = 20s) {
        run(
            [&]() -> rt::awaitable<void> {
                auto client = co_await connect_to(*server, trusting_test_ca());
                EXPECT_TRUE(client.ok());
                if (!client) co_return;
                auto peer = co_await server->accept();
                EXPECT_TRUE(peer.ok());
                if (!peer) co_return;
                co_await body(*client, *peer);
                co_await client->close(0, "done");
            }(),
            limit);
    }
};

using quic::udp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::vector<std::byte> pattern(std::size_t n) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 31 % 251);
    return out;
}

// What `read` gives of a connection's engine, read on the connection's strand.
template <typename Read>
rt::awaitable<std::invoke_result_t<Read, quic::detail::Core&>> on_strand(const quic::Connection& conn, Read read) {
    using T = std::invoke_result_t<Read, quic::detail::Core&>;
    auto core = quic::detail::Access::core(conn);
    auto value = std::make_shared<T>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::post(core->strand(), [core, value, done, read] {
        *value = read(*core);
        done->store(true);
    });
    const auto finished = [&] { return done->load(); };
    auto ok = co_await eventually(finished);
    EXPECT_TRUE(ok);
    co_return *value;
}

// What the engine of a connection may still send on it.
const auto send_credit = [](quic::detail::Core& c) { return c.send_credit(); };

// A message of `size` bytes (4 at least) whose first four carry `n`, big-endian.
std::vector<std::byte> numbered(std::uint32_t n, std::size_t size) {
    auto m = pattern(size);
    for (int i = 0; i < 4; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::byte>(n >> (24 - 8 * i));
    return m;
}

std::uint32_t number_of(std::span<const std::byte> m) {
    return std::to_integer<std::uint32_t>(m[0]) << 24 | std::to_integer<std::uint32_t>(m[1]) << 16 |
           std::to_integer<std::uint32_t>(m[2]) << 8 | std::to_integer<std::uint32_t>(m[3]);
}

// What a connection's engine and its transport keep of streams.
rt::awaitable<quic::detail::Core::StreamCounts> stream_counts(const quic::Connection& conn) {
    const auto read = [](quic::detail::Core& c) { return c.stream_counts(); };
    auto counts = co_await on_strand(conn, read);
    co_return counts;
}

// What a connection's engine and its transport keep of streams once neither keeps any, or as
// they are when `limit` has passed.
rt::awaitable<quic::detail::Core::StreamCounts> counts_once_settled(const quic::Connection& conn,
                                                                    std::chrono::steady_clock::duration limit) {
    quic::detail::Core::StreamCounts counts;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        co_await rt::sleep(20ms);
        counts = co_await stream_counts(conn);
    } while ((counts.kept != 0 || counts.transport != 0) && std::chrono::steady_clock::now() < deadline);
    co_return counts;
}

// The reader's next stream, or nothing when none came within `limit` or the connection ended.
rt::awaitable<std::optional<quic::RecvStream>> accept_within(quic::Connection& reader,
                                                             std::chrono::steady_clock::duration limit = 10s) {
    asio::steady_timer accept_limit(co_await asio::this_coro::executor, limit);
    auto got = co_await rt::select(reader.async_accept_uni(asio::deferred), accept_limit.async_wait(asio::deferred));
    if (!got.ok<0>() || !got.value<0>().ok()) co_return std::nullopt;
    co_return std::move(*got.value<0>());
}

// Has the sender's transport forget stream `id` once all of it has gone out (as a faulty peer
// would); false when it did not within half a second.
rt::awaitable<bool> forget_once_sent(const quic::Connection& sender, std::int64_t id) {
    const auto forget = [id](quic::detail::Core& core) { return core.forget_sent_stream(id); };
    bool forgotten = false;
    for (int tries = 0; tries < 500 && !forgotten; ++tries) {
        forgotten = co_await on_strand(sender, forget);
        if (!forgotten) co_await rt::sleep(1ms);
    }
    co_return forgotten;
}

// Waits until `done()` holds for as long as `progress()` keeps changing: false once it has not
// changed for `stall`. Thousands of streams take half a minute and more on a loaded machine under a
// sanitizer, while a sender held back for credit stops at once.
template <typename Done, typename Progress>
rt::awaitable<bool> while_progressing(Done done, Progress progress, std::chrono::milliseconds stall = 10s) {
    for (;;) {
        const auto before = progress();
        const bool held = co_await eventually(done, stall);
        if (held) co_return true;
        if (progress() == before) co_return false;
    }
}

TEST_F(QuicLayer, StreamCreditIsGivenOnlyAsTheApplicationReads) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        const auto data = pattern(3'000'000);  // beyond one stream's window
        bool written = false;
        auto writer = [&]() -> rt::awaitable<void> {
            auto s = co_await peer.open_uni();
            EXPECT_TRUE(s.ok());
            if (!s) co_return;
            auto st = co_await s->write_all(asio::buffer(data));
            EXPECT_TRUE(st.ok());
            written = true;
            auto fin = co_await s->finish();
            EXPECT_TRUE(fin.ok());
        };
        auto task = rt::spawn(ex(), writer(), "writer");
        auto stream = co_await client.accept_uni();
        EXPECT_TRUE(stream.ok());
        if (!stream) co_return;
        co_await rt::sleep(300ms);
        EXPECT_FALSE(written) << "the sender got credit that nobody had read for";
        std::vector<std::byte> got(data.size());
        auto st = co_await stream->read_exact(asio::buffer(got));
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(got == data);
        std::array<std::byte, 1> more{};
        auto end = co_await stream->read_some(asio::buffer(more));
        EXPECT_TRUE(end.ok() && *end == 0);  // the stream's end
        co_await task.join();
        EXPECT_TRUE(written);
    });
}

// The peer may have as many unidirectional streams open as the limit says and no more; credit
// for more comes back a step at a time as the reader lets streams go.
TEST_F(QuicLayer, UnidirectionalStreamCreditFollowsReleasedStreams) {
    const quic::detail::Limits limits;  // what the reader's engine offers
    const auto limit = static_cast<std::size_t>(limits.max_streams_uni);
    const auto step = static_cast<std::size_t>(limits.uni_credit_step);
    with_pair(
        [&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
            std::size_t opened = 0;
            auto opener = [&]() -> rt::awaitable<void> {
                for (std::size_t i = 0; i <= limit; ++i) {
                    auto s = co_await peer.open_uni();
                    if (!s) co_return;
                    ++opened;
                    auto st = co_await s->write_all(std::string_view("x"));
                    (void)st;
                }
            };
            auto task = rt::spawn(ex(), opener(), "opener");
            const auto all_held = [&] { return opened == limit; };
            const auto opened_so_far = [&] { return opened; };
            auto held = co_await while_progressing(all_held, opened_so_far);
            EXPECT_TRUE(held) << opened << " opened";
            co_await rt::sleep(200ms);
            EXPECT_EQ(opened, limit);  // the next one waits: nothing was released yet
            std::vector<quic::RecvStream> kept;
            for (std::size_t i = 0; i < step; ++i) {
                auto s = co_await client.accept_uni();
                EXPECT_TRUE(s.ok());
                if (s) kept.push_back(std::move(*s));
            }
            for (std::size_t i = 0; i + 1 < step; ++i) kept[i] = quic::RecvStream();  // released
            co_await rt::sleep(200ms);
            EXPECT_EQ(opened, limit) << "credit for less than a step";
            kept.clear();  // the step is complete
            const auto more_holds = [&] { return opened == limit + 1; };
            auto more = co_await eventually(more_holds, 30s);
            EXPECT_TRUE(more);
            co_await task.join();
        },
        150s);
}

// A relay sends bursts of thousands of one-message streams (every trade is one): while the
// reader keeps up, credit for new streams is always there before the relay needs it.
TEST_F(QuicLayer, AReaderThatKeepsUpNeverHoldsTheSenderBackForStreamCredit) {
    with_pair(
        [&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
            constexpr std::size_t bursts = 4;
            constexpr std::size_t burst = 5000;
            const auto message = pattern(40);
            std::size_t read = 0;
            auto sender = [&]() -> rt::awaitable<void> {
                for (std::size_t b = 0; b < bursts; ++b) {
                    for (std::size_t i = 0; i < burst; ++i) {
                        auto s = co_await peer.open_uni();
                        EXPECT_TRUE(s.ok());
                        if (!s) co_return;
                        const std::span<const std::byte> bytes(message);
                        auto st = co_await write_and_finish(*s, bytes);
                        EXPECT_TRUE(st.ok());
                    }
                    const auto caught_up = [&, b] { return read == (b + 1) * burst; };
                    const auto read_so_far = [&] { return read; };
                    auto up = co_await while_progressing(caught_up, read_so_far);
                    EXPECT_TRUE(up) << read << " read";
                }
            };
            auto task = rt::spawn(ex(), sender(), "sender");
            while (read < bursts * burst) {
                auto streams = co_await client.async_accept_uni_streams(tuple_awaitable);
                auto& [ec, batch] = streams;
                EXPECT_FALSE(ec);
                EXPECT_TRUE(batch.ok());
                if (ec || !batch) break;
                for (const auto& stream : *batch) {
                    EXPECT_TRUE(stream.whole && stream.head == message);
                    ++read;
                }
            }
            co_await task.join();
            const auto credit_waits = [](quic::detail::Core& c) { return c.uni_credit_waits(); };
            const auto waits = co_await on_strand(peer, credit_waits);
            EXPECT_EQ(waits, 0u) << "the sender waited for stream credit";
        },
        150s);
}

// A relay may write each message on a stream of its own and never end the stream. A reader that
// lets each stream go as soon as its message is in, as the relay client does (dropping the
// handle: the sender is asked to stop, and answers with a reset), keeps such a sender going at a
// thousand streams a second for far longer than streams left waiting for their end could: past
// `unended_uni_credited` of those, the sender would get no credit for new streams until their
// waits were over, and would stop within seconds. Every message arrives, the sender never waits
// for stream credit, and nothing is left waiting once it is done. The sender keeps within a few
// thousand streams of what the reader has read, well inside its credit, so that a slow reader (a
// loaded machine, a sanitizer) only slows it down.
TEST_F(QuicLayer, ASenderThatNeverEndsItsStreamsIsNeverHeldBackForStreamCredit) {
    const quic::detail::Limits limits;       // what the reader's engine offers
    constexpr std::uint32_t count = 20'000;  // 20 s at a thousand a second
    constexpr std::uint32_t per_tick = 10;   // a tick every 10 ms
    constexpr auto tick = 10ms;
    constexpr std::uint32_t ahead = 2'000;  // streams sent and not yet read, at most
    constexpr std::size_t message_size = 60;
    ASSERT_GT(count, limits.unended_uni_credited + limits.max_streams_uni);
    ASSERT_LT(ahead + 2 * limits.uni_credit_step, limits.max_streams_uni);
    with_pair(
        [&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
            std::uint32_t read = 0;
            std::vector<quic::SendStream> open;  // never finished: dropping one would end it
            open.reserve(count);
            std::chrono::steady_clock::duration longest_open{};  // for the report of a failure
            auto sender = [&]() -> rt::awaitable<void> {
                auto next = std::chrono::steady_clock::now();
                for (std::uint32_t first = 0; first < count; first += per_tick) {
                    const auto near = [&, first] { return first - read < ahead; };
                    const auto read_so_far = [&] { return read; };
                    auto up = co_await while_progressing(near, read_so_far);
                    EXPECT_TRUE(up) << read << " read of " << first << " sent";
                    if (!up) co_return;
                    for (std::uint32_t n = first; n < first + per_tick; ++n) {
                        const auto opening = std::chrono::steady_clock::now();
                        auto s = co_await peer.open_uni();
                        EXPECT_TRUE(s.ok());
                        if (!s) co_return;
                        longest_open = std::max(longest_open, std::chrono::steady_clock::now() - opening);
                        const auto message = numbered(n, message_size);
                        const asio::const_buffer bytes(message.data(), message.size());
                        auto wrote = co_await s->write_all(bytes);
                        EXPECT_TRUE(wrote.ok());
                        open.push_back(std::move(*s));
                    }
                    // Ticks missed while held up are skipped, not made up for in a burst.
                    next = std::max(next + tick, std::chrono::steady_clock::now());
                    const auto left = next - std::chrono::steady_clock::now();
                    if (left > 0s) co_await rt::sleep(left);
                }
                const auto all_read = [&] { return read == count; };
                const auto read_so_far = [&] { return read; };
                auto done = co_await while_progressing(all_read, read_so_far);
                EXPECT_TRUE(done) << read << " read";
            };
            auto sending = rt::spawn(ex(), sender(), "sender");

            std::vector<bool> seen(count, false);
            std::size_t wrong = 0;
            while (read < count) {
                asio::steady_timer limit(ex(), 30s);
                auto got = co_await rt::select(client.async_accept_uni_streams(asio::deferred),
                                               limit.async_wait(asio::deferred));
                if (!got.ok<0>() || !got.value<0>().ok()) {
                    ADD_FAILURE() << "no stream for 30 s after " << read;
                    break;
                }
                for (auto& in : *got.value<0>()) {
                    std::vector<std::byte> message = std::move(in.head);
                    const std::size_t known = std::min(message.size(), message_size);
                    message.resize(message_size);
                    if (known < message_size) {  // the rest in a later packet
                        const asio::mutable_buffer rest(message.data() + known, message_size - known);
                        auto st = co_await in.rest.read_exact(rest);
                        EXPECT_TRUE(st.ok()) << st.error();
                    }
                    EXPECT_FALSE(in.whole) << "the sender ended a stream";
                    in.rest = quic::RecvStream();  // let go: the sender is asked to stop
                    const std::uint32_t n = number_of(message);
                    if (n < count && !seen[n] && message == numbered(n, message_size)) {
                        seen[n] = true;
                    } else {
                        ++wrong;
                    }
                    ++read;
                }
            }
            co_await sending.join();
            EXPECT_EQ(read, count);
            EXPECT_EQ(wrong, 0u);
            const auto credit_waits = [](quic::detail::Core& c) { return c.uni_credit_waits(); };
            const auto waits = co_await on_strand(peer, credit_waits);
            EXPECT_EQ(waits, 0u) << "the sender waited for stream credit, at most "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(longest_open).count()
                                 << " ms";
            // Every stream was reset at the reader's stop, and freed then: none waits for its end.
            const auto counts = co_await counts_once_settled(client, 10s);
            EXPECT_EQ(counts.kept, 0u) << "streams the reader's engine still keeps";
            EXPECT_EQ(counts.transport, 0u) << "streams the reader's transport still keeps";
            const auto held = [](quic::detail::Core& c) { return c.uni_credit_held(); };
            const auto held_back = co_await on_strand(client, held);
            EXPECT_EQ(held_back, 0u) << "stream credit held back";
            open.clear();
        },
        170s);
}

// A server whose connections offer small windows and few streams, so that a sender soon needs
// more credit.
class QuicLayerSmallWindows : public QuicLayer {
protected:
    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) {
            limits.stream_window = 16 * 1024;
            limits.connection_window = 48 * 1024;
            limits.max_streams_uni = 8;
            limits.uni_credit_step = 2;
        });
    }
};

// Credit goes out as it is given back, even where the receiver lets acknowledgements wait (here
// an hour, for any number of packets): a sender that needs more, a step of two streams or half
// a small window at a time, keeps going.
TEST_F(QuicLayerSmallWindows, CreditNeverWaitsForTheAcknowledgementWait) {
    enum class Kind { Streams, Data };
    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case c : {Case{"stream credit: one-message streams", Kind::Streams},
                         Case{"stream and connection data credit: one long stream", Kind::Data}}) {
        SCOPED_TRACE(c.name);
        // The roles are turned: the server's connection reads what the client sends.
        with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
            const auto long_wait = [](quic::detail::Core& core) {
                core.set_ack_wait(std::chrono::hours(1), std::numeric_limits<std::size_t>::max());
                return true;
            };
            auto set = co_await on_strand(peer, long_wait);
            EXPECT_TRUE(set);
            if (c.kind == Kind::Streams) {
                constexpr std::size_t count = 200;  // 25 times the streams the receiver allows at once
                const auto message = pattern(20);
                auto sender = [&]() -> rt::awaitable<void> {
                    for (std::size_t i = 0; i < count; ++i) {
                        auto s = co_await client.open_uni();
                        EXPECT_TRUE(s.ok());
                        if (!s) co_return;
                        const std::span<const std::byte> bytes(message);
                        auto st = co_await write_and_finish(*s, bytes);
                        EXPECT_TRUE(st.ok());
                    }
                };
                auto task = rt::spawn(ex(), sender(), "sender");
                std::size_t read = 0;
                while (read < count) {
                    auto streams = co_await peer.async_accept_uni_streams(tuple_awaitable);
                    auto& [ec, batch] = streams;
                    EXPECT_TRUE(!ec && batch.ok());
                    if (ec || !batch) break;
                    for (const auto& stream : *batch) {
                        EXPECT_TRUE(stream.whole && stream.head == message);
                        ++read;
                    }
                }
                co_await task.join();
                EXPECT_EQ(read, count);
            } else {
                const auto data = pattern(1'000'000);  // 60 stream windows, 20 connection windows
                auto sender = [&]() -> rt::awaitable<void> {
                    auto s = co_await client.open_uni();
                    EXPECT_TRUE(s.ok());
                    if (!s) co_return;
                    auto st = co_await s->write_all(asio::buffer(data));
                    auto fin = co_await s->finish();
                    EXPECT_TRUE(st.ok() && fin.ok());
                };
                auto task = rt::spawn(ex(), sender(), "sender");
                auto stream = co_await peer.accept_uni();
                EXPECT_TRUE(stream.ok());
                if (!stream) co_return;
                std::vector<std::byte> got(data.size());
                auto st = co_await stream->read_exact(asio::buffer(got));
                EXPECT_TRUE(st.ok());
                EXPECT_TRUE(got == data);
                co_await task.join();
            }
        });
    }
}

// A client connection made through `path` (established), and the server's end of it.
rt::awaitable<Result<std::pair<quic::Connection, quic::Connection>>> connect_through(const LossyPath& path,
                                                                                     QuicServer& server,
                                                                                     quic::ConnectOptions options) {
    auto connecting = quic::connect_quic(co_await asio::this_coro::executor, path.address(), "localhost",
                                         std::string(quic::relay_alpn), options);
    if (!connecting) co_return Error{connecting.error()};
    auto established = co_await connecting->established();
    if (!established) co_return Error{established.error()};
    auto accepted = co_await server.accept();
    if (!accepted) co_return Error{accepted.error()};
    co_return std::make_pair(std::move(*established), std::move(*accepted));
}

// Streams the peer opens one after another, each let go once read, leave nothing behind on
// either end, however the reader finished with them and however they ended: a long-lived
// connection that is sent a stream now and then must not grow (each one the transport kept
// held about 230 bytes).
TEST_F(QuicLayer, StreamsLetGoLeaveNothingBehind) {
    enum class End {
        AfterMessage,   // the sender ends each stream once its message is written
        WithMessage,    // in the packet of the message (so the reader takes it whole)
        AfterRelease,   // only once the reader let it go: the sender is asked to stop first
        AfterLostStop,  // the same, but the reader's stop is lost until the end is acknowledged:
                        // the sender, done, never resets
        ResetFirst,     // the stream's first frame is a RESET_STREAM
    };
    struct Case {
        const char* name;
        End end;
        bool read_to_end;  // read the stream's end too, or only the message
        bool batches;      // the reader takes streams a batch at a time, with what arrived of them
        int count;
    };
    const Case cases[] = {
        {"read to the end", End::AfterMessage, true, false, 1500},
        {"released after the message", End::AfterMessage, false, false, 1500},
        {"released before the end was sent", End::AfterRelease, false, false, 1500},
        {"taken whole, a batch at a time", End::WithMessage, false, true, 1500},
        {"taken a batch at a time, the end coming later", End::AfterMessage, false, true, 1500},
        {"released before the end, which is acknowledged before the stop arrives", End::AfterLostStop, false, false,
         20},
        {"reset before any data", End::ResetFirst, false, false, 300},
        {"reset before any data, taken a batch at a time", End::ResetFirst, false, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lost stops need a path that can lose them; the others go straight.
        std::optional<LossyPath> path;
        if (c.end == End::AfterLostStop) {
            path.emplace(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        }
        run(
            [&]() -> rt::awaitable<void> {
                auto target =
                    path ? path->address() : udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port());
                auto connecting = quic::connect_quic(ex(), target, "localhost", quic::relay_alpn, trusting_test_ca());
                EXPECT_TRUE(connecting.ok());
                if (!connecting) co_return;
                auto established = co_await connecting->established();
                EXPECT_TRUE(established.ok());
                if (!established) co_return;
                auto& client = *established;
                auto accepted = co_await server->accept();
                EXPECT_TRUE(accepted.ok());
                if (!accepted) co_return;
                auto& peer = *accepted;
                const auto message = pattern(8);
                int released = 0;
                int ended = 0;
                auto sender = [&]() -> rt::awaitable<void> {
                    for (int i = 0; i < c.count; ++i) {
                        auto s = co_await peer.open_uni();
                        EXPECT_TRUE(s.ok());
                        if (!s) co_return;
                        if (c.end == End::ResetFirst) {
                            s->reset(7);
                            continue;
                        }
                        if (c.end == End::WithMessage) {
                            const std::span<const std::byte> bytes(message);
                            auto st = co_await write_and_finish(*s, bytes);
                            EXPECT_TRUE(st.ok());
                            continue;
                        }
                        auto st = co_await s->write_all(asio::buffer(message));
                        EXPECT_TRUE(st.ok());
                        if (c.end == End::AfterRelease || c.end == End::AfterLostStop) {
                            const auto let_go = [&] { return released > i; };
                            auto went = co_await eventually(let_go);
                            EXPECT_TRUE(went);
                        }
                        // Once the reader has let the stream go, the end may be refused (it asked
                        // the sender to stop): what matters is what each side keeps afterwards.
                        auto fin = co_await s->finish();
                        if (c.end == End::AfterMessage || c.end == End::AfterLostStop) {
                            EXPECT_TRUE(fin.ok());
                        }
                        ++ended;
                    }
                };
                auto task = rt::spawn(ex(), sender(), "sender");
                const auto sent_packets = [](quic::detail::Core& core) { return core.packets_sent(); };
                // Lets a stream go; with a lossy path, its stop is lost until the sender's end
                // has reached the reader (whose acknowledgement of it then goes first).
                auto let_go = [&](quic::RecvStream stream, int i) -> rt::awaitable<void> {
                    if (!path) {
                        stream = quic::RecvStream();
                        ++released;
                        co_return;
                    }
                    path->lose_to_server = true;
                    const auto before = co_await on_strand(client, sent_packets);
                    const auto to_client = path->to_client;
                    stream = quic::RecvStream();
                    const auto stop_sent = [&]() -> rt::awaitable<bool> {
                        auto now = co_await on_strand(client, sent_packets);
                        co_return now > before;
                    };
                    bool sent = false;
                    for (int tries = 0; tries < 500 && !sent; ++tries) {
                        sent = co_await stop_sent();
                        if (!sent) co_await rt::sleep(2ms);
                    }
                    EXPECT_TRUE(sent);
                    ++released;
                    const auto end_passed = [&] { return ended > i && path->to_client > to_client; };
                    auto passed = co_await eventually(end_passed);
                    EXPECT_TRUE(passed);
                    co_await rt::sleep(50ms);  // the reader takes the end in, its answer is lost
                    path->lose_to_server = false;
                };
                int handled = 0;
                while (handled < c.count) {
                    if (c.batches) {
                        auto streams = co_await client.async_accept_uni_streams(tuple_awaitable);
                        auto& [ec, batch] = streams;
                        EXPECT_TRUE(!ec && batch.ok());
                        if (ec || !batch) break;
                        for (auto& stream : *batch) {
                            if (c.end == End::ResetFirst) {
                                std::array<std::byte, 1> one{};
                                auto r = co_await stream.rest.read_some(asio::buffer(one));
                                EXPECT_FALSE(r.ok());
                            } else {
                                EXPECT_TRUE(stream.head == message);
                                EXPECT_TRUE(stream.whole || c.end != End::WithMessage);
                            }
                            co_await let_go(std::move(stream.rest), handled);
                            ++handled;
                        }
                        continue;
                    }
                    auto stream = co_await client.accept_uni();
                    EXPECT_TRUE(stream.ok());
                    if (!stream) break;
                    std::vector<std::byte> got(message.size());
                    auto st = co_await stream->read_exact(asio::buffer(got));
                    EXPECT_EQ(st.ok(), c.end != End::ResetFirst);
                    if (c.read_to_end) {
                        std::array<std::byte, 1> more{};
                        auto end = co_await stream->read_some(asio::buffer(more));
                        EXPECT_TRUE(end.ok() && *end == 0);
                    }
                    co_await let_go(std::move(*stream), handled);
                    ++handled;
                }
                co_await task.join();
                EXPECT_EQ(handled, c.count);
                // The last streams' ends and acknowledgements may still be on their way.
                quic::detail::Core::StreamCounts at_client;
                quic::detail::Core::StreamCounts at_peer;
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                for (;;) {
                    at_client = co_await stream_counts(client);
                    at_peer = co_await stream_counts(peer);
                    const bool clear = at_client.kept == 0 && at_client.transport == 0 && at_peer.kept == 0;
                    if (clear || std::chrono::steady_clock::now() >= deadline) break;
                    co_await rt::sleep(20ms);
                }
                EXPECT_EQ(at_client.kept, 0u) << "streams the reader's engine still keeps";
                EXPECT_EQ(at_client.transport, 0u) << "streams the reader's transport still keeps";
                EXPECT_EQ(at_peer.kept, 0u) << "streams the sender's engine still keeps";
                // Everything sent was read or let go: the sender may send a window's worth, no
                // more. (Credit given back for bytes that were never sent would show here.)
                co_await rt::sleep(300ms);
                const auto credit = co_await on_strand(peer, send_credit);
                EXPECT_LE(credit, quic::detail::Limits{}.connection_window) << "the sender's connection credit";
                co_await client.close(0, "done");
            }(),
            30s);
        if (path) path->close();
    }
}

// A reader whose windows are small (16 KiB a stream, 24 KiB for the connection), so that a few
// streams' worth of credit the reader never gives back would use the connection's up.
class QuicLayerTightConnectionWindow : public QuicLayer {
protected:
    static constexpr std::size_t stream_window = 16 * 1024;
    static constexpr std::size_t connection_window = 24 * 1024;

    static void tight(quic::detail::Limits& limits) {
        limits.stream_window = stream_window;
        limits.connection_window = connection_window;
    }
    void SetUp() override { start_server_with(tight); }
};

// The reader lets each stream go after its first bytes, while the sender's packets to it are
// lost (for 1.5 s, longer than the reader waits for such a stream's end): the rest of the stream,
// its end and the sender's reset arrive only after the reader's transport has forgotten the
// stream. What the stream carried beyond what the reader saw must still come back to the sender
// as connection credit: streams keep arriving, however many were let go so.
TEST_F(QuicLayerTightConnectionWindow, StreamsLetGoUnderLossNeverUseUpTheConnectionWindow) {
    constexpr int rounds = 6;  // each costs a whole stream window, more than the connection's in all
    constexpr auto blackout = 1500ms;
    constexpr std::size_t head_size = 1024;
    LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    run(
        [&]() -> rt::awaitable<void> {
            auto pair = co_await connect_through(path, *server, trusting_test_ca());
            EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
            if (!pair) co_return;
            auto& [sender, reader] = *pair;
            const auto head = pattern(head_size);
            const auto rest = pattern(stream_window - head_size);
            int arrived = 0;
            for (int round = 0; round < rounds; ++round) {
                auto opened = co_await sender.open_uni();
                EXPECT_TRUE(opened.ok());
                if (!opened) break;
                auto out = std::make_shared<quic::SendStream>(std::move(*opened));
                const asio::const_buffer head_bytes(head.data(), head.size());
                auto wrote = co_await out->write_all(head_bytes);
                EXPECT_TRUE(wrote.ok());

                auto got = co_await accept_within(reader);
                if (!got) {
                    ADD_FAILURE() << "stream " << round + 1 << " did not arrive after " << round
                                  << " streams let go under loss; the reader's connection: "
                                  << reader.close_reason().value_or("open");
                    break;
                }
                auto in = std::move(*got);
                std::vector<std::byte> first(head_size);
                const asio::mutable_buffer first_bytes(first.data(), first.size());
                asio::steady_timer read_limit(ex(), 10s);
                auto read = co_await rt::select(in.async_read_exact(first_bytes, asio::deferred),
                                                read_limit.async_wait(asio::deferred));
                const bool head_read = read.ok<0>() && read.value<0>().ok() && first == head;
                EXPECT_TRUE(head_read) << "the first bytes of stream " << round + 1;
                if (!head_read) break;
                ++arrived;

                // The rest of the stream and its end go out, and are lost; then the reader lets
                // the stream go (the sender answers with a reset, lost as well).
                const auto blackout_end = std::chrono::steady_clock::now() + blackout;
                path.lose_to_server = true;
                const auto lost_before = path.lost_to_server;
                auto write_rest = [out, &rest]() -> rt::awaitable<void> {
                    // Refused once the reader's stop has come: that is the point.
                    const asio::const_buffer rest_bytes(rest.data(), rest.size());
                    auto st = co_await out->write_all(rest_bytes);
                    if (st) st = co_await out->finish();
                    (void)st;
                };
                auto writer = rt::spawn(ex(), write_rest(), "rest of the stream");
                const auto rest_lost = [&] { return path.lost_to_server > lost_before; };
                auto lost = co_await eventually(rest_lost);
                EXPECT_TRUE(lost);
                co_await rt::sleep(100ms);  // the whole rest that the sender may send has gone out
                in = quic::RecvStream();
                const std::chrono::steady_clock::duration left = std::max<std::chrono::steady_clock::duration>(
                    blackout_end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
                co_await rt::sleep(left);
                path.lose_to_server = false;
                co_await writer.join();
            }
            EXPECT_EQ(arrived, rounds);
            // Each late end was counted once: the sender is allowed no more than the window.
            co_await rt::sleep(300ms);
            const auto credit = co_await on_strand(sender, send_credit);
            EXPECT_LE(credit, connection_window) << "the sender's connection credit";
            co_await sender.close(0, "done");
        }(),
        90s);
    path.close();
}

// A reader with room for 8 streams of the peer's, of which at most 2 may wait for their end
// once let go. The reader lets each stream go after its first bytes while nothing it sends gets
// through, so its stops do not arrive and the sender never ends the streams: all 8 wait, and the
// credit for all but 2 of them is held back. Once the path is whole again the sender answers
// the stops with resets, every stream is freed and the credit is given back in full: the sender
// opens 8 streams again.
class QuicLayerFewUnendedStreams : public QuicLayer {
protected:
    static constexpr std::uint64_t streams = 8;
    static constexpr std::size_t credited = 2;

    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) {
            limits.max_streams_uni = streams;
            limits.uni_credit_step = 1;
            limits.unended_uni_credited = credited;
        });
    }
};

TEST_F(QuicLayerFewUnendedStreams, StreamsLetGoWithoutTheirEndHoldBackCreditUntilTheyEnd) {
    LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    run(
        [&]() -> rt::awaitable<void> {
            auto pair = co_await connect_through(path, *server, trusting_test_ca());
            EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
            if (!pair) co_return;
            auto& [sender, reader] = *pair;
            const auto head = pattern(100);
            // Opens `streams` streams, writes the head on each and leaves it open; the reader
            // reads each head and lets the stream go.
            std::vector<quic::SendStream> open;
            const auto round = [&]() -> rt::awaitable<bool> {
                for (std::uint64_t i = 0; i < streams; ++i) {
                    asio::steady_timer limit(ex(), 10s);
                    auto opened =
                        co_await rt::select(sender.async_open_uni(asio::deferred), limit.async_wait(asio::deferred));
                    if (!opened.ok<0>() || !opened.value<0>().ok()) {
                        ADD_FAILURE() << "no credit for stream " << i + 1;
                        co_return false;
                    }
                    open.push_back(std::move(*opened.value<0>()));
                    const asio::const_buffer head_bytes(head.data(), head.size());
                    auto wrote = co_await open.back().write_all(head_bytes);
                    EXPECT_TRUE(wrote.ok());
                    auto in = co_await reader.accept_uni();
                    EXPECT_TRUE(in.ok());
                    if (!in) co_return false;
                    std::vector<std::byte> got(head.size());
                    auto read = co_await in->read_exact(asio::buffer(got));
                    EXPECT_TRUE(read.ok() && got == head);
                }
                co_return true;
            };
            const auto held = [](quic::detail::Core& c) { return c.uni_credit_held(); };

            path.lose_to_client = true;
            const bool first = co_await round();
            EXPECT_TRUE(first);
            co_await rt::sleep(500ms);  // the streams' waits for their ends are over, and go on
            const auto waiting = co_await stream_counts(reader);
            EXPECT_EQ(waiting.kept, streams) << "streams let go that wait for their end";
            const auto held_back = co_await on_strand(reader, held);
            EXPECT_EQ(held_back, streams - credited);

            path.lose_to_client = false;
            quic::detail::Core::StreamCounts after{};
            std::uint64_t still_held = 0;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            do {
                co_await rt::sleep(50ms);
                after = co_await stream_counts(reader);
                still_held = co_await on_strand(reader, held);
            } while ((after.kept != 0 || still_held != 0) && std::chrono::steady_clock::now() < deadline);
            EXPECT_EQ(after.kept, 0u) << "streams still waiting once the path is whole";
            EXPECT_EQ(after.transport, 0u);
            EXPECT_EQ(still_held, 0u);
            open.clear();
            const bool second = co_await round();
            EXPECT_TRUE(second) << "the credit held back was not given back";
            co_await sender.close(0, "done");
        }(),
        60s);
    path.close();
}

// A reader with the tight windows (16 KiB a stream, 24 KiB for the connection) whose streams
// let go before their end wait for it 2 s at least (in place of 30 s).
class QuicLayerUnansweredStops : public QuicLayerTightConnectionWindow {
protected:
    static constexpr auto wait = 2s;

    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) {
            tight(limits);
            limits.unended_uni_wait = wait;
        });
    }
};

// A sender that forgets each stream once its bytes are out: the first packet of each is lost on
// the path and never sent again, and the reader's stop is never answered, so the stream never
// ends. What arrived of it beyond the lost packet stays in the reader's transport, which gave
// the connection credit for it back at the stop: the sender may go on so for ever. The reader
// lets each stream go as soon as it is handed over. It must end the connection, telling the
// sender why: once what such streams hold passes the connection window (many streams), or once
// one has waited its time (a few streams, holding less).
TEST_F(QuicLayerUnansweredStops, APeerThatNeverEndsStreamsItWasAskedToStopIsCutOff) {
    struct Case {
        const char* name;
        int streams;       // the sender goes on until the connection ends, at most this many
        const char* text;  // in the reader's end text
        bool waits;        // ended by the wait (else by what the streams hold)
    };
    const Case cases[] = {
        {"many streams: what they hold outgrows the connection window", 24,
         "more than the connection window of 24576 bytes", false},
        {"two streams: they wait too long", 2, "after being asked to stop sending it (neither reset nor ended)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        run(
            [&]() -> rt::awaitable<void> {
                auto pair = co_await connect_through(path, *server, trusting_test_ca());
                EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
                if (!pair) co_return;
                auto& [sender, reader] = *pair;
                co_await rt::sleep(300ms);        // the path's size is probed with large packets early on
                const auto body = pattern(3000);  // three packets; the first is lost
                const auto held = [](quic::detail::Core& core) { return core.unended_uni_held(); };
                std::uint64_t most_held = 0;
                int sent = 0;
                std::optional<std::chrono::steady_clock::time_point> first_let_go;
                for (; sent < c.streams && !reader.close_reason(); ++sent) {
                    auto opened = co_await sender.open_uni();
                    if (!opened) break;  // the connection has ended
                    const std::int64_t id = opened->id();
                    // The reader's answers are lost until the sender has forgotten the stream:
                    // acknowledgements of the later packets would have the lost one sent again.
                    path.lose_to_client = true;
                    path.lose_next_large_to_server = true;
                    const asio::const_buffer body_bytes(body.data(), body.size());
                    auto wrote = co_await opened->write_all(body_bytes);
                    EXPECT_TRUE(wrote.ok());
                    const bool forgotten = co_await forget_once_sent(sender, id);
                    EXPECT_TRUE(forgotten);
                    EXPECT_FALSE(path.lose_next_large_to_server) << "the stream's first packet went through";
                    path.lose_to_client = false;
                    *opened = quic::SendStream();

                    auto got = co_await accept_within(reader);
                    if (!got) break;  // ended, or lost: told below
                    auto in = std::move(*got);
                    if (!first_let_go) first_let_go = std::chrono::steady_clock::now();
                    in = quic::RecvStream();  // let go at once
                    co_await rt::sleep(20ms);
                    const auto now_held = co_await on_strand(reader, held);
                    most_held = std::max(most_held, now_held);
                }
                asio::steady_timer end_limit(ex(), wait + 10s);
                auto ended =
                    co_await rt::select(reader.async_wait_closed(asio::deferred), end_limit.async_wait(asio::deferred));
                const auto ended_at = std::chrono::steady_clock::now();
                EXPECT_TRUE(ended.ok<0>()) << "the reader's connection goes on";
                const std::string text = reader.close_reason().value_or("");
                EXPECT_NE(text.find(c.text), std::string::npos) << text;
                EXPECT_LE(most_held, connection_window) << "what streams let go held while the connection lasted";
                if (c.waits) {
                    EXPECT_EQ(sent, c.streams);
                    EXPECT_GE(ended_at - first_let_go.value_or(ended_at), wait) << "cut off before the wait was over";
                } else {
                    EXPECT_LT(sent, c.streams) << "the connection lasted while the streams' bytes grew";
                }
                // The sender is told why, as a protocol violation.
                asio::steady_timer told_limit(ex(), 5s);
                auto told = co_await rt::select(sender.async_wait_closed(asio::deferred),
                                                told_limit.async_wait(asio::deferred));
                EXPECT_TRUE(told.ok<0>());
                const auto info = sender.close_info();
                EXPECT_TRUE(info && info->by_peer && !info->application && info->code == 0xa)
                    << sender.close_reason().value_or("(still open)");
            }(),
            60s);
        path.close();
    }
}

// A sender that forgets a stream whose only packet is held back on the path, then opens the next
// one: the reader is handed both (the first opened only by the second) and lets both go. No
// frame of the first comes while it waits: it holds nothing, and is freed once it has waited its
// time, the connection going on. When its frame does come after all, the transport keeps a
// record of it again, which is freed in turn once it has waited; new streams still get through.
TEST_F(QuicLayerUnansweredStops, AStreamOfWhichNothingCameIsFreedAfterItsWaitAndAgainWhenItComes) {
    LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    run(
        [&]() -> rt::awaitable<void> {
            auto pair = co_await connect_through(path, *server, trusting_test_ca());
            EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
            if (!pair) co_return;
            auto& [sender, reader] = *pair;
            co_await rt::sleep(300ms);
            const auto body = pattern(LossyPath::large + 100);  // one large packet
            const asio::const_buffer body_bytes(body.data(), body.size());
            const auto send_one = [&]() -> rt::awaitable<bool> {
                auto out = co_await sender.open_uni();
                if (!out) co_return false;
                auto wrote = co_await out->write_all(body_bytes);
                auto fin = co_await out->finish();
                co_return wrote.ok() && fin.ok();
            };

            auto ghost = co_await sender.open_uni();
            EXPECT_TRUE(ghost.ok());
            if (!ghost) co_return;
            const std::int64_t id = ghost->id();
            path.hold_next_large_to_server = true;
            auto wrote = co_await ghost->write_all(body_bytes);
            EXPECT_TRUE(wrote.ok());
            const bool forgotten = co_await forget_once_sent(sender, id);
            EXPECT_TRUE(forgotten);
            *ghost = quic::SendStream();
            EXPECT_FALSE(path.hold_next_large_to_server) << "the stream's packet was not held";
            const bool next_sent = co_await send_one();
            EXPECT_TRUE(next_sent);

            int handed = 0;
            while (handed < 2) {
                auto got = co_await accept_within(reader);
                if (!got) break;
                ++handed;  // let go at once
            }
            EXPECT_EQ(handed, 2);
            const auto let_go_at = std::chrono::steady_clock::now();

            // Freed once waited, with nothing kept in the transport either (it never had a record).
            const auto kept_nothing = [&](const char* when) -> rt::awaitable<bool> {
                quic::detail::Core::StreamCounts counts;
                const auto deadline = std::chrono::steady_clock::now() + wait + 10s;
                do {
                    co_await rt::sleep(50ms);
                    counts = co_await stream_counts(reader);
                } while ((counts.kept != 0 || counts.transport != 0) && !reader.close_reason() &&
                         std::chrono::steady_clock::now() < deadline);
                EXPECT_EQ(counts.kept, 0u) << when;
                EXPECT_EQ(counts.transport, 0u) << when;
                EXPECT_FALSE(reader.close_reason()) << when << ": " << *reader.close_reason();
                co_return counts.kept == 0 && counts.transport == 0 && !reader.close_reason();
            };
            const bool freed = co_await kept_nothing("the stream of which nothing came");
            EXPECT_GE(std::chrono::steady_clock::now() - let_go_at, wait) << "freed before its wait was over";
            if (!freed) co_return;

            path.release_held();  // its frame comes after all
            const auto recorded = [&]() -> rt::awaitable<bool> {
                const auto counts = co_await stream_counts(reader);
                co_return counts.transport != 0;
            };
            bool seen = false;
            for (int i = 0; i < 100 && !seen; ++i) {
                seen = co_await recorded();
                if (!seen) co_await rt::sleep(10ms);
            }
            EXPECT_TRUE(seen) << "the late frame made no record in the transport";
            const bool freed_again = co_await kept_nothing("the stream whose frame came late");
            EXPECT_TRUE(freed_again);

            const bool later_sent = co_await send_one();
            EXPECT_TRUE(later_sent);
            auto later = co_await reader.accept_uni();
            EXPECT_TRUE(later.ok()) << (later ? std::string() : later.error());
            co_await sender.close(0, "done");
        }(),
        60s);
    path.close();
}

// What a connection's transport has allocated and not yet freed, counted by the allocator it is
// given: each block carries its size in front of it. Apart from the engine's own count of what
// streams hold, this is what the transport truly keeps.
class CountingTransportMemory {
public:
    CountingTransportMemory() : mem_{this, &allocate, &release, &allocate_zeroed, &reallocate} {}
    CountingTransportMemory(const CountingTransportMemory&) = delete;
    CountingTransportMemory& operator=(const CountingTransportMemory&) = delete;

    const ngtcp2_mem* mem() const { return &mem_; }
    std::int64_t live() const { return live_.load(); }

private:
    static constexpr std::size_t front = alignof(std::max_align_t);

    static CountingTransportMemory& of(void* user) { return *static_cast<CountingTransportMemory*>(user); }
    static void* place(void* block, std::size_t size, void* user) {
        if (block == nullptr) return nullptr;
        std::memcpy(block, &size, sizeof size);
        of(user).live_ += static_cast<std::int64_t>(size);
        return static_cast<std::byte*>(block) + front;
    }
    static void* allocate(std::size_t size, void* user) { return place(std::malloc(size + front), size, user); }
    static void* allocate_zeroed(std::size_t n, std::size_t size, void* user) {
        return place(std::calloc(1, n * size + front), n * size, user);
    }
    static void release(void* ptr, void* user) {
        if (ptr == nullptr) return;
        void* block = static_cast<std::byte*>(ptr) - front;
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        of(user).live_ -= static_cast<std::int64_t>(size);
        std::free(block);
    }
    static void* reallocate(void* ptr, std::size_t size, void* user) {
        if (ptr == nullptr) return allocate(size, user);
        void* block = static_cast<std::byte*>(ptr) - front;
        std::size_t old = 0;
        std::memcpy(&old, block, sizeof old);
        void* moved = std::realloc(block, size + front);
        if (moved == nullptr) return nullptr;
        of(user).live_ -= static_cast<std::int64_t>(old);
        return place(moved, size, user);
    }

    ngtcp2_mem mem_;
    std::atomic<std::int64_t> live_{0};
};

// A reader with the tight windows whose streams let go before their end wait for it 20 s, and
// whose transport's allocations are counted (the counter outlives every connection of the test).
class QuicLayerStoppedReorderBuffers : public QuicLayerTightConnectionWindow {
protected:
    static constexpr auto wait = 20s;

    static CountingTransportMemory& reader_memory() {
        static auto* memory = new CountingTransportMemory;  // never freed: connections may outlive a test
        return *memory;
    }
    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) {
            tight(limits);
            limits.unended_uni_wait = wait;
            limits.transport_mem = reader_memory().mem();
        });
    }
};

// Each round the first packet of a new 14,000-byte stream is held back on the path; the reader
// lets the stream go as soon as it is handed over, and its stop is lost; then the held packet
// arrives, which fills the stream's hole after the stop (the transport, told to stop, no longer
// empties its reorder buffer: the pieces stay); then the sender forgets the stream, with no
// reset. Nothing ever ends such a stream before its wait, and
// the transport gave the connection credit for its bytes back at the stop: what these streams
// keep in the transport, measured by its allocator, must stay within the connection window, the
// connection being ended once they would keep more.
TEST_F(QuicLayerStoppedReorderBuffers, WhatStreamsLetGoKeepInTheTransportStaysWithinTheWindow) {
    constexpr int most_rounds = 16;  // 16 KiB of pieces each: far past the 24 KiB window
    constexpr std::size_t stream_size = 14'000;
    // Besides what the streams hold, the transport keeps per stream its record and its buffer's
    // bookkeeping; this much is allowed for that.
    constexpr std::int64_t bookkeeping = 8 * 1024;
    LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    run(
        [&]() -> rt::awaitable<void> {
            auto pair = co_await connect_through(path, *server, trusting_test_ca());
            EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
            if (!pair) co_return;
            auto& [sender, reader] = *pair;
            co_await rt::sleep(300ms);  // the path's size is probed with large packets early on
            const auto body = pattern(stream_size);
            // One round; with `forget`, the sender forgets the stream afterwards (else it answers
            // the stop with a reset once the path lets it through). False once the connection
            // has ended.
            const auto round = [&](bool forget) -> rt::awaitable<bool> {
                auto opened = co_await sender.open_uni();
                if (!opened) co_return false;  // the connection has ended
                const std::int64_t id = opened->id();
                path.lose_to_client = true;  // acknowledgements and the stop, until the sender forgets
                path.hold_next_large_to_server = true;
                const auto large_before = path.large_to_server;
                const asio::const_buffer body_bytes(body.data(), body.size());
                auto wrote = co_await opened->write_all(body_bytes);
                EXPECT_TRUE(wrote.ok());

                auto got = co_await accept_within(reader);
                if (!got) {
                    path.lose_to_client = false;
                    co_return false;  // ended, or lost: told below
                }
                {
                    auto in = std::move(*got);  // let go at once
                }
                // The rest of the stream arrives (the sender's probes send what its window
                // holds back), then the first packet, after the stop.
                const auto rest_arrived = [&] {
                    return path.large_to_server >= large_before + stream_size / 1200 || reader.close_reason();
                };
                auto arrived = co_await eventually(rest_arrived, 15s);
                EXPECT_TRUE(arrived) << "the rest of the stream did not arrive";
                co_await rt::sleep(20ms);  // the stop has been written
                path.release_held();
                if (forget && !reader.close_reason()) {
                    const bool forgotten = co_await forget_once_sent(sender, id);
                    EXPECT_TRUE(forgotten);
                }
                *opened = quic::SendStream();
                co_await rt::sleep(50ms);
                path.lose_to_client = false;
                // Once the reader's packets are acknowledged again, what its transport keeps for
                // them goes back to its pools; what is left is the streams'.
                co_await rt::sleep(500ms);
                co_return !reader.close_reason();
            };
            // A first round whose stream the sender resets: the transport's pools of packet and
            // frame records grow to what such a round takes, and stay so.
            const bool warmed = co_await round(false);
            EXPECT_TRUE(warmed);
            const auto nothing_kept = [&]() -> rt::awaitable<bool> {
                const auto counts = co_await stream_counts(reader);
                co_return counts.kept == 0 && counts.transport == 0;
            };
            bool settled = false;
            for (int i = 0; i < 100 && !settled; ++i) {
                settled = co_await nothing_kept();
                if (!settled) co_await rt::sleep(50ms);
            }
            EXPECT_TRUE(settled) << "the stream reset in the first round is still kept";
            const std::int64_t before = reader_memory().live();
            std::int64_t most = 0;
            int rounds = 0;
            for (; rounds < most_rounds; ++rounds) {
                const bool open = co_await round(true);
                if (!open) break;
                most = std::max(most, reader_memory().live() - before);
            }
            asio::steady_timer end_limit(ex(), 10s);
            auto ended =
                co_await rt::select(reader.async_wait_closed(asio::deferred), end_limit.async_wait(asio::deferred));
            EXPECT_TRUE(ended.ok<0>()) << "the connection lasted " << rounds << " rounds, while its transport kept "
                                       << most << " bytes more than before them";
            const std::string text = reader.close_reason().value_or("");
            EXPECT_NE(text.find("more than the connection window of 24576 bytes"), std::string::npos) << text;
            EXPECT_LT(rounds, most_rounds);
            // At most the window, and what the last round's stream added before it was counted.
            EXPECT_LE(most, static_cast<std::int64_t>(connection_window + stream_window) + bookkeeping)
                << "what the reader's transport kept beyond what it did before the rounds";
        }(),
        90s);
    path.close();
}

// A reader with room for 8 streams of the peer's, of which 2 may wait for their end with their
// credit given, and whose streams let go before their end wait for it 2 s at least.
class QuicLayerEndsNeverCome : public QuicLayer {
protected:
    static constexpr std::uint64_t streams = 8;
    static constexpr auto wait = 2s;

    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) {
            limits.max_streams_uni = streams;
            limits.uni_credit_step = 1;
            limits.unended_uni_credited = 2;
            limits.unended_uni_wait = wait;
        });
    }
};

// A sender that sends each message, then its end in a packet of its own, which is lost, and
// that then neither sends that end again nor answers a stop (as some stacks do once all of a
// stream was sent). Such a stream holds nothing but its record: whether the reader let it go at
// its message's end or stopped it, it is freed once it has waited its time, and the connection
// goes on. The credit for new streams held back meanwhile comes back (two rounds of as many
// streams as the reader allows), and no connection credit is given for bytes never sent.
TEST_F(QuicLayerEndsNeverCome, StreamsThatHoldNothingAreFreedAfterTheirWait) {
    struct Case {
        const char* name;
        bool at_end;  // let go at its message's end (else stopped)
    };
    const Case cases[] = {{"let go at the message's end", true}, {"stopped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        run(
            [&]() -> rt::awaitable<void> {
                auto pair = co_await connect_through(path, *server, trusting_test_ca());
                EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
                if (!pair) co_return;
                auto& [sender, reader] = *pair;
                const auto message = pattern(300);
                const auto round = [&]() -> rt::awaitable<std::uint64_t> {
                    std::uint64_t sent = 0;
                    for (; sent < streams; ++sent) {
                        asio::steady_timer limit(ex(), 10s);
                        auto opened = co_await rt::select(sender.async_open_uni(asio::deferred),
                                                          limit.async_wait(asio::deferred));
                        if (!opened.ok<0>() || !opened.value<0>().ok()) break;
                        auto out = std::move(*opened.value<0>());
                        const std::int64_t id = out.id();
                        const asio::const_buffer bytes(message.data(), message.size());
                        auto wrote = co_await out.write_all(bytes);
                        EXPECT_TRUE(wrote.ok());
                        auto in = co_await reader.accept_uni();
                        EXPECT_TRUE(in.ok());
                        if (!in) break;
                        std::vector<std::byte> got(message.size());
                        auto read = co_await in->read_exact(asio::buffer(got));
                        EXPECT_TRUE(read.ok() && got == message);
                        path.lose_to_server = true;  // the end, alone in its packet
                        auto fin = co_await out.finish();
                        EXPECT_TRUE(fin.ok());
                        const bool forgotten = co_await forget_once_sent(sender, id);
                        EXPECT_TRUE(forgotten);
                        path.lose_to_server = false;
                        if (c.at_end) {
                            in->release_at_end();
                        } else {
                            *in = quic::RecvStream();
                        }
                    }
                    co_return sent;
                };
                const auto first = co_await round();
                EXPECT_EQ(first, streams);
                const auto second = co_await round();
                EXPECT_EQ(second, streams) << "the credit held back did not come back";
                const auto counts = co_await counts_once_settled(reader, wait + 10s);
                EXPECT_EQ(counts.kept, 0u) << "streams the reader's engine still keeps";
                EXPECT_EQ(counts.transport, 0u) << "streams the reader's transport still keeps";
                EXPECT_FALSE(reader.close_reason()) << *reader.close_reason();
                const auto credit = co_await on_strand(sender, send_credit);
                EXPECT_LE(credit, quic::detail::Limits{}.connection_window) << "the sender's connection credit";
                co_await sender.close(0, "done");
            }(),
            60s);
        path.close();
        const auto freed = cap->messages(log::Level::Debug, log::target::quic);
        EXPECT_EQ(freed.size(), 2 * streams) << "a line for each stream freed";
        for (const auto& line : freed) EXPECT_NE(line.find("neither ended nor reset"), std::string::npos) << line;
    }
}

// A stream let go at its message's end is not asked to stop: whatever more the sender writes is
// taken and discarded, and the sender's end frees the stream.
TEST_F(QuicLayer, AStreamLetGoAtItsEndIsNotAskedToStop) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        const auto message = pattern(500);
        const asio::const_buffer bytes(message.data(), message.size());
        for (const int more : {0, 3}) {
            SCOPED_TRACE(more == 0 ? "its end comes" : "more comes, then its end");
            auto out = co_await peer.open_uni();
            EXPECT_TRUE(out.ok());
            if (!out) co_return;
            auto wrote = co_await out->write_all(bytes);
            EXPECT_TRUE(wrote.ok());
            auto in = co_await client.accept_uni();
            EXPECT_TRUE(in.ok());
            if (!in) co_return;
            std::vector<std::byte> got(message.size());
            auto read = co_await in->read_exact(asio::buffer(got));
            EXPECT_TRUE(read.ok() && got == message);
            in->release_at_end();
            for (int i = 0; i < more; ++i) {
                co_await rt::sleep(20ms);  // the release has gone out by now
                auto again = co_await out->write_all(bytes);
                EXPECT_TRUE(again.ok()) << again.error();
            }
            auto fin = co_await out->finish();
            EXPECT_TRUE(fin.ok()) << fin.error();
            *out = quic::SendStream();
            const auto counts = co_await counts_once_settled(client, 10s);
            EXPECT_EQ(counts.kept, 0u);
            EXPECT_EQ(counts.transport, 0u);
            // Everything the sender sent was taken: it may send a window's worth, no more.
            const auto credit = co_await on_strand(peer, send_credit);
            EXPECT_LE(credit, quic::detail::Limits{}.connection_window);
        }
    });
}

// A reader whose connection window (256 KiB) is small beside the feed below, so that what its
// streams let go before their end hold is measured against a window such streams could near.
class QuicLayerLossyFeed : public QuicLayer {
protected:
    static constexpr std::size_t connection_window = 256 * 1024;

    void SetUp() override {
        start_server_with([](quic::detail::Limits& limits) { limits.connection_window = connection_window; });
    }
};

// A sender that follows the protocol, over a path that loses 5 % of the datagrams each way, sends
// 10,000 streams at 2,000 a second, each one message of two packets whose end goes out after
// it, in a packet of its own. The reader reads each stream whole, its end included, except
// every tenth, which it lets go as soon as it is handed over (the sender then answers the stop
// with a reset, or its end arrives). Every stream is read or let go, the connection lasts
// (stops and resets lost and resent never pass the reader's limits), the sender never waits for
// stream credit, the streams let go are all freed in the end and the sender's connection
// credit comes back once.
TEST_F(QuicLayerLossyFeed, AConformantSenderOnALossyPathIsNeverCutOff) {
    constexpr std::uint32_t count = 10'000;
    constexpr std::uint32_t per_tick = 20;  // a tick every 10 ms: 2,000 streams a second
    constexpr auto tick = 10ms;
    constexpr std::size_t message_size = 2000;
    constexpr std::uint32_t seed = 20261216;
    LossyPath path(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    run(
        [&]() -> rt::awaitable<void> {
            auto pair = co_await connect_through(path, *server, trusting_test_ca());
            EXPECT_TRUE(pair.ok()) << (pair ? std::string() : pair.error());
            if (!pair) co_return;
            auto& [sender, reader] = *pair;
            path.lose_at_random(0.05, seed);

            auto send = [&]() -> rt::awaitable<void> {
                const auto sent_packets = [](quic::detail::Core& core) { return core.packets_sent(); };
                auto next = std::chrono::steady_clock::now();
                std::vector<quic::SendStream> batch;
                for (std::uint32_t first = 0; first < count; first += per_tick) {
                    batch.clear();
                    for (std::uint32_t n = first; n < first + per_tick; ++n) {
                        auto s = co_await sender.open_uni();
                        EXPECT_TRUE(s.ok());
                        if (!s) co_return;
                        const auto message = numbered(n, message_size);
                        const asio::const_buffer bytes(message.data(), message.size());
                        auto wrote = co_await s->write_all(bytes);
                        EXPECT_TRUE(wrote.ok());
                        batch.push_back(std::move(*s));
                    }
                    // The messages have gone out (the engine writes at the end of its turn); the
                    // ends follow. A stream the reader let go may refuse its end.
                    const auto written = co_await on_strand(sender, sent_packets);
                    (void)written;
                    for (auto& s : batch) {
                        auto fin = co_await s.finish();
                        (void)fin;
                    }
                    next += tick;
                    const auto left = next - std::chrono::steady_clock::now();
                    if (left > 0s) co_await rt::sleep(left);
                }
            };
            auto sending = rt::spawn(ex(), send(), "sender");

            std::set<std::uint32_t> read;
            std::size_t let_go = 0;
            std::size_t failed = 0;
            std::size_t reading = 0;
            auto read_rest = [&](quic::IncomingUni in) -> rt::awaitable<void> {
                std::vector<std::byte> got = std::move(in.head);
                const std::size_t known = std::min(got.size(), message_size);
                got.resize(message_size);
                bool ok = true;
                if (!in.whole && known < message_size) {
                    const asio::mutable_buffer rest_bytes(got.data() + known, message_size - known);
                    auto st = co_await in.rest.read_exact(rest_bytes);
                    ok = st.ok();
                }
                if (ok && !in.whole) {
                    std::array<std::byte, 1> more{};
                    auto end = co_await in.rest.read_some(asio::buffer(more));
                    ok = end.ok() && *end == 0;
                }
                const std::uint32_t n = number_of(got);
                if (ok && n < count && got == numbered(n, message_size)) {
                    read.insert(n);
                } else {
                    ++failed;
                }
                --reading;
            };
            std::size_t handed = 0;
            while (handed < count) {
                auto streams = co_await reader.async_accept_uni_streams(tuple_awaitable);
                auto& [ec, batch] = streams;
                EXPECT_TRUE(!ec && batch.ok()) << (batch ? std::string() : batch.error());
                if (ec || !batch) break;
                for (auto& stream : *batch) {
                    if (++handed % 10 == 0) {
                        ++let_go;  // dropped here: let go before its end unless it came whole
                        continue;
                    }
                    ++reading;
                    rt::spawn(ex(), read_rest(std::move(stream)), "reader");
                }
            }
            co_await sending.join();
            const auto all_read = [&] { return reading == 0; };
            auto done = co_await eventually(all_read, 30s);
            EXPECT_TRUE(done);
            EXPECT_EQ(handed, count);
            EXPECT_EQ(failed, 0u);
            EXPECT_EQ(read.size() + let_go, count);
            EXPECT_FALSE(reader.close_reason()) << *reader.close_reason();
            const auto credit_waits = [](quic::detail::Core& c) { return c.uni_credit_waits(); };
            const auto waits = co_await on_strand(sender, credit_waits);
            EXPECT_EQ(waits, 0u) << "the sender waited for stream credit";

            // The streams let go end (by reset or end) and are freed; the sender's credit is
            // what the window allows, no more.
            quic::detail::Core::StreamCounts counts;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            do {
                co_await rt::sleep(50ms);
                counts = co_await stream_counts(reader);
            } while ((counts.kept != 0 || counts.transport != 0) && std::chrono::steady_clock::now() < deadline);
            EXPECT_EQ(counts.kept, 0u) << "streams the reader's engine still keeps";
            EXPECT_EQ(counts.transport, 0u) << "streams the reader's transport still keeps";
            const auto credit = co_await on_strand(sender, send_credit);
            EXPECT_LE(credit, connection_window) << "the sender's connection credit";
            EXPECT_FALSE(reader.close_reason()) << *reader.close_reason();
            co_await sender.close(0, "done");
        }(),
        90s);
    path.close();
}

// Racing a datagram read against a short timer over and over loses nothing.
TEST_F(QuicLayer, CancelledDatagramReadsLoseNothing) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        constexpr int count = 300;
        auto sender = [&]() -> rt::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                const auto n = static_cast<std::uint32_t>(i);
                std::array<std::byte, 4> d{std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)};
                auto st = co_await peer.send_datagram(d);
                EXPECT_TRUE(st.ok());
                if (i % 10 == 0) co_await rt::sleep(1ms);
            }
        };
        auto task = rt::spawn(ex(), sender(), "sender");
        std::set<std::uint32_t> seen;
        std::size_t timeouts = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer t(ex(), std::chrono::microseconds(200));
            auto got = co_await rt::select(client.async_read_datagram(asio::deferred), t.async_wait(asio::deferred));
            if (!got.ok<0>()) {
                ++timeouts;
                continue;
            }
            const auto& dg = got.value<0>();
            EXPECT_TRUE(dg.ok());
            if (dg && dg->size() == 4) {
                const auto& b = *dg;
                seen.insert(std::to_integer<std::uint32_t>(b[0]) << 24 | std::to_integer<std::uint32_t>(b[1]) << 16 |
                            std::to_integer<std::uint32_t>(b[2]) << 8 | std::to_integer<std::uint32_t>(b[3]));
            }
        }
        co_await task.join();
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
        EXPECT_GT(timeouts, 0u);  // the race really happened
    });
}

// A feed of small packets, one a millisecond, is acknowledged a batch at a time: answering
// each (what the transport does by itself on a short path) costs the receiver a write and a
// wake-up per packet, about as much as the packet's own message. The feed's pace is whatever the
// machine allows: the answers are counted against the time it took, at most one per half
// `ack_wait`, so a loaded machine whose millisecond sleeps take longer does not fail it.
TEST_F(QuicLayer, AFeedOfSmallPacketsIsAcknowledgedABatchAtATime) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        constexpr int count = 400;
        const auto sent_packets = [](quic::detail::Core& c) { return c.packets_sent(); };
        const auto before = co_await on_strand(client, sent_packets);
        const auto started = std::chrono::steady_clock::now();
        auto sender = [&]() -> rt::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                const std::array<std::byte, 4> d{std::byte{1}, std::byte{2}, std::byte{3}, static_cast<std::byte>(i)};
                auto st = co_await peer.send_datagram(d);
                EXPECT_TRUE(st.ok());
                co_await rt::sleep(1ms);
            }
        };
        auto task = rt::spawn(ex(), sender(), "sender");
        int received = 0;
        while (received < count) {
            asio::steady_timer t(ex(), 5s);
            auto got = co_await rt::select(client.async_read_datagram(asio::deferred), t.async_wait(asio::deferred));
            if (!got.ok<0>() || !got.value<0>().ok()) break;
            ++received;
        }
        co_await task.join();
        EXPECT_EQ(received, count);
        const auto after = co_await on_strand(client, sent_packets);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto windows = static_cast<std::uint64_t>(elapsed / (quic::detail::Core::ack_wait / 2)) + 1;
        EXPECT_GT(after - before, 0u);
        EXPECT_LE(after - before, windows)
            << "answers for " << count << " packets in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    });
}

// A server that puts every datagram in a packet of its own.
class QuicLayerOnePacketEach : public QuicLayer {
protected:
    void SetUp() override {
        QuicServerOptions options;
        options.pack_datagrams = false;
        start_server(options);
    }
};

// A burst handed over at once leaves as runs of packets of one size (a shorter packet may end
// a run; the kernel cuts each run into its packets) and is read back in coalesced pieces that
// the client cuts up again: every datagram must still arrive whole and in order, whatever the
// mix of sizes.
TEST_F(QuicLayerOnePacketEach, BurstsOfMixedSizesArriveWholeAndInOrder) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        // Runs of one size; shorter ones ending a run and inside one; larger ones after a run;
        // single sizes; the smallest last.
        const std::vector<std::size_t> sizes = {200, 200,  200, 200, 120, 200, 200, 60, 1100, 1100, 1100,
                                                40,  1100, 90,  90,  300, 90,  90,  90, 90,   8};
        std::vector<std::vector<std::byte>> sent;
        for (int round = 0; round < 5; ++round) {
            for (const std::size_t n : sizes) {
                auto d = pattern(n);
                d[0] = static_cast<std::byte>(sent.size() >> 8);  // its place in the burst
                d[1] = static_cast<std::byte>(sent.size());
                sent.push_back(std::move(d));
            }
        }
        // Every send is started before the connection's next write, so they go out together.
        std::size_t accepted = 0;
        for (const auto& d : sent) {
            peer.async_send_datagram(d, [&accepted](quic::error_code ec, Status st) {
                if (!ec && st) ++accepted;
            });
        }
        std::vector<std::vector<std::byte>> received;
        while (received.size() < sent.size()) {
            asio::steady_timer t(ex(), 5s);
            auto got = co_await rt::select(client.async_read_datagram(asio::deferred), t.async_wait(asio::deferred));
            if (!got.ok<0>()) break;  // nothing more within the time: something was lost
            auto& dg = got.value<0>();
            EXPECT_TRUE(dg.ok());
            if (!dg) break;
            received.push_back(std::move(*dg));
        }
        EXPECT_EQ(accepted, sent.size());
        EXPECT_EQ(received.size(), sent.size());
        for (std::size_t i = 0; i < std::min(sent.size(), received.size()); ++i) {
            EXPECT_TRUE(received[i] == sent[i])
                << "datagram " << i << " of " << sent[i].size() << " bytes came as " << received[i].size() << " bytes";
        }
    });
}

TEST_F(QuicLayer, UnreadDatagramsAreBounded) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        const std::vector<std::byte> payload(1000, std::byte{7});
        for (int i = 0; i < 3000; ++i) {
            auto st = co_await peer.send_datagram(payload);
            if (!st) break;
        }
        co_await rt::sleep(300ms);
        std::size_t queued = 0;
        for (;;) {
            asio::steady_timer t(ex(), 20ms);
            auto got = co_await rt::select(client.async_read_datagram(asio::deferred), t.async_wait(asio::deferred));
            if (!got.ok<0>()) break;
            ++queued;
        }
        EXPECT_GT(queued, 0u);
        EXPECT_LE(queued, 1250u);  // 1.25 MB of 1000-byte datagrams
    });
}

TEST_F(QuicLayer, StreamErrorsAreReadable) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        // The peer resets a stream it sends on.
        auto reset = co_await peer.open_uni();
        EXPECT_TRUE(reset.ok());
        if (!reset) co_return;
        auto w = co_await reset->write_all(std::string_view("abc"));
        EXPECT_TRUE(w.ok());
        auto incoming = co_await client.accept_uni();
        EXPECT_TRUE(incoming.ok());
        if (!incoming) co_return;
        reset->reset(5);
        std::array<std::byte, 8> buf{};
        auto r = co_await incoming->read_exact(asio::buffer(buf));
        EXPECT_EQ(r ? std::string("read") : r.error(), "stream reset by peer: error code 5");

        // This side stops reading: the peer's writes fail.
        auto bi = co_await client.open_bi();
        EXPECT_TRUE(bi.ok());
        if (!bi) co_return;
        auto hello = co_await bi->send.write_all(std::string_view("hello"));
        EXPECT_TRUE(hello.ok());
        auto accepted = co_await peer.accept_bi();
        EXPECT_TRUE(accepted.ok());
        if (!accepted) co_return;
        bi->recv.stop(3);
        const auto chunk = pattern(64 * 1024);
        Status last = Ok{};
        for (int i = 0; i < 200 && last.ok(); ++i) last = co_await accepted->send.write_all(asio::buffer(chunk));
        EXPECT_EQ(last ? std::string("written") : last.error(), "stream stopped by peer");
    });
}

// Several tasks use streams of one connection at once (the tunnel does).
TEST_F(QuicLayer, ManyTasksShareOneConnection) {
    with_pair([&](quic::Connection& client, quic::Connection& peer) -> rt::awaitable<void> {
        auto echo = [&]() -> rt::awaitable<void> {
            for (;;) {
                auto s = co_await peer.accept_bi();
                if (!s) co_return;
                auto serve = [](quic::BiStream st) -> rt::awaitable<void> {
                    std::array<std::byte, 8192> buf{};
                    for (;;) {
                        auto n = co_await st.recv.read_some(asio::buffer(buf));
                        if (!n || *n == 0) break;
                        auto w = co_await st.send.write_all(asio::buffer(buf.data(), *n));
                        if (!w) break;
                    }
                    auto fin = co_await st.send.finish();
                    (void)fin;
                };
                rt::spawn(ex(), serve(std::move(*s)), "echo");
            }
        };
        auto server_task = rt::spawn(ex(), echo(), "echo server");
        int ok = 0;
        auto user = [&](int n) -> rt::awaitable<void> {
            auto s = co_await client.open_bi();
            if (!s) co_return;
            const auto data = pattern(100'000 + static_cast<std::size_t>(n));
            auto w = co_await s->send.write_all(asio::buffer(data));
            auto fin = co_await s->send.finish();
            std::vector<std::byte> back(data.size());
            auto r = co_await s->recv.read_exact(asio::buffer(back));
            if (w && fin && r && back == data) ++ok;
        };
        std::vector<rt::TaskHandle> users;
        for (int i = 0; i < 8; ++i) users.push_back(rt::spawn(ex(), user(i), "user"));
        for (auto& u : users) co_await u.join();
        EXPECT_EQ(ok, 8);
        server_task.abort();
        co_await server_task.join();
    });
}

}  // namespace
}  // namespace kestrin::testing
