// The settings file: "$HOME/.config/brantle/kestrin-gui.json", a JSON object of seven optional
// values. The API key never stands in it: the key lives in the Secret Service and the file holds
// null (a clear-text key in an older file is still read, and moved into the store at the next
// write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrin/result.hpp"
#include "startup/secret_store.hpp"

namespace kestrin_gui {

// The record of the file; the field order is the key order in the file.
struct SavedSettings {
    std::optional<std::string> remote{};
    std::optional<std::string> api_key{};
    std::optional<std::string> protocol{};
    std::optional<std::string> quic_url{};
    std::optional<std::uint64_t> depth{};
    std::optional<std::string> tunnel_quic_url{};
    std::optional<std::string> tunnel_ibkr_host{};

    bool operator==(const SavedSettings&) const = default;
};

// The file's path under this home folder; none when `home` is unset or not valid UTF-8. An
// empty home gives a path relative to the current folder.
std::optional<std::filesystem::path> settings_path_for_home(const char* home);
// The same for the HOME environment variable.
std::optional<std::filesystem::path> settings_path();

// The file's text as a record; the error says what is wrong without quoting the file's text
// (it may hold a key). Invalid UTF-8, anything but one JSON object, a known key twice, a known
// key of the wrong type and a depth that is not an integer from 0 to 2^64-1 are errors; unknown
// keys are skipped whatever they hold.
kestrin::Result<SavedSettings> parse_settings(std::string_view text);
// The file's layout: "{", one line per key indented by two spaces ("key": value, absent values
// as null), "}"; lines joined by "\n", no final line feed.
std::string format_settings(const SavedSettings& settings);

// What an update does with the stored API key.
struct KeyChange {
    enum class Kind { Keep, Set, Clear } kind = Kind::Keep;
    std::string key;  // for Set; an empty key is no secret and is written as ""

    static KeyChange keep() { return {}; }
    static KeyChange set(std::string key) { return {Kind::Set, std::move(key)}; }
    static KeyChange clear() { return {Kind::Clear, {}}; }
};

// One settings file and the store of its key. Every call holds one process-wide lock, so the
// read-change-write of `update` is never interleaved with another call on any instance.
class SettingsFile {
public:
    // `path` absent: no settings file (HOME unset).
    SettingsFile(std::optional<std::filesystem::path> path, std::shared_ptr<SecretStore> secrets);

    // For the HOME environment variable and the Secret Service.
    static SettingsFile from_environment();

    const std::optional<std::filesystem::path>& path() const { return path_; }

    // Never fails: no file, an unreadable or invalid file gives every value absent. A key that
    // the Secret Service cannot give back is absent.
    SavedSettings load() const;

    // Reads the file, lets `change` edit the record, writes the result. The file is written
    // atomically (a temporary file beside it, renamed over it), 0600; when it is a symbolic link
    // (through any chain of links) the file the link leads to is written and the link stays. A
    // file that this user may not write (made read-only) is left as it is: an error naming it. A
    // file that exists but cannot be read is first moved aside to "<name>.bad" (logged at WARN),
    // so its content is kept; when that name is taken, to "<name>.bad.1", "<name>.bad.2", ...,
    // so no earlier copy is lost. The key store is touched only when the key changes (or a clear-text key must move
    // into it); a key that is cleared is cleared in the store whatever the file held. Fails,
    // with a text for the user, when there is no settings file (HOME unset), when the key cannot
    // be stored or its clearing cannot be confirmed, or on an I/O error; nothing is written in
    // that case except as the error says (a clearing the store cannot confirm still takes a
    // clear-text key out of the file). `change` must not call back into settings functions.
    kestrin::Status update(const std::function<void(SavedSettings&)>& change);

    // The same for the six other values, with the key changed only as `key` says: keeping it
    // never asks the Secret Service (a blocking call that may prompt to unlock the keyring).
    // `change` cannot touch the key.
    kestrin::Status update(const std::function<void(SavedSettings&)>& change, const KeyChange& key);

    // Replaces the whole record (the key handled as in `update`).
    kestrin::Status write(const SavedSettings& settings);

private:
    struct Loaded;
    // `ask_store`: look the key up in the Secret Service when the file holds none.
    Loaded load_locked(bool ask_store) const;
    kestrin::Status commit(const Loaded& loaded, SavedSettings next, const KeyChange& key);
    static kestrin::Status no_settings_file();

    std::optional<std::filesystem::path> path_;
    std::shared_ptr<SecretStore> secrets_;
};

// The process's settings file (HOME and the Secret Service), as used by start-up and by the
// settings commands.
SavedSettings load_settings();
kestrin::Status write_settings(const SavedSettings& settings);
// The serialised read-change-write that `save_settings` and `set_depth` use, so that neither
// loses the other's change.
kestrin::Status update_settings(const std::function<void(SavedSettings&)>& change);

}  // namespace kestrin_gui
