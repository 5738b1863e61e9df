// The depth task of the forwarding: every depth change into the book, and the periodic tick that
// emits "depth-update".
#include "app/forwarding.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/depth_stats.hpp"
#include "app/events.hpp"
#include "app/payloads.hpp"
#include "app/task_support.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace asio = boost::asio;
namespace log = kestrin::log;
using kestrin::feed::DepthEvent;

namespace {

// The emitting tick: one cell at a time, none held while emitting.
rt::awaitable<void> emit_depth_update(webshell::AppHandle& app, AppState& state) {
    const std::uint64_t depth = co_await read_cell(state.depth);
    BookView view;
    {
        auto book = co_await state.book.lock();
        view = view_book(*book, static_cast<std::size_t>(depth));
    }
    DepthStatistics figures;
    {
        auto windows = co_await state.stats.lock();
        figures = advance_statistics(*windows, view.bids, view.asks, view.best_bid);
    }
    const double total_volume = co_await read_cell(state.total_volume);
    const double vwap = co_await read_cell(state.vwap);
    (void)emit_event(app, event::depth_update, make_depth_update(std::move(view), figures, total_volume, vwap));
}

}  // namespace

rt::awaitable<void> forward_depth(AppPtr app, StatePtr state, rt::Receiver<DepthEvent> depth,
                                  rt::ShutdownReceiver shutdown, std::chrono::steady_clock::duration tick_period) {
    const auto ex = co_await asio::this_coro::executor;
    rt::Interval ticks(ex, tick_period);
    bool book_changed = false;
    // A tick that came while the channel still held events: it is served once the channel has
    // nothing ready, so waiting events are applied first (the stop signal still comes first).
    bool tick_due = false;
    // Events applied per round; the stop signal and a due tick are looked at between rounds.
    constexpr std::size_t max_batch = 256;
    std::vector<DepthEvent> batch;
    batch.reserve(max_batch);

    for (;;) {
        bool stop_completed = false;
        bool received = false;
        std::optional<DepthEvent> item;
        if (tick_due) {
            // Looks at the signal and the channel without waiting: the post completes at once.
            auto got = co_await rt::select(shutdown.async_changed(asio::deferred), depth.async_recv(asio::deferred),
                                           asio::post(ex, asio::deferred));
            stop_completed = got.ok<0>();
            received = got.ok<1>();
            item = std::move(got.value<1>());
        } else {
            auto got = co_await rt::select(shutdown.async_changed(asio::deferred), depth.async_recv(asio::deferred),
                                           ticks.async_tick(asio::deferred));
            stop_completed = got.ok<0>();
            received = got.ok<1>();
            item = std::move(got.value<1>());
            tick_due = got.ok<2>();
        }

        if (stop_completed && rt::stop_requested(shutdown)) {
            log::info(log_target, "WS depth background task shutting down");
            co_return;
        }

        if (received && !item) {
            // Every sender is gone and every buffered event has been applied.
            log::info(log_target, "WS depth stream ended");
            co_await write_cell(state->connected, false);
            std::optional<std::string> symbol = co_await read_cell(state->symbol);
            const std::int32_t rows = co_await read_cell(state->ibkr_rows);
            (void)emit_connection_status(*app, ConnectionStatusPayload{false, std::move(symbol), rows, std::nullopt});
            co_return;
        }

        if (received) {
            // The events already waiting behind it go in with it, under one lock of the book.
            batch.clear();
            batch.push_back(std::move(*item));
            depth.try_recv_some(batch, max_batch - 1);
            {
                auto book = co_await state->book.lock();
                for (const DepthEvent& e : batch) book->apply(e);
            }
            book_changed = true;
            continue;  // the channel is looked at again before a due tick is served
        }

        if (tick_due) {
            tick_due = false;
            const bool depth_changed = state->depth_dirty.exchange(false);
            if (depth_changed || book_changed) {
                co_await emit_depth_update(*app, *state);
                book_changed = false;  // also when the emit failed
            }
        }
    }
}

}  // namespace kestrin_gui
