// What the forwarding tests share: a state as start-up builds it, depth rows, counters.
//
// Values sent from a coroutine are built in named locals first: g++ 12 relocates an aggregate
// temporary built inside a co_await expression bitwise, which corrupts its strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/events.hpp"
#include "app/forwarding.hpp"
#include "app/state.hpp"
#include "kestrin/feed.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/mutex.hpp"
#include "kestrin/runtime/task.hpp"
#include "recording_app.hpp"

namespace kestrin_gui::testing {

using namespace std::chrono_literals;
using kestrin::feed::BookSide;
using kestrin::feed::CompanyInfo;
using kestrin::feed::DepthEvent;
using kestrin::feed::DepthOperation;
using kestrin::feed::FeedChannels;
using kestrin::feed::LuldBands;
using kestrin::feed::RtVolumeEvent;
using kestrin::feed::TradeEvent;
using Level = kestrin::log::Level;

inline constexpr std::chrono::milliseconds fast_ticks{10};
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

inline StatePtr make_state(rt::Executor ex, bool luld_enabled = false) {
    StartupOptions o;
    o.settings.protocol = "ws";
    o.depth = 10;
    o.ibkr_rows = 10;
    o.luld_enabled = luld_enabled;
    return AppState::create(std::move(ex), o);
}

inline DepthEvent bid(std::int32_t pos, double price, std::int64_t size, std::string exchange = "ARCA") {
    return {pos, DepthOperation::Insert, BookSide::Bid, price, size, std::move(exchange)};
}
inline DepthEvent ask(std::int32_t pos, double price, std::int64_t size, std::string exchange = "NSDQ") {
    return {pos, DepthOperation::Insert, BookSide::Ask, price, size, std::move(exchange)};
}

inline std::size_t count(const RecordingAppHandle& app, std::string_view name) { return app.payloads(name).size(); }

inline rt::awaitable<bool> task_cell_empty(rt::Cell<std::optional<rt::TaskHandle>>& cell) {
    auto guard = co_await cell.lock();
    co_return !guard->has_value();
}

}  // namespace kestrin_gui::testing
