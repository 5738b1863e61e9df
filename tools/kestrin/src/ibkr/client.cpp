// The TWS API client: connect and handshake, then one reader and one writer on the
// connection's strand; the reader routes every message to the request it answers.
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "kestrin/ibkr.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/sockets.hpp"
#include "kestrin/text.hpp"
#include "watchdog.hpp"

namespace kestrin::ibkr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// Log target used by every message in this file.
constexpr std::string_view target = log::target::ibkr;
// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so each failure is handled where it happens.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Capacity of the writer's queue; post_frame fails rather than waits once this many frames are
// queued.
constexpr std::size_t outbox_capacity = 4096;
}  // namespace

// Joins a broker code and text into one message, e.g. code 200 and text "No security definition"
// gives "error 200: No security definition".
std::string broker_error_text(int code, std::string_view text) { return fmt::format("error {}: {}", code, text); }

// Builds a contract with only the symbol set; every other field keeps its default from Contract.
Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    return c;
}

namespace detail {

// The request a route serves; it decides how error messages and data messages become items (see
// error_item and decode).
enum class Kind { Depth, TickByTick, MarketData, ContractDetails };

// Marks the end of a contract-details reply; contract_details stops reading at it.
struct DetailsEnd {};
using Incoming = std::variant<Item, CompanyDetails, DetailsEnd>;

// Per-request state shared by the Core and the request's Subscription: the Core keeps the sending
// half in a RouteEntry, and the Route holds the receiving half.
struct Route {
    // The request id that incoming messages are matched against.
    std::int32_t id = 0;
    Kind kind = Kind::Depth;
    std::string cancel_frame;  // empty: the request has no cancellation
    // Receives what the reader delivers; it reports its end once the sender in routes_ is gone and
    // the queue is drained.
    rt::Receiver<Incoming> rx;
    // Set by whichever comes first: the cancellation sent, or the client ending the
    // subscription itself (connection gone, backlog overflow). Nothing is sent after it.
    std::atomic<bool> finished{false};
    // Set by deliver when the backlog was full, so next or contract_details can report the
    // overflow instead of a plain end.
    std::atomic<bool> overflowed{false};
    bool overflow_reported = false;  // touched by the subscription's owner only
};

// The reader's side of a route: the sender it pushes to, plus the route so that finished and
// overflowed can be set on overflow or at the connection's end.
struct RouteEntry {
    Kind kind;
    rt::Sender<Incoming> tx;
    std::shared_ptr<Route> route;
};

// One frame read whole: the body, or why not.
struct FrameRead {
    // Set when a read failed; the body is then incomplete.
    error_code ec;
    // The length prefix exceeded wire::max_frame_body; the body then holds that length as decimal
    // text for the message.
    bool too_large = false;
    std::string body;
};

// Reads one length-prefixed frame: a 4-byte big-endian length, then that many bytes. E.g. prefix
// bytes 00 00 01 02 give a length of 258.
rt::awaitable<FrameRead> read_frame(tcp::socket& socket) {
    FrameRead out;
    std::array<unsigned char, 4> prefix{};
    // async_read completes only when all 4 bytes have arrived or an error occurs.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), tuple_awaitable);
    (void)n;
    if (ec) {
        out.ec = ec;
        co_return out;
    }
    // Big-endian decode: the first byte is the most significant.
    const std::uint32_t length = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                 std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
    if (length > wire::max_frame_body) {
        out.too_large = true;
        out.body = std::to_string(length);
        co_return out;
    }
    out.body.resize(length);  // checked above, before anything is allocated
    // A zero length yields an empty body without a second read.
    if (length > 0) {
        auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(out.body), tuple_awaitable);
        (void)n2;
        if (ec2) out.ec = ec2;
    }
    co_return out;
}

