// The program's own services behind the application state: the launcher that starts the real
// transports (the relay clients over QUIC and WebSocket, the broker path through the QUIC
// tunnel) and the settings file with its key in the Secret Service.
#pragma once

#include <memory>

#include "app/session.hpp"
#include "app/settings_service.hpp"
#include "kestrin/runtime.hpp"

namespace kestrin_gui {

std::shared_ptr<FeedLauncher> make_transport_launcher(kestrin::rt::Executor ex);

// The process's settings file ($HOME) and the user's Secret Service.
std::shared_ptr<SettingsStore> make_file_settings_store();

}  // namespace kestrin_gui
