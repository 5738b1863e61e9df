// The broker session's operations: the connect with its client-id retries, the three streams
// and the company information request.
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kestrin/ibkr.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/text.hpp"

namespace kestrin::ibkr {

namespace {
constexpr std::string_view target = log::target::ibkr;
// The first try counts too, so connect_ibkr makes at most ten tries, with client ids first,
// first+1, … first+9.
constexpr int max_attempts = 10;

// Broker-supplied text such as symbols, error text and notice text goes through the log escaper
// before it is formatted into a log line.
std::string esc(std::string_view s) { return text::escape_for_log(s); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions

std::int64_t size_to_i64(double size) {
    // A NaN size becomes 0 here instead of reaching the cast, where converting NaN to an integer
    // would be undefined.
    if (std::isnan(size)) return 0;
    // 2^63 is exact as a double; anything at or above it saturates.
    constexpr double two63 = 9223372036854775808.0;
    if (size >= two63) return std::numeric_limits<std::int64_t>::max();
    if (size < -two63) return std::numeric_limits<std::int64_t>::min();
    // e.g. 12.9 gives 12 and -3.7 gives -3.
    return static_cast<std::int64_t>(size);  // truncates toward zero
}

// Gives the time of day in UTC as HH:MM:SS and drops the date.
std::string trade_time_text(std::int64_t unix_seconds) {
    // The second modulo keeps the value in 0..86399 for times before the epoch: -1 gives 86399,
    // shown as "23:59:59", and 3661 gives "01:01:01".
    const std::int64_t day = ((unix_seconds % 86400) + 86400) % 86400;
    return fmt::format("{:02}:{:02}:{:02}", day / 3600, day / 60 % 60, day % 60);
}

// A side code of 1 maps to the bid and any other code to the ask. A missing size becomes 0 here,
// and stream_market_depth turns such rows into deletes.
feed::DepthEvent depth_event(const DepthRow& row) {
    feed::DepthEvent e;
    e.position = row.position;
    e.operation = feed::operation_from_code(row.operation);
    e.side = row.side == 1 ? feed::BookSide::Bid : feed::BookSide::Ask;
    e.price = row.price;
    e.size = size_to_i64(row.size.value_or(0.0));
    // Only level-two rows carry a market maker; other rows get an empty exchange.
    e.exchange = row.market_maker.value_or(std::string());
    return e;
}

// ---------------------------------------------------------------------------------------------
// Connect

bool is_retryable(ConnectRefusal refusal) { return refusal != ConnectRefusal::Other; }

rt::awaitable<Result<BrokerClient>> connect_ibkr(const ConnectArgs& args, ClientOptions options) {
    const std::string host = args.host.value_or("127.0.0.1");
    const std::uint16_t port = args.port.value_or(4001);
    const std::string address = fmt::format("{}:{}", host, port);
    const std::int64_t first = args.client_id;
    for (int attempt = 0;; ++attempt) {
        const std::int64_t id = first + attempt;
        // The first try logs no suffix and the second logs ", retry 2/10", so the counter shown is
        // the try number, not the retry number.
        const std::string suffix =
            attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, max_attempts);
        log::info(target, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        // Each try is a fresh connection with the next id; when the try fails, tried.refusal gives
        // the reason, which decides whether to go on.
        ConnectAttempt tried = co_await attempt_connect(host, port, static_cast<std::int32_t>(id), options);
        auto& connected = tried.client;
        if (connected) {
            if (attempt > 0) {
                log::warn(target, "Connected with alternate client_id={} (original {} was in use)", id, first);
            } else {
                log::info(target, "Connected to IBKR at {}", address);
            }
            co_return std::move(connected);
        }
        // The next id must still be a 32-bit id: past the largest one the tries end here.
        const bool more = attempt + 1 < max_attempts && id < std::numeric_limits<std::int32_t>::max();
        // Hands back the last try's failed result, so the caller sees that try's error.
        if (!more || !is_retryable(tried.refusal)) co_return std::move(connected);
        log::warn(target, "Client ID {} in use, trying {}", id, id + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// The rows a depth stream has put on the book and not removed since, so that a reset of the
// broker's book can remove them too.
class ShownRows {
public:
    // Keeps the set in step with what the receiver has been sent. A row is removed on an explicit
    // delete, a zero size or a NaN price; otherwise it is added or kept.
    void apply(const feed::DepthEvent& e) {
        // Rows are keyed by side and position only, so repeated updates at one slot leave a single
        // entry.
        const auto key = std::make_pair(e.side, e.position);
        const bool removes = e.operation == feed::DepthOperation::Delete || e.size == 0 || std::isnan(e.price);
        if (removes) rows_.erase(key);
        else rows_.insert(key);
    }
    // Delete events for every shown row; the set is emptied.
    std::vector<feed::DepthEvent> clear() {
        std::vector<feed::DepthEvent> out;
        // The set is ordered, so the deletes come out sorted by side, then by position.
        for (const auto& [side, position] : rows_) {
            // Only position, operation and side are set; price, size and exchange keep their
            // default values.
            feed::DepthEvent e;
            e.position = position;
            e.operation = feed::DepthOperation::Delete;
            e.side = side;
            out.push_back(e);
        }
        // Emptying the set stops a second reset from resending deletes for rows that are already
        // gone.
        rows_.clear();
        return out;
    }

private:
    // Holds one entry per (side, position) that is currently on the receiver's book.
    std::set<std::pair<feed::BookSide, std::int32_t>> rows_;
};

}  // namespace

// Subscribes to smart depth and forwards each row as a DepthEvent. It stops when the subscription
// ends, when the receiver goes away, or when a send fails while clearing the book. After a
// successful subscribe, every way out of the loop reaches the cancel at the end.
rt::awaitable<void> stream_market_depth(BrokerClient client, Contract contract, std::string symbol, std::int32_t rows,
                                        rt::Sender<feed::DepthEvent> sender) {
    // If subscribing fails the function returns at once, and there is no subscription to cancel.
    auto sub = co_await client->subscribe_market_depth(contract, rows, true);
    if (!sub) {
        log::error(target, "Failed to subscribe to market depth for {}: {}", esc(symbol), esc(sub.error()));
        co_return;
    }
    log::info(target, "Market depth subscription active for {}", esc(symbol));
    ShownRows shown;
    // Set when the receiver drops during the reset deletes, so the inner break also ends the outer
    // loop.
    bool gone = false;
    while (!gone) {
        auto item = co_await sub->next();
        // An empty item means the subscription has nothing more to give.
        if (!item) break;
        if (auto* row = std::get_if<DepthRow>(&*item)) {
            feed::DepthEvent e = depth_event(*row);
            // A row without a size is not known: it is taken off the book rather than shown wrong.
            if (!row->size) {
                e.operation = feed::DepthOperation::Delete;
                e.size = 0;
            }
            // Recorded before the send; if the send fails the loop ends anyway, so the set's state
            // no longer matters.
            shown.apply(e);
            const bool sent = co_await sender.send(std::move(e));
            if (!sent) {
                log::debug(target, "Depth receiver dropped for {}", esc(symbol));
                break;
            }
        } else if (auto* notice = std::get_if<Notice>(&*item)) {
            // Notices are only logged; they leave the book unchanged.
            log::warn(target, "Depth notice for {}: {}", esc(symbol), esc(notice->text));
        } else if (auto* err = std::get_if<ItemError>(&*item)) {
            log::warn(target, "Depth error for {}: {}", esc(symbol), esc(err->text));
            // The broker reset its book, or the stream is ending after an overflow: the rows sent
            // so far no longer hold.
            if (err->code == wire::code_depth_reset || err->code == overflow_code) {
                // e.g. with bid rows 0 and 1 shown, a reset sends Delete(bid,0) and Delete(bid,1),
                // so the receiver's book is empty before new rows arrive.
                auto deletes = shown.clear();
                for (auto& e : deletes) {
                    const bool sent = co_await sender.send(std::move(e));
                    if (!sent) {
                        log::debug(target, "Depth receiver dropped for {}", esc(symbol));
                        gone = true;
                        break;
                    }
                }
            }
        }
    }
    log::warn(target, "Market depth stream ended for {}", esc(symbol));
    sub->cancel();
}

// Forwards each "AllLast" trade tick as a TradeEvent carrying its time of day, price, truncated
// size and exchange. It runs until the subscription ends or the receiver drops.
rt::awaitable<void> stream_trades(BrokerClient client, Contract contract, std::string symbol,
                                  rt::Sender<feed::TradeEvent> sender) {
    std::string tick_type = "AllLast";
    auto sub = co_await client->subscribe_tick_by_tick(contract, tick_type, 0, false);
    if (!sub) {
        log::error(target, "Failed to subscribe to trades for {}: {}", esc(symbol), esc(sub.error()));
        co_return;
    }
    log::info(target, "Trade tick subscription active for {}", esc(symbol));
    for (;;) {
        auto item = co_await sub->next();
        if (!item) break;
        if (auto* trade = std::get_if<Trade>(&*item)) {
            if (!trade->size) continue;  // an unset size is no trade to show
            feed::TradeEvent e{trade_time_text(trade->time), trade->price, size_to_i64(*trade->size), trade->exchange};
            const bool sent = co_await sender.send(std::move(e));
            if (!sent) {
                log::debug(target, "Trade receiver dropped for {}", esc(symbol));
                break;
            }
        } else if (auto* err = std::get_if<ItemError>(&*item)) {
            // Errors are only logged; the stream keeps reading.
            log::warn(target, "Trade tick error for {}: {}", esc(symbol), esc(err->text));
        }
    }
    log::warn(target, "Trade tick stream ended for {}", esc(symbol));
    sub->cancel();
}

// Requests the generic tick list "233" and turns two kinds of tick into RtVolumeEvents. A volume
// size tick gives {volume, 0.0}, and an RT Volume string tick gives {0.0, average price}, so each
// event carries one of the two values with the other at 0.0.
rt::awaitable<void> stream_rt_volume(BrokerClient client, Contract contract, std::string symbol,
                                     rt::Sender<feed::RtVolumeEvent> sender) {
    std::string generic = "233";
    auto sub = co_await client->subscribe_market_data(contract, generic, false, false);
    if (!sub) {
        log::error(target, "Failed to subscribe to RT Volume for {}: {}", esc(symbol), esc(sub.error()));
        co_return;
    }
    log::info(target, "RT Volume subscription active for {}", esc(symbol));
    for (;;) {
        auto item = co_await sub->next();
        if (!item) break;
        if (auto* size = std::get_if<SizeTick>(&*item)) {
            // Size ticks of any other type are skipped, and so are volume ticks without a size.
            if (size->tick_type != wire::tick_volume || !size->size) continue;
            feed::RtVolumeEvent e{*size->size, 0.0};
            const bool sent = co_await sender.send(e);
            if (!sent) {
                log::debug(target, "Volume receiver dropped for {}", esc(symbol));
                break;
            }
        } else if (auto* str = std::get_if<StringTick>(&*item)) {
            if (str->tick_type != wire::tick_rt_volume) continue;
            const auto vwap = wire::rt_volume_vwap(str->value);
            // A string whose average-price field is missing or not a number sends nothing.
            if (!vwap) continue;
            feed::RtVolumeEvent e{0.0, *vwap};
            const bool sent = co_await sender.send(e);
            if (!sent) {
                log::debug(target, "RtVolume receiver dropped for {}", esc(symbol));
                break;
            }
        } else if (auto* err = std::get_if<ItemError>(&*item)) {
            log::warn(target, "RT Volume tick error for {}: {}", esc(symbol), esc(err->text));
        }
    }
    log::warn(target, "RT Volume stream ended for {}", esc(symbol));
    sub->cancel();
}

// Looks up the stock contract for the symbol and takes the long name, industry and category from
// the first details record only. A failed lookup or an empty list logs a warning and yields
// nullopt.
rt::awaitable<std::optional<feed::CompanyInfo>> fetch_company_info(const Client& client, std::string symbol) {
    Contract contract = stock_contract(symbol);
    auto details = co_await client.contract_details(std::move(contract));
    if (!details) {
        log::warn(target, "Failed to fetch contract details for {}: {}", esc(symbol), esc(details.error()));
        co_return std::nullopt;
    }
    if (details->empty()) {
        log::warn(target, "No contract details found for {}", esc(symbol));
        co_return std::nullopt;
    }
    const auto& first = details->front();
    log::info(target, "{}: {} | {} / {}", esc(symbol), esc(first.long_name), esc(first.industry), esc(first.category));
    co_return feed::CompanyInfo{first.long_name, first.industry, first.category};
}

}  // namespace kestrin::ibkr