// Owns the connected socket and the request table. A read loop and a write loop run as coroutines
// on strand_, and other threads reach the shared state through mutex_ or atomics. Both loops hold
// a shared_ptr to the Core, so it lives until both have ended.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(rt::Executor strand, tcp::socket socket, int server_version, std::int32_t client_id)
        : strand_(std::move(strand)),
          socket_(std::move(socket)),
          server_version_(server_version),
          client_id_(client_id) {
        // The outbox is the only path by which frames reach the socket, so writes from many
        // callers never interleave; the receiving half is kept until start hands it to the writer.
        auto [tx, rx] = rt::channel<std::string>(strand_, outbox_capacity);
        outbox_ = std::move(tx);
        outbox_rx_ = std::move(rx);
    }

    int server_version() const { return server_version_; }
    std::int32_t client_id() const { return client_id_; }
    // False once the reader has ended all routes (end_all sets closed_).
    bool connected() const {
        std::lock_guard l(mutex_);
        return !closed_;
    }

    // Must be called once, on a Core owned by a shared_ptr, because shared_from_this needs an
    // owner; the second spawn moves outbox_rx_ away.
    void start() {
        asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
        asio::co_spawn(strand_, write_loop(shared_from_this(), std::move(outbox_rx_)), asio::detached);
    }

    // Gives the connection up: the reader ends every route, the writer stops.
    void shutdown() {
        // Set before the socket is closed, so the reader logs the resulting read error as a
        // give-up rather than a lost connection.
        given_up_ = true;
        // The socket is closed on the strand, where the reader and writer use it; the pending read
        // then fails, which ends the reader and, through end_all, every route.
        asio::post(strand_, [self = shared_from_this()] {
            error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
        });
        std::lock_guard l(mutex_);
        // Dropping the sender makes the writer's recv return empty after the queued frames, which
        // ends the writer; post_frame fails from then on.
        outbox_.reset();
    }

    // Ids start at 1 and increase; fetch_add gives concurrent callers distinct ids.
    std::int32_t next_request_id() { return next_id_.fetch_add(1); }

    // Registers a request before it is sent, so that no reply can be missed.
    Result<std::shared_ptr<Route>> open_route(Kind kind, std::int32_t id, std::string cancel_frame) {
        // Each route has its own bounded queue of subscription_backlog items; deliver ends the
        // route when it fills.
        auto [tx, rx] = rt::channel<Incoming>(strand_, subscription_backlog);
        auto route = std::make_shared<Route>();
        route->id = id;
        route->kind = kind;
        route->cancel_frame = std::move(cancel_frame);
        route->rx = std::move(rx);
        std::lock_guard l(mutex_);
        // After end_all no route may be added, since the reader would never serve it or end it.
        if (closed_) return make_error("not connected to the gateway");
        routes_.emplace(id, RouteEntry{kind, std::move(tx), route});
        return route;
    }

    // Queues a frame for the writer; never waits.
    bool post_frame(std::string frame) {
        std::lock_guard l(mutex_);
        // Fails when the connection has ended or was given up, or, below, when the outbox already
        // holds outbox_capacity frames.
        if (closed_ || !outbox_) return false;
        const bool queued = outbox_.try_send(std::move(frame));
        // Counted under the same lock as the send, so flush never sees a queued frame that is not
        // yet counted.
        if (queued) ++unwritten_;
        return queued;
    }

    // Frames queued and not yet written (or given up).
    std::size_t unwritten() const { return unwritten_.load(); }

    // The route's owner let go of it: no further messages are routed to it.
    void close_route(std::int32_t id) {
        // Declared before the lock so the moved entry, with its sender, is destroyed after the
        // lock is released.
        RouteEntry dropped{Kind::Depth, {}, {}};
        std::lock_guard l(mutex_);
        auto it = routes_.find(id);
        // Missing when the reader has already removed it: closed receiver, overflow, or end_all.
        if (it == routes_.end()) return;
        dropped = std::move(it->second);
        routes_.erase(it);
    }

    // Sends the route's cancellation unless it was sent already or is not needed.
    void cancel(Route& route) {
        // The exchange lets the cancellation go out at most once, whether it comes from here or
        // from deliver on overflow; after end_all nothing is sent.
        if (route.finished.exchange(true)) return;
        // Requests with an empty cancel_frame, such as contract details, send nothing.
        if (!route.cancel_frame.empty() && !post_frame(route.cancel_frame)) {
            log::debug(target, "Cancellation of request {} not sent: the connection has ended", route.id);
        }
    }

