// The public handles of kestrin/quic.hpp over the connection engine.
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/quic.hpp"
#include "quic/core.hpp"

namespace kestrin::quic {

namespace {
// Completion token that yields an (error_code, result) tuple instead of throwing; unpack below
// turns it into one Result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A handle without a stream: the operation fails at once, on the handler's executor.
template <typename T>
void fail_now(Handler<T> handler) {
    // The failure is posted rather than invoked inside the call, so the caller sees an
    // asynchronous completion just as with a live stream. system_executor is the fallback executor
    // handed to completion.
    const rt::Executor fallback = asio::system_executor();
    asio::post(fallback,
               detail::completion(std::move(handler), error_code{}, Result<T>(make_error("no stream")), fallback));
}

template <typename T>
Result<T> unpack(std::tuple<error_code, Result<T>> t) {
    // A set error_code takes priority over the carried result and becomes an error carrying its
    // message.
    auto& [ec, r] = t;
    if (ec) return make_error(ec.message());
    return std::move(r);
}
}  // namespace

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
// Releases this handle's own stream through the core before taking over the other one;
// self-assignment does nothing.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        if (h_) h_->core->post_release_recv(h_->id);
        h_ = std::move(o.h_);
    }
    return *this;
}
RecvStream::~RecvStream() {
    // An empty or moved-from handle releases nothing.
    if (h_) h_->core->post_release_recv(h_->id);
}
// -1 marks an empty or moved-from handle.
std::int64_t RecvStream::id() const { return h_ ? h_->id : -1; }

void RecvStream::read_impl(asio::mutable_buffer buffer, bool exact, Handler<std::size_t> handler) {
    if (!h_) {
        fail_now(std::move(handler));
        return;
    }
    h_->core->post_read(h_->id, buffer, exact, std::move(handler));
}

rt::awaitable<Result<std::size_t>> RecvStream::read_some(asio::mutable_buffer buffer) {
    auto t = co_await async_read_some(buffer, tuple_awaitable);
    co_return unpack(std::move(t));
}

rt::awaitable<Status> RecvStream::read_exact(asio::mutable_buffer buffer) {
    auto t = co_await async_read_exact(buffer, tuple_awaitable);
    auto r = unpack(std::move(t));
    // Only success or failure is kept; the byte count is dropped.
    if (!r) co_return Error{r.error()};
    co_return Ok{};
}

void RecvStream::stop(std::uint64_t code) {
    // Does nothing on an empty handle.
    if (h_) h_->core->post_stop(h_->id, code);
}

void RecvStream::release_at_end() {
    if (!h_) return;
    // Passes false to post_release_recv, unlike the destructor, and clears h_ so the destructor
    // releases nothing further.
    h_->core->post_release_recv(h_->id, false);
    h_.reset();
}

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        // Same order as RecvStream: the old send stream is released before the handle is replaced.
        if (h_) h_->core->post_release_send(h_->id);
        h_ = std::move(o.h_);
    }
    return *this;
}
SendStream::~SendStream() {
    if (h_) h_->core->post_release_send(h_->id);
}
std::int64_t SendStream::id() const { return h_ ? h_->id : -1; }

void SendStream::write_impl(asio::const_buffer buffer, Handler<Ok> handler) {
    if (!h_) {
        fail_now(std::move(handler));
        return;
    }
    h_->core->post_write(h_->id, buffer, std::move(handler));
}

void SendStream::finish_impl(Handler<Ok> handler) {
    if (!h_) {
        fail_now(std::move(handler));
        return;
    }
    h_->core->post_finish(h_->id, std::move(handler));
}

rt::awaitable<Status> SendStream::write_all(asio::const_buffer buffer) {
    auto t = co_await async_write_all(buffer, tuple_awaitable);
    co_return unpack(std::move(t));
}

rt::awaitable<Status> SendStream::finish() {
    auto t = co_await async_finish(tuple_awaitable);
    co_return unpack(std::move(t));
}

void SendStream::reset(std::uint64_t code) {
    if (h_) h_->core->post_reset(h_->id, code);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnectionOwner> owner) : owner_(std::move(owner)) {}

// Null for a Connection without an owner.
std::shared_ptr<detail::Core> Connection::core() const { return owner_ ? owner_->core() : nullptr; }

// The *_impl operations use owner_ without a check, so they need a Connection that has an owner,
// unlike the accessors at the end of this section.
void Connection::open_bi_impl(Handler<BiStream> h) { owner_->core()->post_open_bi(std::move(h)); }
void Connection::open_uni_impl(Handler<SendStream> h) { owner_->core()->post_open_uni(std::move(h)); }
void Connection::accept_uni_impl(Handler<RecvStream> h) { owner_->core()->post_accept_uni(std::move(h)); }
void Connection::accept_uni_streams_impl(Handler<std::vector<IncomingUni>> h) {
    owner_->core()->post_accept_uni_streams(std::move(h));
}
void Connection::accept_bi_impl(Handler<BiStream> h) { owner_->core()->post_accept_bi(std::move(h)); }
void Connection::read_datagram_impl(Handler<std::vector<std::byte>> h) {
    owner_->core()->post_read_datagram(std::move(h));
}
void Connection::read_datagrams_impl(Handler<std::vector<std::vector<std::byte>>> h) {
    owner_->core()->post_read_datagrams(std::move(h));
}
void Connection::wait_closed_impl(Handler<std::string> h) { owner_->core()->post_wait_closed(std::move(h)); }

