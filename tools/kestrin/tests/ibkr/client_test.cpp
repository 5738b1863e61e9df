// Our TWS API client, the connect with its retries, the three broker streams, the company
// information request and the release task, against the gateway peer on loopback.
#include "kestrin/ibkr.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "ibkr/gateway_peer.hpp"
#include "kestrin/ibkr_client.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "support/async_test.hpp"
#include "support/log_watch.hpp"

namespace kestrin::testing {
namespace {

using log::Level;

// Log target that every assertion in this file filters captured messages by, so lines from other
// parts of the program never count.
constexpr std::string_view target = log::target::ibkr;

// Counts exact matches only, which lets a test require that a line was logged once and not merely
// that it appears.
std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// Fixture that owns one loopback gateway peer, the client connected to it and the gateway's
// session for that client. Tests change options before connecting and read what was logged through
// cap.
class Broker : public HandRunTest {
protected:
    // Any running gateway is stopped first, so a test may restart the peer with other options
    // inside one test body. A failed start ends only this helper through ASSERT_TRUE and leaves
    // gateway as it was.
    void start_gateway(GatewayOptions go = {}) {
        if (gateway) gateway->stop();
        auto g = GatewayPeer::start(ex(), std::move(go));
        ASSERT_TRUE(g.ok()) << g.error();
        gateway = *g;
    }

    // Only host and port are set, so client_id keeps the ConnectArgs default; the handshake test
    // below shows that default reaching the gateway as 1100.
    ibkr::ConnectArgs args() const {
        ibkr::ConnectArgs a;
        a.host = "127.0.0.1";
        a.port = gateway->port();
        return a;
    }
    // Text that fill puts in place of "{a}" in the expected log lines.
    std::string address() const { return "127.0.0.1:" + std::to_string(gateway->port()); }

    // Connected client and the gateway's side of its session.
    rt::awaitable<bool> connect_both() {
        // The client connects first and only then is the gateway's accepted session taken. On
        // either failure this returns false with the failure already recorded, and client or
        // session keeps its old value.
        auto c = co_await ibkr::connect_ibkr(args(), options);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
        if (!c) co_return false;
        client = std::move(*c);
        auto s = co_await gateway->accept();
        EXPECT_TRUE(s.ok());
        if (!s) co_return false;
        session = *s;
        co_return true;
    }

    // On a failed test every captured line is printed, so the failure shows what the client
    // logged. The client is released before the gateway is stopped, then 100 ms are given to
    // settle before the members are destroyed.
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : cap->records())
                std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
        }
        client.reset();
        if (gateway) gateway->stop();
        settle(100ms);
    }

    // Captured log records; tests clear it between cases and compare messages by level and target.
    log::ScopedCapture cap;
    std::shared_ptr<GatewayPeer> gateway;
    std::shared_ptr<GatewaySession> session;
    // Emptied when a test resets it or hands it to the release task; tests check it before
    // reconnecting.
    ibkr::BrokerClient client;
    // Shared by every connect in a test, so a handshake limit or hook set here applies to each
    // later connect.
    ibkr::ClientOptions options;
};

// ---------------------------------------------------------------------------------------------
// Connect

struct ConnectCase {
    // Also traced through SCOPED_TRACE, and the test keys the "ten refused" case off this exact
    // text.
    const char* name;
    std::int32_t client_id;
    // Client ids the gateway refuses, each with the way it refuses; ids not listed are accepted.
    std::map<std::int32_t, Refusal> in_use;
    std::optional<std::int32_t> accepted;  // the id that connects, or none
    std::vector<std::string> infos;        // with {a} for the address
    std::vector<std::string> warns;
    // Searched for in the error text only when accepted is empty, so the empty text of the
    // connecting cases is never used.
    const char* error_part;  // in the returned error, when none connects
};

std::string fill(std::string s, const std::string& address) {
    const auto at = s.find("{a}");
    if (at != std::string::npos) s.replace(at, 3, address);
    return s;
}