private:
    // Writes frames in queue order, one at a time. Ends when the outbox sender is dropped and the
    // queue is empty, or at the first write error.
    static rt::awaitable<void> write_loop(std::shared_ptr<Core> self, rt::Receiver<std::string> rx) {
        for (;;) {
            auto frame = co_await rx.recv();
            if (!frame) break;
            auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(*frame), tuple_awaitable);
            (void)n;
            // Decremented whether or not the write succeeded, so flush is not kept waiting by a
            // failed frame.
            --self->unwritten_;
            if (ec) {
                // After a write error the remaining queued frames are never written; zeroing the
                // count lets flush return at once.
                self->unwritten_ = 0;
                log::debug(target, "Write to the gateway failed: {}", ec.message());
                break;
            }
        }
    }

    // Reads and dispatches frames until a read fails or a frame is too large, then ends every
    // route. end_all runs on each exit path, so no subscription waits forever.
    static rt::awaitable<void> read_loop(std::shared_ptr<Core> self) {
        std::string why;
        for (;;) {
            auto frame = co_await read_frame(self->socket_);
            if (frame.too_large) {
                // Here the body holds the offending length as text (see read_frame).
                why = fmt::format("frame of {} bytes is over the limit", frame.body);
                log::warn(target, "Broker connection ended: {}", why);
                break;
            }
            if (frame.ec) {
                if (self->given_up_) {
                    log::debug(target, "Broker connection given up by this client");
                } else {
                    // eof means the gateway closed the connection in order; any other error
                    // supplies its own message.
                    why = frame.ec == asio::error::eof ? "closed by the gateway" : frame.ec.message();
                    log::info(target, "Broker connection ended: {}", why);
                }
                break;
            }
            self->dispatch(frame.body);
        }
        self->end_all();
    }

    // Marks the connection closed and takes all routes out under the lock, then ends them outside
    // it.
    void end_all() {
        std::map<std::int32_t, RouteEntry> ended;
        {
            std::lock_guard l(mutex_);
            closed_ = true;
            ended.swap(routes_);
            outbox_.reset();
        }
        // Set so that a later cancel sends nothing on the closed connection.
        for (auto& [id, entry] : ended) entry.route->finished = true;
        // Dropping the senders closes each route's queue; receivers still get the items already
        // queued, then the end.
        ended.clear();  // the senders go: every subscription sees its end after what is queued
        error_code ignored;
        socket_.close(ignored);
    }

    // Handles error messages with no live request: notices are logged at info, others as warnings
    // with their request id.
    void log_connection_message(const wire::ErrMsg& m) {
        const auto text = text::escape_for_log(m.text);
        if (wire::is_notice_code(m.code)) {
            log::info(target, "Broker notice {}: {}", m.code, text);
        } else {
            log::warn(target, "Broker message {} (id {}): {}", m.code, m.id, text);
        }
    }

    // Routes one message. Field 0 is the message id, and wire::request_id_of finds the request id
    // for the given server version. Error messages go to their request or to the log; other
    // messages without a live request are dropped.
    void dispatch(const std::string& body) {
        const auto fields = wire::split_fields(body);
        if (fields.empty()) return;
        auto msg_id = wire::parse_int(fields[0]);
        if (!msg_id) return;  // not a message this client can know: skipped whole
        const auto rid = wire::request_id_of(fields, server_version_);

        // Held across the lookup and the delivery, so close_route and end_all cannot remove the
        // entry meanwhile.
        std::lock_guard l(mutex_);
        auto it = rid ? routes_.find(static_cast<std::int32_t>(*rid)) : routes_.end();
        // An id outside the int32 range is treated as addressing no route.
        if (rid && (*rid < INT32_MIN || *rid > INT32_MAX)) it = routes_.end();
        if (*msg_id == wire::in::err_msg) {
            auto m = wire::decode_err_msg(fields);
            // An error message that cannot be decoded is dropped.
            if (!m) return;
            if (it == routes_.end()) {
                log_connection_message(*m);
                return;
            }
            // An error message addressed to a request becomes an item of that request's stream,
            // shaped by its kind.
            deliver(it, error_item(it->second.kind, *m));
            return;
        }
        if (it == routes_.end()) return;  // not addressed to a live request (or carries none)
        auto incoming = decode(it->second.kind, static_cast<int>(*msg_id), fields);
        if (incoming) deliver(it, std::move(*incoming));
    }

    // Maps a broker error message to an item by request kind: depth and contract details split
    // notices from errors by code, tick-by-tick always gives an error, and market data always
    // gives a notice.
    static Incoming error_item(Kind kind, const wire::ErrMsg& m) {
        const bool notice = wire::is_notice_code(m.code);
        switch (kind) {
            case Kind::Depth:
                if (notice) return Item(Notice{m.code, m.text});
                return Item(ItemError{m.code, broker_error_text(m.code, m.text)});
            case Kind::TickByTick: return Item(ItemError{m.code, broker_error_text(m.code, m.text)});
            case Kind::MarketData: return Item(Notice{m.code, m.text});
            case Kind::ContractDetails:
                if (notice) return Item(Notice{m.code, m.text});
                return Item(ItemError{m.code, broker_error_text(m.code, m.text)});
        }
        // Reached only if kind holds a value outside the enum.
        return Item(OtherItem{});
    }

    // The item for a message of a request, or nothing to deliver.
    std::optional<Incoming> decode(Kind kind, int msg_id, const std::vector<std::string_view>& f) const {
        auto failed = [&](const std::string& why) -> Incoming {
            return Item(ItemError{0, fmt::format("could not decode message {}: {}", msg_id, why)});
        };
        switch (kind) {
            case Kind::Depth: {
                if (msg_id != wire::in::market_depth && msg_id != wire::in::market_depth_l2) return Item(OtherItem{});
                auto r = wire::decode_depth(f);
                if (!r) return failed(r.error());
                return Item(
                    DepthRow{r->position, r->operation, r->side, r->price, r->size, std::move(r->market_maker)});
            }
            case Kind::TickByTick: {
                if (msg_id != wire::in::tick_by_tick) return Item(OtherItem{});
                auto r = wire::decode_tick_by_tick(f);
                if (!r) return failed(r.error());
                // decode_tick_by_tick can succeed without a trade; that case becomes OtherItem.
                if (!*r) return Item(OtherItem{});
                auto& t = **r;
                return Item(Trade{t.time, t.price, t.size, std::move(t.exchange)});
            }
            case Kind::MarketData: {
                if (msg_id == wire::in::tick_size) {
                    auto r = wire::decode_tick_size(f);
                    if (!r) return failed(r.error());
                    return Item(SizeTick{r->tick_type, r->size});
                }
                if (msg_id == wire::in::tick_string) {
                    auto r = wire::decode_tick_string(f);
                    if (!r) return failed(r.error());
                    return Item(StringTick{r->tick_type, std::move(r->value)});
                }
                return Item(OtherItem{});
            }
            case Kind::ContractDetails: {
                // The end marker is queued like data, so contract_details stops only after every
                // earlier result.
                if (msg_id == wire::in::contract_data_end) return DetailsEnd{};
                if (msg_id != wire::in::contract_data) return std::nullopt;
                auto r = wire::decode_contract_data(f, server_version_);
                if (!r) return failed(r.error());
                return CompanyDetails{std::move(r->long_name), std::move(r->industry), std::move(r->category)};
            }
        }
        return std::nullopt;
    }

    // Under mutex_. A full backlog ends the subscription (see subscription_backlog).
    void deliver(std::map<std::int32_t, RouteEntry>::iterator it, Incoming incoming) {
        auto& entry = it->second;
        // try_push never waits, so a slow subscriber cannot stall the reader.
        switch (entry.tx.try_push(incoming)) {
            case rt::Sender<Incoming>::TryPush::Sent: return;
            case rt::Sender<Incoming>::TryPush::Closed: routes_.erase(it); return;
            case rt::Sender<Incoming>::TryPush::Full: {
                auto route = entry.route;
                log::warn(target, "Request {} has {} messages waiting for its task; ending its subscription", route->id,
                          subscription_backlog);
                route->overflowed = true;
                // outbox_ may already have been reset by shutdown or end_all; then nothing is
                // sent. The result of try_send is ignored.
                if (!route->finished.exchange(true) && !route->cancel_frame.empty() && outbox_) {
                    (void)outbox_.try_send(route->cancel_frame);
                }
                // Erasing drops the sender, so the subscriber reads the queued items, then the
                // end, and next reports the overflow.
                routes_.erase(it);
                return;
            }
        }
    }

    rt::Executor strand_;
    tcp::socket socket_;
    const int server_version_;
    const std::int32_t client_id_;
    // Next request id to hand out; starts at 1.
    std::atomic<std::int32_t> next_id_{1};
    // True once shutdown has run.
    std::atomic<bool> given_up_{false};
    // Frames queued by post_frame and not yet handled by the writer; flush polls it.
    std::atomic<std::size_t> unwritten_{0};
    // Guards closed_, routes_ and outbox_.
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<std::int32_t, RouteEntry> routes_;
    rt::Sender<std::string> outbox_;
    // Moved into the writer by start; empty afterwards.
    rt::Receiver<std::string> outbox_rx_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Subscription

