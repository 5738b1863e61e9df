// The broker path: our client for the TWS API (one TCP connection to TWS or IB Gateway, a
// reader task that routes every message to the request it answers), the connect with its
// client-id retries, the three broker streams and the company information request.
//
// A BrokerClient is shared by reference counting; the connection is given up when the last
// reference goes. Requests and subscriptions may be made from any task at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrin/feed.hpp"
#include "kestrin/ibkr_wire.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/channel.hpp"

namespace kestrin::ibkr {

using wire::Contract;

// The broker's description of the session's stock: security type STK, exchange SMART,
// currency USD, no primary exchange, no trading class.
Contract stock_contract(std::string symbol);

// ---------------------------------------------------------------------------------------------
// Items a subscription yields

struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    double price = 0.0;
    std::optional<double> size;               // absent when the broker left it unset
    std::optional<std::string> market_maker;  // the quoting exchange or market maker, when named
};
struct Trade {
    std::int64_t time = 0;  // Unix seconds, UTC
    double price = 0.0;
    std::optional<double> size;
    std::string exchange;
};
struct SizeTick {
    std::int32_t tick_type = 0;
    std::optional<double> size;
};
struct StringTick {
    std::int32_t tick_type = 0;
    std::string value;
};
// A broker message addressed to the request that is not a failure of it.
struct Notice {
    int code = 0;
    std::string text;
};
// A failure reported for the request: a broker error message (its code), or the client's own
// (code 0, e.g. a message it could not decode).
struct ItemError {
    int code = 0;
    std::string text;
};
// Anything else of the request (other tick types, parameters) that the streams skip.
struct OtherItem {};

using Item = std::variant<DepthRow, Trade, SizeTick, StringTick, Notice, ItemError, OtherItem>;

// Longest backlog of one subscription while its task is busy. At the bound the client ends the
// subscription: it sends the broker its cancellation, keeps every item already queued (they are
// delivered in order, nothing in between is lost), then yields an ItemError with
// `overflow_code` and the end of the stream.
inline constexpr std::size_t subscription_backlog = 50000;
inline constexpr int overflow_code = -1;

namespace detail {
class Core;
struct Route;
}  // namespace detail

// One streaming request. Move-only; dropping it (or cancel()) sends the broker the request's
// cancellation once, unless the client has already ended the subscription.
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Route> route);
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

    // The next item; absent once the stream has ended (the connection ended, or the client
    // ended the subscription).
    rt::awaitable<std::optional<Item>> next();
    void cancel();
    std::int32_t request_id() const;

private:
    friend class Client;
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::Route> route_;
};

struct CompanyDetails {
    std::string long_name;
    std::string industry;
    std::string category;
};

class Client {
public:
    explicit Client(std::shared_ptr<detail::Core> core);
    ~Client();  // gives the connection up
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    std::int32_t client_id() const;
    bool connected() const;
    // Waits until every frame queued so far (cancellations included) has been written, the
    // connection has ended, or `limit` has passed.
    rt::awaitable<void> flush(std::chrono::milliseconds limit) const;

    // SMART depth needs server version 146; the request is refused before anything is sent on
    // an older gateway, and for a contract with text that cannot be sent.
    rt::awaitable<Result<Subscription>> subscribe_market_depth(Contract contract, std::int32_t rows, bool smart_depth);
    // Tick-by-tick trades ("Last" or "AllLast"); needs server version 137.
    rt::awaitable<Result<Subscription>> subscribe_tick_by_tick(Contract contract, std::string tick_type,
                                                               std::int32_t number_of_ticks, bool ignore_size);
    // Streaming market data with the given generic tick list.
    rt::awaitable<Result<Subscription>> subscribe_market_data(Contract contract, std::string generic_ticks,
                                                              bool snapshot, bool regulatory_snapshot);
    // Every contract-details result in the broker's order, once it has marked their end. An
    // error message for the request other than a notice (codes 2100-2199) ends it with that
    // error: the broker sends no end marker after one.
    rt::awaitable<Result<std::vector<CompanyDetails>>> contract_details(Contract contract) const;

private:
    std::shared_ptr<detail::Core> core_;
};

