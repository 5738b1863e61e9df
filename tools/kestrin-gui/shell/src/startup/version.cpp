/*
 * Returns build-time constants: the version text, a WebSocket URL built from the relay host, and
 * the default QUIC URL.
 */
#include "startup/version.hpp"

#include "startup/build_info.hpp"

namespace kestrin_gui {

std::string_view version_text() { return build::version_text; }

std::string default_remote_url() { return std::string("wss://") + build::relay_host + "/api/ws/l2"; }

std::string default_quic_url() { return build::default_quic_url; }

}  // namespace kestrin_gui