rt::awaitable<Result<BiStream>> Connection::open_bi() {
    auto t = co_await async_open_bi(tuple_awaitable);
    co_return unpack(std::move(t));
}
rt::awaitable<Result<SendStream>> Connection::open_uni() {
    auto t = co_await async_open_uni(tuple_awaitable);
    co_return unpack(std::move(t));
}
rt::awaitable<Result<RecvStream>> Connection::accept_uni() {
    auto t = co_await async_accept_uni(tuple_awaitable);
    co_return unpack(std::move(t));
}
rt::awaitable<Result<BiStream>> Connection::accept_bi() {
    auto t = co_await async_accept_bi(tuple_awaitable);
    co_return unpack(std::move(t));
}
rt::awaitable<Result<std::vector<std::byte>>> Connection::read_datagram() {
    auto t = co_await async_read_datagram(tuple_awaitable);
    co_return unpack(std::move(t));
}

void Connection::send_datagram_impl(std::vector<std::byte> payload, Handler<Ok> h) {
    owner_->core()->post_send_datagram(std::move(payload), std::move(h));
}

void Connection::close_impl(std::uint64_t code, std::string reason, Handler<Ok> h) {
    owner_->core()->post_close(code, std::move(reason), std::move(h));
}

rt::awaitable<Status> Connection::send_datagram(std::span<const std::byte> payload) {
    auto t = co_await async_send_datagram(payload, tuple_awaitable);
    co_return unpack(std::move(t));
}

rt::awaitable<void> Connection::close(std::uint64_t code, std::string_view reason) {
    // Any close error is discarded; the coroutine just waits for the close to complete.
    auto t = co_await async_close(code, reason, tuple_awaitable);
    (void)t;
}

void Connection::close_now(std::uint64_t code, std::string_view reason) {
    // Closes with no completion handler; a Connection without an owner ignores the call.
    if (owner_) owner_->core()->post_close(code, std::string(reason));
}

std::optional<std::string> Connection::close_reason() const {
    // A Connection without an owner reports "no connection" rather than nullopt.
    return owner_ ? owner_->core()->end_text() : std::optional<std::string>("no connection");
}
std::optional<CloseInfo> Connection::close_info() const { return owner_ ? owner_->core()->close_info() : std::nullopt; }
std::uint64_t Connection::datagrams_dropped() const { return owner_ ? owner_->core()->datagrams_dropped() : 0; }
// Without an owner, these accessors return default values: no close info, zero drops, a default
// endpoint and an empty ALPN.
udp::endpoint Connection::remote_address() const { return owner_ ? owner_->core()->remote() : udp::endpoint{}; }
std::string Connection::alpn() const { return owner_ ? owner_->core()->alpn() : std::string(); }

// ---- Connecting ----

void Connecting::established_impl(Handler<Connection> handler) {
    auto core = connection_.core();
    core->post_established(std::move(handler), connection_.owner_);
}

rt::awaitable<Result<Connection>> Connecting::established() {
    auto t = co_await async_established(tuple_awaitable);
    co_return unpack(std::move(t));
}

namespace {

// Accepts hostname-like names: at most 253 characters, an optional trailing dot, and labels of 1
// to 63 letters, digits, '-' or '_' that neither start nor end with '-'. "a-b.example" passes,
// "a..b" fails on its empty label and "-a" fails at its first character.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // The 253 limit is checked before the trailing dot is removed.
    if (name.back() == '.') name.remove_suffix(1);
    std::size_t label = 0;
    char prev = '.';
    for (const char c : name) {
        if (c == '.') {
            // label == 0 catches a leading dot and consecutive dots; prev == '-' catches a label
            // ending in '-'.
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
        }
        prev = c;
    }
    // An empty final label fails, which also rejects a name that was only ".".
    return label > 0 && prev != '-';
}

}  // namespace

Result<Connecting> connect_quic(rt::Executor ex, const udp::endpoint& address, std::string_view server_name,
                                std::string_view alpn, const ConnectOptions& options) {
    // The core is created before the server name is checked, so creation errors take priority over
    // a bad name.
    auto core =
        detail::Core::create_client(std::move(ex), address, std::string(server_name), std::string(alpn), options);
    if (!core) return Error{core.error()};
    // before_attempt runs before the name check, so it also runs for a name that is then rejected.
    if (options.before_attempt) options.before_attempt();
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(server_name), ec);
    if (ec && !is_dns_name(server_name)) return make_error("invalid server name: " + std::string(server_name));
    auto owner = std::make_shared<detail::ConnectionOwner>(*core);
    // start is posted to the core's strand rather than called here, so it runs on that strand.
    asio::post((*core)->strand(), [c = *core] { c->start(); });
    return Connecting(Connection(std::move(owner)));
}

}  // namespace kestrin::quic