using BrokerClient = std::shared_ptr<Client>;

// Text of a broker error message as this client reports it: "error {code}: {text}".
std::string broker_error_text(int code, std::string_view text);

struct ClientOptions {
    // Time allowed for the TCP connect and the whole handshake (up to NEXT_VALID_ID).
    std::chrono::milliseconds handshake_limit{15000};
    // Called with the local port of each attempt's socket once it is bound, before it connects
    // (the tunnel admits only registered local ports).
    std::function<void(std::uint16_t local_port)> before_connect;
};

// Why a connect was refused, as the client saw it (the texts carry numbers of their own, such
// as ports, so the retry rule never reads them).
enum class ConnectRefusal {
    Other,         // anything else: a refused or reset connection, the time limit, a bad reply
    IdInUse,       // the broker's error 326
    AlreadyInUse,  // a broker message during the handshake saying the id is "already in use"
    EarlyEof,      // the gateway closed the connection during the handshake
};

// Whether a refusal means "try the next client id".
bool is_retryable(ConnectRefusal refusal);

// One connect's outcome: the client, or the failure text and its reason.
struct ConnectAttempt {
    Result<BrokerClient> client;
    ConnectRefusal refusal = ConnectRefusal::Other;  // meaningful when `client` failed
};

// One connect: resolves `host`, connects, performs the handshake with `client_id` and waits for
// NEXT_VALID_ID, then starts the reader. Failure texts hold "error 326: ..." with the broker's
// text for a client id in use, "early eof" when the gateway closes during the handshake, and a
// text without either when nothing answers within the limit.
rt::awaitable<ConnectAttempt> attempt_connect(std::string host, std::uint16_t port, std::int32_t client_id,
                                              ClientOptions options = {});
// The same, the client or the failure text alone.
rt::awaitable<Result<BrokerClient>> connect_client(std::string host, std::uint16_t port, std::int32_t client_id,
                                                   ClientOptions options = {});

// ---------------------------------------------------------------------------------------------
// The session's operations

// Where and as whom to connect.
struct ConnectArgs {
    std::optional<std::string> host;    // absent: "127.0.0.1"
    std::optional<std::uint16_t> port;  // absent: 4001
    std::int32_t client_id = 1100;
};

// Connects, trying up to ten client ids in a row (client_id, client_id + 1, ...) while the
// refusal is retryable (is_retryable); never past the largest 32-bit id. Logs each attempt
// under kestrin::ibkr.
rt::awaitable<Result<BrokerClient>> connect_ibkr(const ConnectArgs& args, ClientOptions options = {});

// Conversions of the streams.
std::int64_t size_to_i64(double size);                   // toward zero, saturating; NaN is 0
std::string trade_time_text(std::int64_t unix_seconds);  // "HH:MM:SS" at UTC
feed::DepthEvent depth_event(const DepthRow& row);       // an absent size counts as 0

// The three streams: each subscribes once, sends its records until the receiver is gone or the
// stream ends, then cancels the subscription. They do not watch the stop signal.
rt::awaitable<void> stream_market_depth(BrokerClient client, Contract contract, std::string symbol, std::int32_t rows,
                                        rt::Sender<feed::DepthEvent> sender);
rt::awaitable<void> stream_trades(BrokerClient client, Contract contract, std::string symbol,
                                  rt::Sender<feed::TradeEvent> sender);
rt::awaitable<void> stream_rt_volume(BrokerClient client, Contract contract, std::string symbol,
                                     rt::Sender<feed::RtVolumeEvent> sender);

// Asks the broker once for the stock's contract details: the first result's long name,
// industry and category, or absent (logged) when there is none or the request failed.
rt::awaitable<std::optional<feed::CompanyInfo>> fetch_company_info(const Client& client, std::string symbol);

}  // namespace kestrin::ibkr