// Allowed rather than expected, since only the retrying cases log these lines.
TEST_F(Broker, ConnectTriesTheNextClientIdOnlyWhileTheIdIsInUse) {
    allow_log(" in use, trying ");
    allow_log("Connected with alternate client_id=");
    // Ids 1100 to 1109 are all refused, even ids with a 326 before the close and odd ids by a bare
    // close, so both kinds count as an id in use and ten attempts run out.
    std::map<std::int32_t, Refusal> all_ten;
    for (std::int32_t id = 1100; id < 1110; ++id)
        all_ten[id] = id % 2 == 0 ? Refusal::Send326ThenClose : Refusal::CloseOnly;
    // The last case starts one below the largest int32 id: once the largest id is refused no third
    // attempt is made, so the id never overflows and the error carries the 326 reason.
    constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
    const ConnectCase cases[] = {
        {"first accepted",
         1100,
         {},
         1100,
         {"Connecting to IBKR at {a} (client_id=1100)", "Connected to IBKR at {a}"},
         {},
         ""},
        {"326 then accepted",
         1100,
         {{1100, Refusal::Send326ThenClose}},
         1101,
         {"Connecting to IBKR at {a} (client_id=1100)", "Connecting to IBKR at {a} (client_id=1101, retry 2/10)"},
         {"Client ID 1100 in use, trying 1101", "Connected with alternate client_id=1101 (original 1100 was in use)"},
         ""},
        {"close without 326 then accepted",
         1100,
         {{1100, Refusal::CloseOnly}},
         1101,
         {"Connecting to IBKR at {a} (client_id=1100)", "Connecting to IBKR at {a} (client_id=1101, retry 2/10)"},
         {"Client ID 1100 in use, trying 1101", "Connected with alternate client_id=1101 (original 1100 was in use)"},
         ""},
        {"an already-in-use message of another code then accepted",
         1100,
         {{1100, Refusal::InUseTextOnly}},
         1101,
         {"Connecting to IBKR at {a} (client_id=1100)", "Connecting to IBKR at {a} (client_id=1101, retry 2/10)"},
         {"Client ID 1100 in use, trying 1101", "Connected with alternate client_id=1101 (original 1100 was in use)"},
         ""},
        {"ten refused", 1100, all_ten, std::nullopt, {}, {}, "early eof"},
        {"the largest id is the last one tried",
         top - 1,
         {{top - 1, Refusal::Send326ThenClose}, {top, Refusal::Send326ThenClose}},
         std::nullopt,
         {"Connecting to IBKR at {a} (client_id=2147483646)",
          "Connecting to IBKR at {a} (client_id=2147483647, retry 2/10)"},
         {"Client ID 2147483646 in use, trying 2147483647"},
         "326"},
    };
    // Each case gets a fresh gateway holding its refused ids and an empty capture, so log lines
    // and client ids from earlier cases cannot leak in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        GatewayOptions go;
        go.ids_in_use = c.in_use;
        start_gateway(go);
        run([&]() -> rt::awaitable<void> {
            auto a = args();
            a.client_id = c.client_id;
            auto connected = co_await ibkr::connect_ibkr(a, options);
            EXPECT_EQ(connected.ok(), c.accepted.has_value());
            if (connected) {
                EXPECT_EQ((*connected)->client_id(), *c.accepted);
                // 176 is the version the peer reports when GatewayOptions leaves server_version
                // unset; the refused-subscription test uses it as the version that accepts every
                // request.
                EXPECT_EQ((*connected)->server_version(), 176);
            } else {
                EXPECT_NE(connected.error().find(c.error_part), std::string::npos) << connected.error();
            }
        }());
        // Ten attempts make long lists, so only the first and last info line, the last warning and
        // the count are checked. Nine warnings for ten attempts means the last refusal logs no
        // "trying" line.
        if (std::string(c.name) == "ten refused") {
            const auto infos = cap->messages(Level::Info, target);
            ASSERT_EQ(infos.size(), 10u);
            EXPECT_EQ(infos[0], fill("Connecting to IBKR at {a} (client_id=1100)", address()));
            EXPECT_EQ(infos[9], fill("Connecting to IBKR at {a} (client_id=1109, retry 10/10)", address()));
            const auto warns = cap->messages(Level::Warn, target);
            ASSERT_EQ(warns.size(), 9u);
            EXPECT_EQ(warns[8], "Client ID 1108 in use, trying 1109");
            // Exactly ten client ids reached the gateway, so the tenth refusal ends the retries.
            EXPECT_EQ(gateway->client_ids().size(), 10u);
            continue;
        }
        // Whole sequences are compared, so an extra or reordered line fails the case, not only a
        // missing one.
        std::vector<std::string> infos, warns;
        for (const auto& s : c.infos) infos.push_back(fill(s, address()));
        for (const auto& s : c.warns) warns.push_back(fill(s, address()));
        EXPECT_EQ(cap->messages(Level::Info, target), infos);
        EXPECT_EQ(cap->messages(Level::Warn, target), warns);
    }
}

TEST_F(Broker, ConnectFailuresThatAreNotAnIdConflictEndAfterOneAttempt) {
    // A silent gateway: the handshake's time limit, and a text that is not retried.
    GatewayOptions silent;
    // The peer accepts the connection but never answers the handshake.
    silent.silent = true;
    start_gateway(silent);
    // With a 300 ms limit the error text names that number, as the next check expects.
    options.handshake_limit = 300ms;
    run([&]() -> rt::awaitable<void> {
        auto connected = co_await ibkr::connect_ibkr(args(), options);
        EXPECT_FALSE(connected.ok());
        if (!connected) {
            EXPECT_EQ(connected.error(), "no answer from the gateway within 300 ms during the handshake");
        }
    }());
    // One connection and one "Connecting" line show that a handshake timeout is not retried with
    // the next id.
    EXPECT_EQ(gateway->connections(), 1u);
    EXPECT_EQ(cap->messages(Level::Info, target).size(), 1u);

    // Nothing listening: refused at once. Also on a port whose number holds "326", which the
    // refusal text then carries: the retry rule reads the reason, never the text.
    const auto port = gateway->port();
    // The stopped gateway's port now refuses connections; settle gives the stop time to take
    // effect.
    gateway->stop();
    settle();
    // The acceptor keeps its port bound for the rest of the test, so no other process can take it
    // and answer.
    asio::ip::tcp::acceptor held(ex());  // bound, never listening: connects to it are refused
    std::uint16_t port_326 = 0;
    const std::array<std::uint16_t, 8> candidates{13260, 23260, 32600, 32601, 32602, 32603, 43260, 53260};
    // Each candidate port holds "326"; the first that opens and binds is kept, and a failed one is
    // closed before the next is tried.
    for (const std::uint16_t candidate : candidates) {
        boost::system::error_code ec;
        held.open(asio::ip::tcp::v4(), ec);
        if (!ec) held.bind({asio::ip::make_address_v4("127.0.0.1"), candidate}, ec);
        if (!ec) {
            port_326 = candidate;
            break;
        }
        held.close(ec);
    }
    ASSERT_NE(port_326, 0) << "no free port holding 326";
    // Both the freed port and the held one must refuse at once. A single attempt reports the Other
    // refusal, and the full connect makes one attempt only, shown by one info line and no warning.
    for (const std::uint16_t refusing : {port, port_326}) {
        SCOPED_TRACE(refusing);
        cap->clear();
        run([&]() -> rt::awaitable<void> {
            ibkr::ConnectArgs a;
            a.host = "127.0.0.1";
            a.port = refusing;
            const std::string host = "127.0.0.1";
            ibkr::ConnectAttempt tried = co_await ibkr::attempt_connect(host, refusing, 1100, options);
            EXPECT_FALSE(tried.client.ok());
            EXPECT_EQ(tried.refusal, ibkr::ConnectRefusal::Other);
            auto connected = co_await ibkr::connect_ibkr(a, options);
            EXPECT_FALSE(connected.ok());
            if (!connected) {
                // rfind with a start of 0 is a starts-with check on the error, since the refusal
                // reason after the prefix comes from the system.
                EXPECT_EQ(connected.error().rfind(fmt::format("could not connect to 127.0.0.1:{}: ", refusing), 0), 0u)
                    << connected.error();
            }
        }());
        EXPECT_EQ(cap->messages(Level::Info, target).size(), 1u);
        EXPECT_TRUE(cap->messages(Level::Warn, target).empty());
    }
}

