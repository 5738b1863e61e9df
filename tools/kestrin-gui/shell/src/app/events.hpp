// Sending events to the page. An emit never waits for the page; its outcome is for the caller
// to drop: a failed emit is not logged, not retried and changes no state.
#pragma once

#include <string>
#include <string_view>

#include "app/payloads.hpp"
#include "kestrin/result.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui {

// The seven events of the page.
namespace event {
inline constexpr std::string_view connection_status = "connection-status";
inline constexpr std::string_view depth_update = "depth-update";
inline constexpr std::string_view depth_status = "depth-status";
inline constexpr std::string_view trade_update = "trade-update";
inline constexpr std::string_view luld_update = "luld-update";
inline constexpr std::string_view luld_connection_status = "luld-connection-status";
inline constexpr std::string_view company_info = "company-info";
}  // namespace event

// The error of a rejected event name.
kestrin::Error invalid_event_name(std::string_view name);

// Hands an already written JSON payload to the shell after checking the name.
kestrin::Status emit_json(webshell::AppHandle& app, std::string_view name, std::string json_payload);

// Checks the name, writes the payload as JSON into a buffer of its own (a text is written as a
// JSON string) and hands both to the shell. An invalid name is an error and nothing is sent.
template <typename Payload>
kestrin::Status emit_event(webshell::AppHandle& app, std::string_view name, const Payload& payload) {
    if (!webshell::is_valid_event_name(name)) return invalid_event_name(name);
    return app.emit(name, to_json(payload));
}

kestrin::Status emit_connection_status(webshell::AppHandle& app, ConnectionStatusPayload payload);
kestrin::Status emit_luld_connection_status(webshell::AppHandle& app, bool connected);

}  // namespace kestrin_gui