Subscription::Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Route> route)
    : core_(std::move(core)), route_(std::move(route)) {}

// Cancels the current request before taking over the other's, so the overwritten request is not
// left running at the gateway.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        cancel();
        core_ = std::move(o.core_);
        route_ = std::move(o.route_);
    }
    return *this;
}

// Dropping a subscription cancels its request and removes its route.
Subscription::~Subscription() { cancel(); }

// A moved-from or empty subscription reports id 0.
std::int32_t Subscription::request_id() const { return route_ ? route_->id : 0; }

// Sends the cancellation at most once (through Core::cancel), then removes the route so no more
// messages are queued for it; calling again sends nothing, since finished is already set.
void Subscription::cancel() {
    if (!route_ || !core_) return;
    core_->cancel(*route_);
    core_->close_route(route_->id);
}

// Returns the next item, or nullopt once the route's queue is closed and drained. After an
// overflow, one ItemError with overflow_code comes before the end.
rt::awaitable<std::optional<Item>> Subscription::next() {
    if (!route_) co_return std::nullopt;
    for (;;) {
        auto incoming = co_await route_->rx.recv();
        if (!incoming) {
            if (route_->overflowed && !route_->overflow_reported) {
                route_->overflow_reported = true;
                co_return Item(ItemError{overflow_code, fmt::format("more than {} messages waited for this stream; "
                                                                    "the subscription was ended",
                                                                    subscription_backlog)});
            }
            co_return std::nullopt;
        }
        // Only Item values are returned; CompanyDetails and DetailsEnd are skipped.
        if (auto* item = std::get_if<Item>(&*incoming)) co_return std::move(*item);
    }
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
// Giving up the connection ends the reader, which ends all routes; subscriptions still held see
// their end.
Client::~Client() {
    if (core_) core_->shutdown();
}
int Client::server_version() const { return core_->server_version(); }
std::int32_t Client::client_id() const { return core_->client_id(); }
bool Client::connected() const { return core_->connected(); }

// Polls every 2 ms until the queued frames are handled, the connection ends, or limit passes; e.g.
// with limit 50 ms and a writer that never finishes, it returns after about 50 ms. It reports
// nothing either way.
rt::awaitable<void> Client::flush(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (core_->connected() && core_->unwritten() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await rt::sleep(std::chrono::milliseconds(2));
    }
}

namespace {
// Registers the route before posting the request, so a fast reply finds its route. If posting
// fails, the route is marked finished so the subscription's destructor queues no cancellation, and
// the destructor still removes the route.
Result<Subscription> open_subscription(const std::shared_ptr<detail::Core>& core, detail::Kind kind, std::int32_t id,
                                       std::string request, std::string cancel) {
    auto route = core->open_route(kind, id, std::move(cancel));
    if (!route) return Error{route.error()};
    Subscription sub(core, *route);
    if (!core->post_frame(std::move(request))) {
        (*route)->finished = true;
        return make_error("not connected to the gateway");
    }
    return sub;
}
}  // namespace

// Checks the contract and, for SMART depth, the server version before taking an id, so a rejected
// call uses no request id.
rt::awaitable<Result<Subscription>> Client::subscribe_market_depth(Contract contract, std::int32_t rows, bool smart) {
    auto ok = wire::check_contract(contract);
    if (!ok) co_return Error{ok.error()};
    const int sv = core_->server_version();
    if (smart && sv < wire::since::smart_depth) {
        co_return make_error(fmt::format("the gateway's server version {} is too old for SMART market depth (needs {})",
                                         sv, wire::since::smart_depth));
    }
    const auto id = core_->next_request_id();
    co_return open_subscription(core_, detail::Kind::Depth, id, wire::req_mkt_depth(sv, id, contract, rows, smart),
                                wire::cancel_mkt_depth(sv, id, smart));
}

rt::awaitable<Result<Subscription>> Client::subscribe_tick_by_tick(Contract contract, std::string tick_type,
                                                                   std::int32_t number_of_ticks, bool ignore_size) {
    auto ok = wire::check_contract(contract);
    if (!ok) co_return Error{ok.error()};
    const int sv = core_->server_version();
    if (sv < wire::since::tick_by_tick) {
        co_return make_error(fmt::format("the gateway's server version {} is too old for tick-by-tick data (needs {})",
                                         sv, wire::since::tick_by_tick));
    }
    // A nonzero tick count or the ignore-size flag needs a newer server version than tick-by-tick
    // itself; with 0 and false the older version is enough.
    if (sv < wire::since::tick_by_tick_ignore_size && (number_of_ticks != 0 || ignore_size)) {
        co_return make_error(fmt::format(
            "the gateway's server version {} is too old for a tick count or the ignore-size flag (needs {})", sv,
            wire::since::tick_by_tick_ignore_size));
    }
    const auto id = core_->next_request_id();
    co_return open_subscription(core_, detail::Kind::TickByTick, id,
                                wire::req_tick_by_tick(sv, id, contract, tick_type, number_of_ticks, ignore_size),
                                wire::cancel_tick_by_tick(id));
}

rt::awaitable<Result<Subscription>> Client::subscribe_market_data(Contract contract, std::string generic_ticks,
                                                                  bool snapshot, bool regulatory_snapshot) {
    auto ok = wire::check_contract(contract);
    if (!ok) co_return Error{ok.error()};
    const int sv = core_->server_version();
    const auto id = core_->next_request_id();
    co_return open_subscription(core_, detail::Kind::MarketData, id,
                                wire::req_mkt_data(sv, id, contract, generic_ticks, snapshot, regulatory_snapshot),
                                wire::cancel_mkt_data(id));
}

// Sends one contract-details request and collects every CompanyDetails until the end marker. The
// first ItemError fails the whole call; notices and other items are ignored. The Subscription
// removes the route when the call returns.
rt::awaitable<Result<std::vector<CompanyDetails>>> Client::contract_details(Contract contract) const {
    auto ok = wire::check_contract(contract);
    if (!ok) co_return Error{ok.error()};
    const int sv = core_->server_version();
    const auto id = core_->next_request_id();
    auto sub = open_subscription(core_, detail::Kind::ContractDetails, id, wire::req_contract_data(sv, id, contract),
                                 std::string());
    if (!sub) co_return Error{sub.error()};
    // Reads the route directly, because next skips the CompanyDetails values.
    auto& route = *sub->route_;
    std::vector<CompanyDetails> results;
    for (;;) {
        auto incoming = co_await route.rx.recv();
        if (!incoming) {
            // An overflow ends the route early, so the results would be incomplete.
            if (route.overflowed) co_return make_error("too many contract-details results");
            co_return make_error("the connection to the gateway ended before the contract details were complete");
        }
        if (std::holds_alternative<detail::DetailsEnd>(*incoming)) break;
        if (auto* details = std::get_if<CompanyDetails>(&*incoming)) {
            results.push_back(std::move(*details));
            continue;
        }
        const auto& item = std::get<Item>(*incoming);
        if (const auto* err = std::get_if<ItemError>(&item)) co_return make_error(err->text);
    }
    co_return results;
}

// ---------------------------------------------------------------------------------------------
// Connect

namespace {

// Why a handshake read failed, and which refusal kind that counts as.
struct HandshakeFailure {
    std::string text;
    ConnectRefusal refusal = ConnectRefusal::Other;
};

// Turns a failed handshake read into a message; a fired watchdog takes precedence, since its
// socket close is what made the read fail.
HandshakeFailure handshake_failure(const detail::FrameRead& frame, const kestrin::detail::Watchdog& dog,
                                   std::chrono::milliseconds limit) {
    if (dog.fired() != kestrin::detail::Watchdog::Fired::No) {
        return {fmt::format("no answer from the gateway within {} ms during the handshake", limit.count())};
    }
    if (frame.too_large) return {fmt::format("frame of {} bytes from the gateway is over the limit", frame.body)};
    // An early eof is reported as its own refusal kind, apart from other errors.
    if (frame.ec == asio::error::eof) {
        return {"the gateway closed the connection during the handshake (early eof)", ConnectRefusal::EarlyEof};
    }
    return {fmt::format("handshake with the gateway failed: {}", frame.ec.message())};
}

// Runs the whole connect on one strand: resolve, open and bind, connect, send the handshake, read
// the server version, start the API, wait for the next-valid-id message, then start a Core. Each
// return path stores one outcome in out. After arming, the watchdog bounds the steps by closing
// the socket.
rt::awaitable<void> connect_attempt(std::string host, std::uint16_t port, std::int32_t client_id, ClientOptions options,
                                    std::shared_ptr<std::optional<ConnectAttempt>> out) {
    auto strand = co_await asio::this_coro::executor;
    auto fail = [&](std::string text, ConnectRefusal refusal = ConnectRefusal::Other) {
        out->emplace(ConnectAttempt{make_error(std::move(text)), refusal});
    };

    tcp::resolver resolver(strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
    if (rec || endpoints.empty()) {
        fail(fmt::format("could not resolve {}: {}", host, rec ? rec.message() : "no address"));
        co_return;
    }
    // Only the first resolved address is tried.
    const tcp::endpoint remote = *endpoints.begin();

    tcp::socket socket(strand);
    error_code ec;
    rt::open_socket(socket, remote.protocol(), ec);
    // Binding to port 0 picks the local port before connecting, so before_connect can be told it.
    if (!ec) socket.bind(tcp::endpoint(remote.protocol(), 0), ec);
    if (ec) {
        fail(fmt::format("could not open a socket: {}", ec.message()));
        co_return;
    }
    // The callback learns the local port before the connection is attempted.
    if (options.before_connect) options.before_connect(socket.local_endpoint(ec).port());

    // Arms the watchdog for options.handshake_limit; when it fires it closes the socket, the
    // pending operation fails, and the fired() check then reports a timeout instead of the raw
    // error.
    auto dog = kestrin::detail::Watchdog::arm(strand, options.handshake_limit, std::nullopt, [&socket] {
        error_code ignored;
        socket.close(ignored);
    });
    kestrin::detail::WatchdogGuard guard(dog);
    auto timed_out = [&] {
        return fmt::format("no answer from the gateway within {} ms during the handshake",
                           options.handshake_limit.count());
    };

    auto [cec] = co_await socket.async_connect(remote, tuple_awaitable);
    if (cec) {
        if (dog->fired() != kestrin::detail::Watchdog::Fired::No) fail(timed_out());
        else fail(fmt::format("could not connect to {}:{}: {}", host, port, cec.message()));
        co_return;
    }

    const std::string hello = wire::handshake_bytes();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello), tuple_awaitable);
    (void)wn;
    if (wec) {
        fail(dog->fired() != kestrin::detail::Watchdog::Fired::No
                 ? timed_out()
                 : fmt::format("handshake with the gateway failed: {}", wec.message()));
        co_return;
    }

    // The version reply is the first message of exactly two fields.
    int server_version = 0;
    // Frames without exactly two fields are skipped until the version reply arrives.
    for (;;) {
        auto frame = co_await detail::read_frame(socket);
        if (frame.ec || frame.too_large) {
            auto failure = handshake_failure(frame, *dog, options.handshake_limit);
            fail(std::move(failure.text), failure.refusal);
            co_return;
        }
        const auto fields = wire::split_fields(frame.body);
        if (fields.size() != 2) continue;
        auto v = wire::parse_int(fields[0]);
        if (!v) {
            fail("the gateway's version reply is not a number");
            co_return;
        }
        // A version outside the client's supported range ends the attempt.
        if (*v < wire::min_client_version || *v > wire::max_client_version) {
            fail(fmt::format("the gateway answered with server version {}, outside {}..{}", *v,
                             wire::min_client_version, wire::max_client_version));
            co_return;
        }
        server_version = static_cast<int>(*v);
        break;
    }

    // Sent only after the version is known; this message carries the client id.
    const std::string start = wire::start_api(client_id);
    auto [sec, sn] = co_await asio::async_write(socket, asio::buffer(start), tuple_awaitable);
    (void)sn;
    if (sec) {
        fail(dog->fired() != kestrin::detail::Watchdog::Fired::No
                 ? timed_out()
                 : fmt::format("handshake with the gateway failed: {}", sec.message()));
        co_return;
    }

    // The connect is complete at NEXT_VALID_ID.
    for (;;) {
        auto frame = co_await detail::read_frame(socket);
        if (frame.ec || frame.too_large) {
            auto failure = handshake_failure(frame, *dog, options.handshake_limit);
            fail(std::move(failure.text), failure.refusal);
            co_return;
        }
        const auto fields = wire::split_fields(frame.body);
        if (fields.empty()) continue;
        auto id = wire::parse_int(fields[0]);
        if (!id) continue;
        if (*id == wire::in::next_valid_id) break;
        if (*id == wire::in::err_msg) {
            auto m = wire::decode_err_msg(fields);
            if (!m) continue;
            // The refusal by code is checked first; the text match catches an in-use message that
            // arrives with another code.
            if (m->code == wire::code_id_in_use) {
                fail(broker_error_text(m->code, m->text), ConnectRefusal::IdInUse);
                co_return;
            }
            if (m->text.find("already in use") != std::string::npos) {
                fail(broker_error_text(m->code, m->text), ConnectRefusal::AlreadyInUse);
                co_return;
            }
            log::debug(target, "Broker message {} during the handshake: {}", m->code, text::escape_for_log(m->text));
        }
    }
    // Disarmed only after the handshake completes; from here the socket belongs to the Core.
    dog->disarm();

    // The Core runs on the same strand the handshake used.
    auto core = std::make_shared<detail::Core>(strand, std::move(socket), server_version, client_id);
    core->start();
    out->emplace(ConnectAttempt{BrokerClient(std::make_shared<Client>(core))});
}

}  // namespace

// Spawns the connect on a new strand and waits for it. The outcome comes back through a shared
// optional, which stays valid while the spawned coroutine writes it.
rt::awaitable<ConnectAttempt> attempt_connect(std::string host, std::uint16_t port, std::int32_t client_id,
                                              ClientOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const rt::Executor strand = asio::make_strand(ex);
    auto out = std::make_shared<std::optional<ConnectAttempt>>();
    co_await asio::co_spawn(strand, connect_attempt(std::move(host), port, client_id, std::move(options), out),
                            asio::use_awaitable);
    // Reached only if the coroutine returned without storing an outcome.
    if (!*out) co_return ConnectAttempt{make_error("connect ended without an outcome")};
    co_return std::move(**out);
}

// Same as attempt_connect, but keeps only the client or the error and drops the refusal kind.
rt::awaitable<Result<BrokerClient>> connect_client(std::string host, std::uint16_t port, std::int32_t client_id,
                                                   ClientOptions options) {
    ConnectAttempt tried = co_await attempt_connect(std::move(host), port, client_id, std::move(options));
    co_return std::move(tried.client);
}

}  // namespace kestrin::ibkr
