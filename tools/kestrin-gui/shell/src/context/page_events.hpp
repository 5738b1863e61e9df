// What the page uses of each of its events, in one table (page_events.json) that both sides
// read: the shell keeps what waits for the page to it, and the page merges the events of a
// frame by it (through `ShellBridge.eventRules`).
//   replace  only the latest counts: the book with its statistics, the company line, the band
//            values, the depth-status text;
//   append   trades, up to what the time-and-sales list holds;
//   effect   a connection or band light change, which clears or resets: every one takes place,
//            in order.
#pragma once

#include <string_view>

namespace kestrin_gui {

// The JSON text of page_events.json.
std::string_view page_event_rules_json();

}  // namespace kestrin_gui
