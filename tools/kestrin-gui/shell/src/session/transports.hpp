// The program's own services behind the application state: the launcher that starts the real
// transports (the relay clients over QUIC and WebSocket, the broker path through the QUIC
// tunnel) and the settings file with its key in the Secret Service.
#pragma once

#include <functional>
#include <memory>

#include "app/session.hpp"
#include "app/settings_service.hpp"
#include "kestrin/runtime/core.hpp"
#include "startup/settings.hpp"

namespace kestrin_gui {

std::shared_ptr<FeedLauncher> make_transport_launcher(kestrin::rt::Executor ex);

// The settings file that `open` gives for each update: by default the process's ($HOME) with
// the user's Secret Service.
std::shared_ptr<SettingsStore> make_file_settings_store(
    std::function<SettingsFile()> open = SettingsFile::from_environment);

}  // namespace kestrin_gui