TEST_F(Broker, DefaultAddressIsLoopbackPort4001) {
    // No gateway is started here; the short limit bounds the wait if something on this machine
    // accepts on port 4001 without answering.
    options.handshake_limit = 300ms;
    run([&]() -> rt::awaitable<void> {
        ibkr::ConnectArgs a;
        a.client_id = 7;
        auto connected = co_await ibkr::connect_ibkr(a, options);
        (void)connected;
    }());
    // The result is not checked, only that the first attempt used the default host and port with
    // the given id.
    const auto infos = cap->messages(Level::Info, target);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), "Connecting to IBKR at 127.0.0.1:4001 (client_id=7)");
}

TEST_F(Broker, HandshakeBytesAndTheLocalPortHook) {
    start_gateway();
    std::vector<std::uint16_t> ports;
    // The hook records the local port the client's socket has before the connect, once per
    // attempt.
    options.before_connect = [&](std::uint16_t p) { ports.push_back(p); };
    run([&]() -> rt::awaitable<void> {
        const bool ok = co_await connect_both();
        EXPECT_TRUE(ok);
    }());
    // One connect attempt means one call, and its port was already chosen, so not zero.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0], 0);
    EXPECT_EQ(gateway->client_ids(), std::vector<std::int32_t>{1100});
}

// ---------------------------------------------------------------------------------------------
// Streams

class BrokerStreams : public Broker {
protected:
    // Every stream test starts from a default gateway and a connected client. Waiting for the 2104
    // notice keeps that greeting out of the lines a test later counts.
    void SetUp() override {
        start_gateway();
        run([&]() -> rt::awaitable<void> {
            const bool ok = co_await connect_both();
            EXPECT_TRUE(ok);
            // The gateway greets a new connection with a notice; it is logged before a test
            // starts counting log lines.
            std::function<bool()> greeted = [&] { return cap->contains("Broker notice 2104"); };
            const bool got_greeting = co_await eventually(greeted);
            EXPECT_TRUE(got_greeting);
        }());
    }

    // The next request the client sent, as fields.
    rt::awaitable<Fields> request() {
        // An empty Fields stands for a failed read, so callers check the size before indexing it.
        auto r = co_await session->next_request();
        EXPECT_TRUE(r.ok());
        co_return r.ok() ? *r : Fields{};
    }
};

