// The settings file as the commands use it. Its calls block (file I/O, and the Secret Service,
// which may wait for the user to unlock the keyring), so they run one at a time on a thread of
// their own and never on the runtime's workers; a command awaits the outcome.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"
#include "startup/settings.hpp"

namespace kestrin_gui {

// Read-change-write of the whole file, serialised with every other update. The key is kept,
// replaced or cleared only as `key` says; keeping it does not ask the Secret Service.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual kestrin::Status update(const std::function<void(SavedSettings&)>& change, const KeyChange& key) = 0;
};

class SettingsService {
public:
    explicit SettingsService(std::shared_ptr<SettingsStore> store);
    ~SettingsService();  // waits for a call in progress
    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    // Runs the update on the settings thread; completes on the caller's executor.
    kestrin::rt::awaitable<kestrin::Status> update(std::function<void(SavedSettings&)> change, KeyChange key);

private:
    std::shared_ptr<SettingsStore> store_;
    boost::asio::thread_pool thread_{1};
};

}  // namespace kestrin_gui
