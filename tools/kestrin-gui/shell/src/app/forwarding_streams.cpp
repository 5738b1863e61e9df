// The forwarding tasks of the other channels: trades, volume, company information, status texts
// and price bands.
#include "app/forwarding.hpp"

#include <utility>

#include "app/events.hpp"
#include "app/payloads.hpp"
#include "app/task_support.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/text.hpp"

namespace kestrin_gui {

using detail::Next;
using detail::next_of;
using kestrin::feed::CompanyInfo;
using kestrin::feed::LuldBands;
using kestrin::feed::RtVolumeEvent;
using kestrin::feed::TradeEvent;

rt::awaitable<void> forward_trades(AppPtr app, rt::Receiver<TradeEvent> trades, rt::ShutdownReceiver shutdown) {
    for (;;) {
        auto next = co_await next_of(shutdown, trades);
        if (next.kind == Next<TradeEvent>::again) continue;
        if (next.kind != Next<TradeEvent>::item) co_return;
        TradeEvent& t = *next.value;
        (void)emit_event(*app, event::trade_update,
                         TradeUpdatePayload{std::move(t.time), t.price, t.size, std::move(t.exchange)});
    }
}

rt::awaitable<void> forward_volume(StatePtr state, rt::Receiver<RtVolumeEvent> volume, rt::ShutdownReceiver shutdown) {
    for (;;) {
        auto next = co_await next_of(shutdown, volume);
        if (next.kind == Next<RtVolumeEvent>::again) continue;
        if (next.kind != Next<RtVolumeEvent>::item) co_return;
        const RtVolumeEvent v = *next.value;
        // 0 means "not carried"; negative values and NaN (which fails the comparison) are ignored.
        if (v.total_volume > 0.0) co_await write_cell(state->total_volume, v.total_volume);
        if (v.vwap > 0.0) co_await write_cell(state->vwap, v.vwap);
    }
}

rt::awaitable<void> forward_company_info(AppPtr app, StatePtr state, rt::Receiver<std::optional<CompanyInfo>> company,
                                         rt::ShutdownReceiver shutdown) {
    for (;;) {
        auto next = co_await next_of(shutdown, company);
        if (next.kind == Next<std::optional<CompanyInfo>>::again) continue;
        if (next.kind != Next<std::optional<CompanyInfo>>::item) co_return;
        if (!*next.value) co_return;  // no company information: ends like a closed channel
        // Named values only: g++ 12 relocates a temporary built inside a co_await expression
        // bitwise, which corrupts the strings it holds.
        CompanyInfoPayload payload{next.value->value().long_name, next.value->value().industry,
                                   next.value->value().category};
        co_await write_cell(state->company_info, std::move(*next.value));
        (void)emit_event(*app, event::company_info, payload);
    }
}

rt::awaitable<void> forward_depth_status(AppPtr app, rt::Receiver<std::string> status, rt::ShutdownReceiver shutdown,
                                         std::string api_key) {
    std::string relay_text;     // the relay's last own text, as shown
    bool notice_shown = false;  // the last text shown is the client's notice of its link
    for (;;) {
        auto next = co_await next_of(shutdown, status);
        if (next.kind == Next<std::string>::again) continue;
        if (next.kind != Next<std::string>::item) break;
        const bool notice = kestrin::feed::LinkNotice::is_notice(*next.value);
        // The relay's text may echo the key (S2: in no page payload either).
        std::string shown = api_key.empty() ? std::move(*next.value) : kestrin::text::redact(*next.value, api_key);
        (void)emit_event(*app, event::depth_status, std::string_view(shown));
        notice_shown = notice;
        if (!notice) relay_text = std::move(shown);
    }
    // Nothing reconnects once the session has stopped (or its client has ended): the client's
    // notice leaves the bar, which shows the relay's last text again ("" hides it).
    if (notice_shown) (void)emit_event(*app, event::depth_status, std::string_view(relay_text));
}

rt::awaitable<void> forward_luld(AppPtr app, StatePtr state, std::string symbol, rt::Receiver<LuldBands> bands,
                                 rt::ShutdownReceiver stop) {
    const bool enabled = co_await read_cell(state->luld_enabled);
    if (enabled) {
        co_await write_cell(state->luld_connected, true);
        (void)emit_luld_connection_status(*app, true);
    }
    for (;;) {
        auto next = co_await next_of(stop, bands);
        if (next.kind == Next<LuldBands>::again) continue;
        if (next.kind != Next<LuldBands>::item) break;
        const LuldBands b = *next.value;
        (void)emit_event(*app, event::luld_update, LuldUpdatePayload{symbol, b.limit_up, b.limit_down, std::nullopt});
    }
    co_await write_cell(state->luld_connected, false);
    (void)emit_luld_connection_status(*app, false);
}

}  // namespace kestrin_gui