TEST_F(BrokerStreams, DepthRowsNoticesErrorsResetAndCancel) {
    // Each expected line must appear, which the exact warning list at the end then pins down.
    expect_log("Depth notice for ACME: ");
    expect_log("Depth error for ACME: could not decode message 13: ");
    expect_log("Depth error for ACME: error 317: ");
    expect_log("Market depth stream ended for ACME");
    auto [tx, rx] = rt::channel<feed::DepthEvent>(ex(), 1000);
    auto task =
        rt::spawn(ex(), ibkr::stream_market_depth(client, ibkr::stock_contract("ACME"), "ACME", 10, std::move(tx)));
    run([&]() -> rt::awaitable<void> {
        auto req = co_await request();
        CO_ASSERT(req.size() >= 18u);
        // Request 10 with the symbol at field 4 and the row count passed to stream_market_depth at
        // field 15; the request id at field 2 is echoed in every reply.
        EXPECT_EQ(req[0], "10");
        EXPECT_EQ(req[4], "ACME");
        EXPECT_EQ(req[15], "10");
        EXPECT_EQ(req[16], "1");
        const std::string id = req[2];
        // Message 13 carries position, exchange, operation, side, price and size in fields 3 to 8;
        // here operation 0 with side 1 becomes an insert of bid row 3.
        session->push({"13", "1", id, "3", "ARCA", "0", "1", "101.25", "300", "1"});
        // A notice on the stream's id is logged as a warning and sends no event.
        session->push({"4", "2", id, "2152", "Exchanges - Depth: IEX; Top: BYX;", ""});
        // Message 12 has no exchange, so the ask row at position 0 arrives with an empty exchange.
        session->push({"12", "1", id, "0", "0", "0", "101.5", "200"});
        // A row without a size arrives as a delete of bid row 1 with size 0, though its operation
        // field says insert.
        session->push({"13", "1", id, "1", "NYSE", "0", "1", "101.0", "", "1"});    // no size
        // A position that is not a number is logged as a decode error and the stream goes on.
        session->push({"13", "1", id, "x", "NYSE", "0", "1", "101.0", "5", "1"});   // malformed
        // Rows for another request id are dropped without any event or log line.
        session->push({"13", "1", "999", "4", "NYSE", "0", "1", "1.0", "5", "1"});  // another request
        // Error 317 makes the stream delete every row still shown: bid 1 is already gone, leaving
        // bid 3 and ask 0, bids first.
        session->push(
            {"4", "2", id, "317",
             "Market depth data has been RESET. Please empty deep book contents before applying any new entries.", ""});
        session->push({"13", "1", id, "0", "IEX", "0", "0", "102.0", "7", "1"});

        using feed::BookSide;
        using feed::DepthOperation;
        // Six events in this exact order; the malformed and foreign rows add none.
        const std::vector<feed::DepthEvent> expected = {
            {3, DepthOperation::Insert, BookSide::Bid, 101.25, 300, "ARCA"},
            {0, DepthOperation::Insert, BookSide::Ask, 101.5, 200, ""},
            {1, DepthOperation::Delete, BookSide::Bid, 101.0, 0, "NYSE"},
            // the reset takes off every row shown so far (sides in order, then positions)
            {3, DepthOperation::Delete, BookSide::Bid, 0.0, 0, ""},
            {0, DepthOperation::Delete, BookSide::Ask, 0.0, 0, ""},
            {0, DepthOperation::Insert, BookSide::Ask, 102.0, 7, "IEX"},
        };
        for (const auto& e : expected) {
            auto got = co_await next_of(rx);
            EXPECT_TRUE(got);
            if (got) {
                EXPECT_EQ(*got, e);
            }
        }
        // The depth forwarding has stopped: the next row ends the stream and cancels it.
        rx.reset();
        // With the receiver dropped, the next row finds nobody to send to: the stream sends the
        // cancel, request 11 with this id, and its task finishes.
        session->push({"13", "1", id, "5", "ARCA", "0", "1", "100.0", "1", "1"});
        auto cancel = co_await request();
        EXPECT_EQ(cancel, (Fields{"11", "1", id, "1"}));
        auto ended_check = [&] { return task.finished(); };
        auto ended = co_await eventually(ended_check);
        EXPECT_TRUE(ended);
    }());
    // Exactly four warnings: the notice, the decode error, the reset and the end; the error for
    // the other request id is not logged.
    const auto warns = cap->messages(Level::Warn, target);
    ASSERT_EQ(warns.size(), 4u);
    EXPECT_EQ(warns[0], "Depth notice for ACME: Exchanges - Depth: IEX; Top: BYX;");
    EXPECT_EQ(warns[1].rfind("Depth error for ACME: could not decode message 13: bad position", 0), 0u) << warns[1];
    EXPECT_EQ(warns[2],
              "Depth error for ACME: error 317: Market depth data has been RESET. Please empty deep book "
              "contents before applying any new entries.");
    EXPECT_EQ(warns[3], "Market depth stream ended for ACME");
    EXPECT_EQ(cap->messages(Level::Debug, target).back(), "Depth receiver dropped for ACME");
    // The subscription is reported active once, even after the reset.
    EXPECT_EQ(count_of(cap->messages(Level::Info, target), "Market depth subscription active for ACME"), 1u);
}

