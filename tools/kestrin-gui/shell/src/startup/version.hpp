// Build-time facts of the program: its version text and the relay's default endpoints.
#pragma once

#include <string>
#include <string_view>

namespace kestrin_gui {

// The semantic version, a blank and the short source revision in parentheses:
// "0.5.29 (1a2b3c4)". Used by --version, get_version and the window titles.
std::string_view version_text();

// "wss://<relay host>/api/ws/l2".
std::string default_remote_url();
// "quic://<relay host>:4433"; also the default tunnel endpoint.
std::string default_quic_url();

}  // namespace kestrin_gui
