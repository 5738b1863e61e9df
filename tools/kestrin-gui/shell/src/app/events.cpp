/*
 * Defines the event helpers that are not templates. Every emit first checks the event name with
 * webshell::is_valid_event_name and sends nothing for a rejected name. The two status emitters
 * build their payloads and go through emit_event.
 */
#include "app/events.hpp"

#include <utility>

#include "kestrin/text.hpp"

namespace kestrin_gui {

kestrin::Error invalid_event_name(std::string_view name) {
    // The rejected name is escaped for the log before it goes into the error text.
    return kestrin::make_error("Invalid event name: " + kestrin::text::escape_for_log(name, 256));
}

kestrin::Status emit_json(webshell::AppHandle& app, std::string_view name, std::string json_payload) {
    if (!webshell::is_valid_event_name(name)) return invalid_event_name(name);
    return app.emit(name, std::move(json_payload));
}

kestrin::Status emit_connection_status(webshell::AppHandle& app, ConnectionStatusPayload payload) {
    return emit_event(app, event::connection_status, payload);
}

kestrin::Status emit_luld_connection_status(webshell::AppHandle& app, bool connected) {
    return emit_event(app, event::luld_connection_status, LuldConnectionStatusPayload{connected});
}

}  // namespace kestrin_gui