TEST_F(BrokerStreams, TradesAndTheirCancel) {
    expect_log("Trade tick error for ACME: error 10189: ");
    expect_log("Trade tick stream ended for ACME");
    // Trades use request 97 with AllLast at field 14, and the request id at field 1 rather than 2.
    auto [tx, rx] = rt::channel<feed::TradeEvent>(ex(), 1000);
    auto task = rt::spawn(ex(), ibkr::stream_trades(client, ibkr::stock_contract("ACME"), "ACME", std::move(tx)));
    run([&]() -> rt::awaitable<void> {
        auto req = co_await request();
        CO_ASSERT(req.size() == 17u);
        EXPECT_EQ(req[0], "97");
        EXPECT_EQ(req[14], "AllLast");
        const std::string id = req[1];
        // Seconds are given as time of day: 1700000000 gives "22:13:20", and below 32707 gives
        // "09:05:07" since 9×3600 + 5×60 + 7 = 32707.
        session->push({"99", id, "2", "1700000000", "187.42", "100", "0", "NASDAQ", ""});
        // A row whose size is empty sends no event, which is why only two events are awaited.
        session->push({"99", id, "2", "1700000001", "187.43", "", "0", "ARCA", ""});  // unset size
        // The error is logged as a warning but the stream keeps going, as the next row still
        // arrives.
        session->push({"4", "2", id, "10189", "Failed to request tick-by-tick data.", ""});
        // A row of type 1 is taken as well; its size 2.9 arrives as 2.
        session->push({"99", id, "1", "32707", "1.5", "2.9", "0", "", ""});
        auto a = co_await next_of(rx);
        auto b = co_await next_of(rx);
        EXPECT_EQ(a, (std::optional<feed::TradeEvent>(feed::TradeEvent{"22:13:20", 187.42, 100, "NASDAQ"})));
        EXPECT_EQ(b, (std::optional<feed::TradeEvent>(feed::TradeEvent{"09:05:07", 1.5, 2, ""})));
        rx.reset();
        session->push({"99", id, "2", "1700000002", "187.44", "1", "0", "ARCA", ""});
        auto cancel = co_await request();
        // Cancelling is request 98 with the request id only.
        EXPECT_EQ(cancel, (Fields{"98", id}));
        auto ended_check = [&] { return task.finished(); };
        auto ended = co_await eventually(ended_check);
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(cap->messages(Level::Warn, target),
              (std::vector<std::string>{"Trade tick error for ACME: error 10189: Failed to request tick-by-tick data.",
                                        "Trade tick stream ended for ACME"}));
}

TEST_F(BrokerStreams, RtVolumeTakesTheVolumeAndTheAveragePrice) {
    expect_log("RT Volume stream ended for ACME");
    auto [tx, rx] = rt::channel<feed::RtVolumeEvent>(ex(), 200);
    // The generic tick list "233" at field 16 asks for RT Volume; the request id is at field 2.
    auto task = rt::spawn(ex(), ibkr::stream_rt_volume(client, ibkr::stock_contract("ACME"), "ACME", std::move(tx)));
    run([&]() -> rt::awaitable<void> {
        auto req = co_await request();
        CO_ASSERT(req.size() == 20u);
        EXPECT_EQ(req[16], "233");
        const std::string id = req[2];
        // Messages 81 and 58 and the 354 error send no event, and the warning list at the end
        // shows that the 354 error is not logged as a warning.
        session->push({"81", id, "0.01", "9c0001", "3"});
        session->push({"58", "1", id, "1"});
        session->push({"4", "2", id, "354", "Requested market data is not subscribed.", ""});
        // Tick 8 gives the volume; its event has an average price of 0.
        session->push({"2", "6", id, "8", "1234567.0"});
        // Other tick types and messages send nothing: the bid size here, tick 45 below, and the
        // price message 1.
        session->push({"2", "6", id, "0", "100"});                  // bid size
        // The largest int64 stands for an unset volume, so no event is sent.
        session->push({"2", "6", id, "8", "9223372036854775807"});  // unset
        session->push({"46", "6", id, "45", "1;2;3;4;5;6"});        // other type
        // The fifth field of a tick 48 text is the average price; its event has a volume of 0.
        session->push({"46", "6", id, "48", "701.28;1;1348075471534;67854;701.46918464;true"});
        // A tick 48 text with all fields empty sends nothing.
        session->push({"46", "6", id, "48", ";;;;"});
        session->push({"1", "6", id, "4", "187.0", "100", "0"});
        // A negative average price is passed on as it is.
        session->push({"46", "6", id, "48", "1;2;3;4;-5"});
        const std::vector<feed::RtVolumeEvent> expected = {{1234567.0, 0.0}, {0.0, 701.46918464}, {0.0, -5.0}};
        for (const auto& e : expected) {
            auto got = co_await next_of(rx);
            EXPECT_EQ(got, std::optional<feed::RtVolumeEvent>(e));
        }
        rx.reset();
        session->push({"46", "6", id, "48", "1;2;3;4;9"});
        auto cancel = co_await request();
        // Cancelling is message 2 with field 2 and the request id.
        EXPECT_EQ(cancel, (Fields{"2", "2", id}));
        auto ended_check = [&] { return task.finished(); };
        auto ended = co_await eventually(ended_check);
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(cap->messages(Level::Warn, target), std::vector<std::string>{"RT Volume stream ended for ACME"});
    EXPECT_EQ(cap->messages(Level::Debug, target).back(), "RtVolume receiver dropped for ACME");
}

struct CompanyCase {
    const char* name;
    // Replies are pushed in order after each "{id}" is replaced by the request id read from the
    // client's request.
    std::vector<Fields> replies;  // {id} is the request id
    std::optional<feed::CompanyInfo> expected;
    const char* log_line;
    Level level;
};

// Contract-details message 10 in the layout that a server of 164 or above expects, with the name
// at field 19, industry at 22 and category at 23. Field 1 is the request id placeholder.
Fields contract_row(const std::string& name, const std::string& industry, const std::string& category) {
    return {"10",   "{id}", "ACME",   "STK",    "",      "0",          "",       "SMART", "USD", "ACME",
            "NMS",  "NMS",  "1",      "0.01",   "",      "LMT",        "SMART",  "1",     "0",   name,
            "NYSE", "",     industry, category, "Tools", "US/Eastern", "",       "",      "",    "",
            "0",    "1",    "",       "",       "26",    "",           "COMMON", "1",     "1",   "100"};
}

TEST_F(BrokerStreams, CompanyInformation) {
    allow_log("No contract details found for ACME");
    allow_log("Failed to fetch contract details for ACME: ");
    const CompanyCase cases[] = {
        {"two results: the first counts",
         {{"4", "2", "{id}", "2104", "farm OK", ""},
          contract_row(R"(SOCI\u00c9T\u00c9 ACME)", "Industrial", "Machinery"),
          contract_row("OTHER", "X", "Y"),
          {"52", "1", "{id}"}},
         feed::CompanyInfo{"SOCI\xc3\x89T\xc3\x89 ACME", "Industrial", "Machinery"},
         "ACME: SOCI\xc3\x89T\xc3\x89 ACME | Industrial / Machinery",
         Level::Info},
        {"empty industry and category",
         {contract_row("ACME CORP", "", ""), {"52", "1", "{id}"}},
         feed::CompanyInfo{"ACME CORP", "", ""},
         "ACME: ACME CORP |  / ",
         Level::Info},
        {"no result", {{"52", "1", "{id}"}}, std::nullopt, "No contract details found for ACME", Level::Warn},
        {"an error ends the request",
         {{"4", "2", "{id}", "200", "No security definition has been found for the request.", ""}},
         std::nullopt,
         "Failed to fetch contract details for ACME: error 200: No security definition has been found for the request.",
         Level::Warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        // The task sends one optional, empty when nothing was found or an error came, then closes
        // the channel, which closes checks.
        auto [tx, rx] = rt::channel<std::optional<feed::CompanyInfo>>(ex(), 4);
        auto task = rt::spawn(ex(), ibkr_client::run_company_info(client, "ACME", std::move(tx)));
        run([&]() -> rt::awaitable<void> {
            auto req = co_await request();
            CO_ASSERT(req.size() == 19u);
            EXPECT_EQ(req[0], "9");
            for (auto reply : c.replies) {
                for (auto& f : reply) {
                    if (f == "{id}") f = req[2];
                }
                session->push(reply);
            }
            auto got = co_await next_of(rx);
            EXPECT_TRUE(got);
            if (got) {
                EXPECT_EQ(*got, c.expected);
            }
            auto closed = co_await closes(rx);
            EXPECT_TRUE(closed);
        }());
        // Exactly one line at the case's level, so a found company logs no warning and a missing
        // one logs one.
        EXPECT_EQ(cap->messages(c.level, target), std::vector<std::string>{c.log_line});
    }
}

// Each case is refused inside the client: a server version too old for the stream or a symbol with
// a control character. Nothing may reach the gateway, and one error line is logged.
TEST_F(BrokerStreams, RefusedSubscriptionsSendNothing) {
    allow_log("Failed to subscribe to ");
    struct Case {
        const char* name;
        int server_version;
        std::string symbol;
        const char* error_line;
    };
    const Case cases[] = {
        {"depth below SMART depth", 145, "ACME",
         "Failed to subscribe to market depth for ACME: the gateway's server version 145 is too old for SMART market "
         "depth (needs 146)"},
        {"trades below tick-by-tick", 136, "ACME",
         "Failed to subscribe to trades for ACME: the gateway's server version 136 is too old for tick-by-tick data "
         "(needs 137)"},
        {"symbol with a control character", 176, "AC\nME",
         "Failed to subscribe to RT Volume for AC\\nME: Invalid symbol in string: the contract's symbol holds a "
         "control "
         "or non-ASCII character; nothing was sent"},
        // The user's symbol is escaped in the log line like a peer's text: one line, whatever was typed.
        {"depth with a line break and a control character", 176,
         "AC\r\nM\x01"
         "E",
         "Failed to subscribe to market depth for AC\\r\\nM\\x01E: Invalid symbol in string: the contract's symbol "
         "holds a control or non-ASCII character; nothing was sent"},
        {"trades with a line break", 176, "AC\nME",
         "Failed to subscribe to trades for AC\\nME: Invalid symbol in string: the contract's symbol holds a control "
         "or non-ASCII character; nothing was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        // The old client is dropped before the gateway restarts with this case's server version.
        client.reset();
        GatewayOptions go;
        go.server_version = c.server_version;
        start_gateway(go);
        run([&]() -> rt::awaitable<void> {
            const bool ok = co_await connect_both();
            EXPECT_TRUE(ok);
            auto [dtx, drx] = rt::channel<feed::DepthEvent>(ex(), 10);
            auto [ttx, trx] = rt::channel<feed::TradeEvent>(ex(), 10);
            auto [vtx, vrx] = rt::channel<feed::RtVolumeEvent>(ex(), 10);
            const std::string name(c.name);
            ibkr::Contract contract = ibkr::stock_contract(c.symbol);
            std::string symbol = c.symbol;
            // The case name's first word picks the stream; each call is awaited directly since a
            // refused subscription returns at once.
            if (name.rfind("depth", 0) == 0) {
                co_await ibkr::stream_market_depth(client, contract, symbol, 10, std::move(dtx));
            } else if (name.rfind("trades", 0) == 0) {
                co_await ibkr::stream_trades(client, contract, symbol, std::move(ttx));
            } else {
                co_await ibkr::stream_rt_volume(client, contract, symbol, std::move(vtx));
            }
            // The pause gives any request that was wrongly sent time to reach the gateway before
            // requests() is checked.
            co_await rt::sleep(50ms);
        }());
        EXPECT_TRUE(session->requests().empty());
        EXPECT_EQ(cap->messages(Level::Error, target), std::vector<std::string>{c.error_line});
        // The user's symbol is escaped in every record, so no log line holds a raw CR or LF.
        for (const auto& r : cap->records()) EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
        EXPECT_TRUE(cap->messages(Level::Warn, target).empty());
    }
}

TEST_F(BrokerStreams, OlderServerLayoutsAreUsedForRequests) {
    allow_log(" stream ended for ACME");
    client.reset();
    GatewayOptions go;
    // 139 is new enough for tick-by-tick trades but older than the layouts with a tick count, an
    // ignore-size flag or an issuer id.
    go.server_version = 139;
    start_gateway(go);
    run([&]() -> rt::awaitable<void> {
        const bool ok = co_await connect_both();
        EXPECT_TRUE(ok);
        auto [tx, rx] = rt::channel<feed::TradeEvent>(ex(), 10);
        auto task = rt::spawn(ex(), ibkr::stream_trades(client, ibkr::stock_contract("ACME"), "ACME", std::move(tx)));
        auto req = co_await request();
        EXPECT_EQ(req.size(), 15u);  // no tick count, no ignore-size flag
        EXPECT_EQ(req.back(), "AllLast");
        // Contract data of a server below 164 carries a version field.
        auto info_task = rt::spawn(ex(), [](ibkr::BrokerClient c) -> rt::awaitable<void> {
            // The client comes in as the coroutine's parameter, so the frame holds its own copy
            // and does not depend on a capture that could end before it.
            std::string symbol = "ACME";
            auto info = co_await ibkr::fetch_company_info(*c, symbol);
            EXPECT_EQ(info,
                      (std::optional<feed::CompanyInfo>(feed::CompanyInfo{"ACME CORP", "Industrial", "Machinery"})));
        }(client));
        auto creq = co_await request();
        CO_ASSERT(creq.size() == 18u);  // no issuer id
        auto row = contract_row("ACME CORP", "Industrial", "Machinery");
        // The id is set before the inserts, which then move it to field 2 behind the version.
        row[1] = creq[2];
        // The size multiplier goes in first, at field 14 of the newer layout; inserting the
        // version first would shift that index by one.
        row.insert(row.begin() + 14, "1");  // size multiplier
        row.insert(row.begin() + 1, "8");   // version
        session->push(row);
        session->push({"52", "1", creq[2]});
        auto done_check = [&] { return info_task.finished(); };
        auto done = co_await eventually(done_check);
        EXPECT_TRUE(done);
        // Closing the session ends the trades stream, which the last check waits for.
        session->close();
        auto ended_check = [&] { return task.finished(); };
        auto ended = co_await eventually(ended_check);
        EXPECT_TRUE(ended);
    }());
}

TEST_F(BrokerStreams, GatewayClosingEndsEveryStreamAndRequest) {
    expect_log("Failed to fetch contract details for ACME: the connection to the gateway ended");
    expect_log("Market depth stream ended for ACME");
    expect_log("Trade tick stream ended for ACME");
    expect_log("RT Volume stream ended for ACME");
    auto [dtx, drx] = rt::channel<feed::DepthEvent>(ex(), 10);
    auto [ttx, trx] = rt::channel<feed::TradeEvent>(ex(), 10);
    auto [vtx, vrx] = rt::channel<feed::RtVolumeEvent>(ex(), 10);
    auto [ctx_, crx] = rt::channel<std::optional<feed::CompanyInfo>>(ex(), 4);
    rt::spawn(ex(), ibkr::stream_market_depth(client, ibkr::stock_contract("ACME"), "ACME", 10, std::move(dtx)));
    rt::spawn(ex(), ibkr::stream_trades(client, ibkr::stock_contract("ACME"), "ACME", std::move(ttx)));
    rt::spawn(ex(), ibkr::stream_rt_volume(client, ibkr::stock_contract("ACME"), "ACME", std::move(vtx)));
    rt::spawn(ex(), ibkr_client::run_company_info(client, "ACME", std::move(ctx_)));
    run([&]() -> rt::awaitable<void> {
        // All four requests must be read before the close, so every stream and the company request
        // are in flight when it happens.
        for (int i = 0; i < 4; ++i) {
            auto r = co_await request();
            (void)r;
        }
        session->close();
        const bool d = co_await closes(drx);
        const bool t = co_await closes(trx);
        const bool v = co_await closes(vrx);
        auto company = co_await next_of(crx);
        EXPECT_TRUE(d && t && v);
        // The company request sends an empty optional rather than closing without a value.
        EXPECT_TRUE(company && !*company);
    }());
    const auto warns = cap->messages(Level::Warn, target);
    for (const char* line : {"Market depth stream ended for ACME", "Trade tick stream ended for ACME",
                             "RT Volume stream ended for ACME"}) {
        // Each stream logs its end once, not once per closed connection event.
        EXPECT_EQ(count_of(warns, line), 1u) << line;
    }
    EXPECT_EQ(count_of(warns,
                       "Failed to fetch contract details for ACME: the connection to the gateway ended before "
                       "the contract details were complete"),
              1u);
}

TEST_F(BrokerStreams, AFrameOverTheLimitEndsTheConnection) {
    expect_log("Broker connection ended: frame of 16777217 bytes is over the limit");
    allow_log(" stream ended for ACME");
    auto [tx, rx] = rt::channel<feed::TradeEvent>(ex(), 10);
    rt::spawn(ex(), ibkr::stream_trades(client, ibkr::stock_contract("ACME"), "ACME", std::move(tx)));
    run([&]() -> rt::awaitable<void> {
        auto r = co_await request();
        CO_ASSERT(r.size() > 1);
        // A frame of exactly 16 MiB (a message this client does not know) is read and skipped.
        std::string largest = {'\x01', '\x00', '\x00', '\x00'};
        // The length prefix announces 16 MiB, which is 4 + 16×1024×1024 bytes minus the four-byte
        // prefix; message "777" is unknown, and the payload ends with a NUL.
        largest += "777";
        largest.resize(4 + 16 * 1024 * 1024, 'z');
        largest.back() = '\0';
        session->push_raw(largest);
        // This trade arriving after the large frame shows that frame was read through and skipped;
        // 30 s allows for its size.
        session->push({"99", r[1], "2", "1700000000", "1.5", "3", "0", "ARCA", ""});
        auto after = co_await next_of(rx, 30s);
        EXPECT_TRUE(after);
        // 16 MiB + 1 announced; nothing of it needs to follow.
        std::string prefix = {'\x01', '\x00', '\x00', '\x01'};
        // A length of 16777217 ends the connection as soon as the prefix is read, without waiting
        // for any payload, and every stream then closes.
        session->push_raw(prefix);
        const bool closed = co_await closes(rx);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(client->connected());
    }());
    EXPECT_TRUE(cap->contains("Broker connection ended: frame of 16777217 bytes is over the limit"));
}

TEST_F(BrokerStreams, ABacklogAtItsBoundEndsTheSubscriptionWithoutLosingWhatWasQueued) {
    expect_log(" messages waiting for its task; ending its subscription");
    expect_log("Depth error for ACME: more than 50000 messages waited for this stream");
    expect_log("Market depth stream ended for ACME");
    // The stream's consumer has stalled with a full channel of one.
    auto [tx, rx] = rt::channel<feed::DepthEvent>(ex(), 1);
    // The channel holds one event and nothing reads it yet, so the stream's messages pile up in
    // the client until the bound.
    rt::spawn(ex(), ibkr::stream_market_depth(client, ibkr::stock_contract("ACME"), "ACME", 10, std::move(tx)));
    // Ten rows past the bound make sure it is crossed in one burst.
    const std::size_t total = ibkr::subscription_backlog + 10;
    run(
        [&]() -> rt::awaitable<void> {
            auto req = co_await request();
            const std::string id = req[2];
            std::string burst;
            for (std::size_t i = 0; i < total; ++i) {
                // Positions cycle through 0 to 19 on the bid side and each price is 100 plus the
                // row's index, so the order of arrival can be checked.
                burst += tws_frame(
                    {"13", "1", id, std::to_string(i % 20), "ARCA", "0", "1", std::to_string(100 + i), "5", "1"});
            }
            session->push_raw(burst);
            // Crossing the bound makes the client cancel the subscription, request 11 for this id.
            auto cancel = co_await request();
            EXPECT_EQ(cancel, (Fields{"11", "1", id, "1"}));
            // Every row up to the bound arrives in order, then the rows shown are taken off.
            std::size_t inserts = 0;
            // Inserts are counted separately from the deletes sent when the subscription ends.
            std::size_t deletes = 0;
            bool in_order = true;
            for (;;) {
                auto e = co_await next_of(rx, 20s);
                if (!e) break;
                if (e->operation == feed::DepthOperation::Insert) {
                    // Prices are whole numbers, so exact comparison with 100 plus the count holds
                    // for every row in order.
                    in_order = in_order && e->price == static_cast<double>(100 + inserts);
                    ++inserts;
                } else {
                    // Twenty deletes, one for each position shown, since only positions 0 to 19
                    // were ever inserted.
                    ++deletes;
                }
            }
            EXPECT_TRUE(in_order);
            // At least the bound's worth of rows arrives, and fewer than all, since rows after the
            // bound are dropped.
            EXPECT_GE(inserts, ibkr::subscription_backlog);
            EXPECT_LT(inserts, total);
            EXPECT_EQ(deletes, 20u);
        }(),
        120s);
    EXPECT_TRUE(cap->contains("Market depth stream ended for ACME"));
}

// ---------------------------------------------------------------------------------------------
// Release

TEST_F(BrokerStreams, ReleaseWaitsForTheStopAndTheLastReferenceClosesTheConnection) {
    // In both cases a stored false must not finish the release; a stored true or a dropped sender
    // must.
    struct Case {
        const char* name;
        bool drop_sender;
    };
    for (const Case c : {Case{"stop stored", false}, Case{"sender dropped", true}}) {
        SCOPED_TRACE(c.name);
        cap->clear();
        // The first case moves client into the release task, leaving it empty, so the second case
        // connects again.
        if (!client) {
            run([&]() -> rt::awaitable<void> {
                const bool ok = co_await connect_both();
                EXPECT_TRUE(ok);
            }());
        }
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex());
        // Holding a copy keeps the connection open after the release task finishes, as a stream's
        // copy would.
        auto other = client;  // a second holder, as a stream would be
        auto release = rt::spawn(ex(), ibkr_client::release_connection("ACME", stop_rx, std::move(client)));
        run([&]() -> rt::awaitable<void> {
            // A false value does not count as a stop, so 50 ms later the release is still waiting.
            stop_tx.send(false);
            co_await rt::sleep(50ms);
            EXPECT_FALSE(release.finished());
            if (c.drop_sender) stop_tx.reset();
            else stop_tx.send(true);
            auto done_check = [&] { return release.finished(); };
            auto done = co_await eventually(done_check);
            EXPECT_TRUE(done);
            co_await rt::sleep(50ms);
            // The release alone does not close the connection while another copy lives; dropping
            // that last copy closes it.
            EXPECT_FALSE(session->client_closed());  // another holder still has it
            other.reset();
            auto closed_check = [&] { return session->client_closed(); };
            auto closed = co_await eventually(closed_check);
            EXPECT_TRUE(closed);
        }());
        // One release line per case, logged under the client's own target rather than the ibkr
        // target.
        EXPECT_EQ(cap->messages(Level::Info, log::target::ibkr_client),
                  std::vector<std::string>{"IBKR direct connection released for ACME"});
    }
}

}  // namespace
}  // namespace kestrin::testing
