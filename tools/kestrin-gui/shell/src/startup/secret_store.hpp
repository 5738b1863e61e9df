// Where the API key is kept instead of the settings file: the user's Secret Service (GNOME
// Keyring, KWallet, ...) through libsecret. The interface lets tests use an in-memory fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrin/result.hpp"

namespace kestrin_gui {

// One stored key per settings file, told apart by the file's absolute path. Calls block (a D-Bus
// round trip, or a prompt to unlock the keyring); an error is the store's own text, never the key.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored key, or nothing when none is stored for this file.
    virtual kestrin::Result<std::optional<std::string>> lookup(const std::string& settings_file) = 0;
    // Stores (or replaces) the key of this file.
    virtual kestrin::Status store(const std::string& settings_file, const std::string& api_key) = 0;
    // Removes the key of this file; removing a key that is not there succeeds.
    virtual kestrin::Status clear(const std::string& settings_file) = 0;
};

// The session's Secret Service through libsecret.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace kestrin_gui
