#include "startup/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/text.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {
namespace {

namespace fs = std::filesystem;
namespace log = kestrin::log;
using kestrin::make_error;
using kestrin::Ok;
using kestrin::Status;

constexpr std::array<std::string_view, 7> keys = {"remote", "api_key",         "protocol",        "quic_url",
                                                  "depth",  "tunnel_quic_url", "tunnel_ibkr_host"};
constexpr std::size_t depth_key = 4;

std::optional<std::string>* text_field(SavedSettings& s, std::size_t key) {
    switch (key) {
        case 0: return &s.remote;
        case 1: return &s.api_key;
        case 2: return &s.protocol;
        case 3: return &s.quic_url;
        case 5: return &s.tunnel_quic_url;
        case 6: return &s.tunnel_ibkr_host;
        default: return nullptr;
    }
}

// Reads the top-level object member by member without building a document: the seven keys are
// checked as they come (a repeat is an error; nlohmann's DOM would keep the last one silently),
// and the values of other keys are skipped whatever they hold.
class SettingsReader {
public:
    using json = nlohmann::json;

    SavedSettings settings;
    std::string error;

    bool null() {
        return member_value([](std::size_t) { return true; });
    }
    bool boolean(bool) {
        return member_value([this](std::size_t k) { return wrong_type(k); });
    }
    bool number_integer(json::number_integer_t v) {
        return member_value([&](std::size_t k) {
            // Only "-0" reaches here as a non-negative value; nlohmann reads the others as unsigned.
            if (k != depth_key || v < 0) return wrong_type(k);
            settings.depth = static_cast<std::uint64_t>(v);
            return true;
        });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return member_value([&](std::size_t k) {
            if (k != depth_key) return wrong_type(k);
            settings.depth = v;
            return true;
        });
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return member_value([this](std::size_t k) { return wrong_type(k); });
    }
    bool string(json::string_t& v) {
        return member_value([&](std::size_t k) {
            auto* field = text_field(settings, k);
            if (field == nullptr) return wrong_type(k);
            *field = std::move(v);
            return true;
        });
    }
    bool binary(json::binary_t&) {
        return member_value([this](std::size_t k) { return wrong_type(k); });
    }

    bool start_object(std::size_t) {
        if (level_ == 0) {
            level_ = 1;
            return true;
        }
        return open_container();
    }
    bool start_array(std::size_t) {
        if (level_ == 0) return fail("the file does not hold a JSON object");
        return open_container();
    }
    bool end_object() { return close_container(); }
    bool end_array() { return close_container(); }

    bool key(json::string_t& name) {
        if (level_ != 1) return true;
        pending_.reset();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (name != keys[k]) continue;
            if (seen_.test(k)) return fail(fmt::format("the key \"{}\" occurs twice", keys[k]));
            seen_.set(k);
            pending_ = k;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The offending token is not quoted: it may be part of a key.
        if (error.empty()) error = fmt::format("not valid JSON (at byte {})", position);
        return false;
    }

private:
    template <typename F>
    bool member_value(F&& handle) {
        if (level_ == 0) return fail("the file does not hold a JSON object");
        if (level_ != 1 || !pending_) return true;
        const std::size_t k = *pending_;
        pending_.reset();
        return handle(k);
    }
    bool open_container() {
        if (level_ == 1 && pending_) return wrong_type(*pending_);
        ++level_;
        return true;
    }
    bool close_container() {
        --level_;
        return true;
    }
    bool wrong_type(std::size_t k) {
        return fail(k == depth_key ? std::string("\"depth\" is not an integer from 0 to 18446744073709551615")
                                   : fmt::format("\"{}\" is neither a string nor null", keys[k]));
    }
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    int level_ = 0;                       // 1 inside the top-level object
    std::optional<std::size_t> pending_;  // known key whose value comes next
    std::bitset<keys.size()> seen_;
};

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

std::string os_error(int err) { return std::generic_category().message(err); }

// The whole file. ENOENT (and ENOTDIR: a file where a folder should be) means there is none.
enum class ReadOutcome { Missing, Read, Failed };
ReadOutcome read_file(const fs::path& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return ReadOutcome::Missing;
        error = os_error(err);
        return ReadOutcome::Failed;
    }
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = os_error(errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::Read;
}

// Creates each missing folder of `dir` with mode 0700; existing folders are left as they are.
Status create_folders(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            return make_error(fmt::format("cannot create the folder {}: {}", prefix.string(), os_error(err)));
        }
    }
    return Ok{};
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

fs::path folder_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Where a write of `path` must go for a symbolic link to stay a link (a settings file kept in a
// dotfiles folder): the file at the end of its chain of links, a relative target being read from
// its link's folder. `path` itself when it is no link. A link to nothing leads to the file it
// names, which the write then creates, as a plain write through the link would (its folder is
// not created). `exists`: the file found exists.
Status follow_links(const fs::path& path, fs::path& target, bool& exists) {
    constexpr int max_links = 40;  // the kernel's own limit for one path
    target = path;
    bool followed = false;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT && err != ENOTDIR) return make_error(os_error(err));
            exists = false;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (links == max_links) return make_error(os_error(ELOOP));
        std::error_code ec;
        const fs::path to = fs::read_symlink(target, ec);
        if (ec) return make_error(os_error(ec.value()));
        target = to.is_absolute() ? to : target.parent_path() / to;
        followed = true;
    }
    if (followed) {
        // Named as the user would find it ("a/b/../../c" reads badly in a message).
        std::error_code ec;
        fs::path folder = fs::canonical(folder_of(target), ec);
        if (!ec) target = std::move(folder) / target.filename();
    }
    return Ok{};
}

// Writes a temporary file (0600) beside `path`, flushes it to disk and renames it over `path`,
// so a reader sees the old content or the new one, never a part. The folder must exist.
Status write_file_atomically(const fs::path& path, std::string_view text) {
    const fs::path dir = folder_of(path);
    std::string temp = (dir / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return make_error(fmt::format("cannot write {}: {}", path.string(), os_error(err)));
    }
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return make_error(fmt::format("cannot write {}: {}", path.string(), os_error(err)));
    };
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    if (!write_all(fd, text)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(fmt::format("cannot write {}: {}", path.string(), os_error(err)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(fmt::format("cannot write {}: {}", path.string(), os_error(err)));
    }
    // The rename itself reaches the disk with the folder.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Ok{};
}

// Renames `path` to the first free name of "<name>.bad", "<name>.bad.1", "<name>.bad.2", ...,
// so that no copy set aside earlier is ever replaced.
Status move_aside(const fs::path& path, fs::path& aside) {
    constexpr unsigned max_copies = 10000;
    for (unsigned n = 0; n < max_copies; ++n) {
        aside = path.string() + (n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return Ok{};
        int err = errno;
        if (err == EINVAL) {
            // A file system without the no-replace rename: look first, then rename.
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), aside.c_str()) == 0) return Ok{};
            err = errno;
        }
        if (err != EEXIST) return make_error(os_error(err));
    }
    return make_error(fmt::format("{} copies set aside already", max_copies));
}

// The name the key is stored under: the file's absolute path.
std::string secret_id(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

std::optional<fs::path> settings_path_for_home(const char* home) {
    if (home == nullptr || !kestrin::text::is_valid_utf8(home)) return std::nullopt;
    return fs::path(home) / ".config" / "brantle" / "kestrin-gui.json";
}

std::optional<fs::path> settings_path() { return settings_path_for_home(std::getenv("HOME")); }

kestrin::Result<SavedSettings> parse_settings(std::string_view text) {
    if (!kestrin::text::is_valid_utf8(text)) return make_error("the file is not valid UTF-8");
    // nlohmann skips a byte order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return make_error("not valid JSON (at byte 1)");
    SettingsReader reader;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!ok) return make_error(reader.error.empty() ? std::string("not valid JSON") : reader.error);
    return std::move(reader.settings);
}

std::string format_settings(const SavedSettings& s) {
    const auto text = [](const std::optional<std::string>& v) {
        return v ? kestrin::json::quote(*v) : std::string("null");
    };
    const std::array<std::string, keys.size()> values = {
        text(s.remote),
        text(s.api_key),
        text(s.protocol),
        text(s.quic_url),
        s.depth ? std::to_string(*s.depth) : std::string("null"),
        text(s.tunnel_quic_url),
        text(s.tunnel_ibkr_host),
    };
    std::string out = "{\n";
    for (std::size_t k = 0; k < keys.size(); ++k) {
        fmt::format_to(std::back_inserter(out), "  \"{}\": {}{}\n", keys[k], values[k], k + 1 < keys.size() ? "," : "");
    }
    out += "}";
    return out;
}

// What the file held when it was read, and where its key came from.
struct SettingsFile::Loaded {
    enum class File { Missing, Valid, Broken } file = File::Missing;
    // Unknown: the file holds no key and the store was not asked.
    enum class Key { None, InFile, InStore, Unknown } key = Key::None;
    SavedSettings settings;
    std::string broken_reason;
};

SettingsFile::SettingsFile(std::optional<fs::path> path, std::shared_ptr<SecretStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {}

SettingsFile SettingsFile::from_environment() { return SettingsFile(settings_path(), system_secret_store()); }

SettingsFile::Loaded SettingsFile::load_locked(bool ask_store) const {
    Loaded loaded;
    if (!path_) return loaded;
    std::string text;
    std::string error;
    switch (read_file(*path_, text, error)) {
        case ReadOutcome::Missing: return loaded;
        case ReadOutcome::Failed:
            loaded.file = Loaded::File::Broken;
            loaded.broken_reason = std::move(error);
            return loaded;
        case ReadOutcome::Read: break;
    }
    auto parsed = parse_settings(text);
    if (!parsed) {
        loaded.file = Loaded::File::Broken;
        loaded.broken_reason = parsed.error();
        return loaded;
    }
    loaded.file = Loaded::File::Valid;
    loaded.settings = std::move(parsed.value());
    if (loaded.settings.api_key) {
        loaded.key = Loaded::Key::InFile;  // clear text from an older version, or ""
    } else if (!ask_store) {
        loaded.key = Loaded::Key::Unknown;
    } else if (secrets_) {
        auto stored = secrets_->lookup(secret_id(*path_));
        if (stored && stored.value()) {
            loaded.settings.api_key = std::move(*stored.value());
            loaded.key = Loaded::Key::InStore;
        }
    }
    return loaded;
}

SavedSettings SettingsFile::load() const {
    std::lock_guard lock(settings_mutex());
    return load_locked(true).settings;
}

Status SettingsFile::update(const std::function<void(SavedSettings&)>& change) {
    std::lock_guard lock(settings_mutex());
    if (!path_) return no_settings_file();
    const Loaded loaded = load_locked(true);
    SavedSettings next = loaded.settings;
    change(next);
    KeyChange key = KeyChange::keep();
    if (next.api_key != loaded.settings.api_key) {
        key = next.api_key ? KeyChange::set(*next.api_key) : KeyChange::clear();
    }
    return commit(loaded, std::move(next), key);
}

Status SettingsFile::update(const std::function<void(SavedSettings&)>& change, const KeyChange& key) {
    std::lock_guard lock(settings_mutex());
    if (!path_) return no_settings_file();
    // The store is asked only when the key changes; keeping it needs no look-up.
    const Loaded loaded = load_locked(false);
    SavedSettings next = loaded.settings;
    change(next);
    next.api_key = loaded.settings.api_key;
    return commit(loaded, std::move(next), key);
}

Status SettingsFile::no_settings_file() {
    return make_error("HOME is not set (or is not valid text), so there is no settings file");
}

Status SettingsFile::commit(const Loaded& loaded, SavedSettings next, const KeyChange& key) {
    const fs::path& path = *path_;
    const std::string id = secret_id(path);

    // A link stays a link: the file it leads to is the one replaced (beside itself).
    fs::path target;
    bool exists = false;
    if (auto followed = follow_links(path, target, exists); !followed) {
        return make_error(fmt::format("cannot write {}: {}", path.string(), followed.error()));
    }
    // The rename needs only the folder to be writable, so it would replace a file that its owner
    // made read-only: such a file is left as it is, before anything else is touched.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        return make_error(fmt::format("cannot write {}: {}", target.string(), os_error(err)));
    }

    // What the file gets for the key: never a key, only null or "" ("" is no secret).
    std::optional<std::string> key_to_store;
    bool clear_store = false;
    // The file holds a key in clear text (an older version's file).
    const bool key_in_clear = loaded.key == Loaded::Key::InFile && !loaded.settings.api_key->empty();
    switch (key.kind) {
        case KeyChange::Kind::Keep:
            // A clear-text key of an older file moves into the store now.
            if (key_in_clear) key_to_store = *loaded.settings.api_key;
            if (loaded.key != Loaded::Key::InFile) next.api_key.reset();
            break;
        case KeyChange::Kind::Set:
            next.api_key = key.key;
            if (!key.key.empty()) {
                key_to_store = key.key;
            } else {
                clear_store = true;
            }
            break;
        case KeyChange::Kind::Clear:
            next.api_key.reset();
            // Whatever the file held: a file deleted or broken since the key was stored still
            // leaves the key in the store, and it would come back at the next load.
            clear_store = true;
            break;
    }

    if (key_to_store) {
        if (!secrets_) return make_error("cannot store the API key: no Secret Service");
        if (auto stored = secrets_->store(id, *key_to_store); !stored) {
            return make_error("cannot store the API key in the Secret Service: " +
                              kestrin::text::redact(stored.error(), *key_to_store));
        }
        next.api_key.reset();
    }

    // Cleared before the file is touched: a store that cannot confirm the clearing (locked,
    // unlock cancelled, not running) may still hold the key, so nothing is saved. A key in clear
    // text in the file is the exception: that copy is ours to remove, so the file is still
    // written (without it), and the answer is still an error.
    std::optional<std::string> not_cleared;
    if (clear_store && secrets_) {
        if (auto cleared = secrets_->clear(id); !cleared) {
            if (!key_in_clear) {
                return make_error("the API key could not be cleared from the Secret Service, so nothing was saved: " +
                                  cleared.error());
            }
            not_cleared = cleared.error();
        }
    }

    if (loaded.file == Loaded::File::Broken) {
        // Its values loaded as absent; writing over it would lose them.
        fs::path aside;
        if (auto moved = move_aside(target, aside); !moved) {
            return make_error(fmt::format("the settings file {} cannot be read ({}) and cannot be moved aside: {}",
                                          target.string(), loaded.broken_reason, moved.error()));
        }
        log::warn(log_target, "Settings file {} could not be read ({}); moved it to {}", target.string(),
                  loaded.broken_reason, aside.string());
    }

    if (auto created = create_folders(folder_of(path)); !created) return created;
    if (auto written = write_file_atomically(target, format_settings(next)); !written) return written;
    if (not_cleared) {
        return make_error(
            "the settings were saved without the API key, but it could not be cleared from the Secret Service, "
            "which may still hold it: " +
            *not_cleared);
    }
    return Ok{};
}

Status SettingsFile::write(const SavedSettings& settings) {
    return update([&](SavedSettings& current) { current = settings; });
}

SavedSettings load_settings() { return SettingsFile::from_environment().load(); }

Status write_settings(const SavedSettings& settings) { return SettingsFile::from_environment().write(settings); }

Status update_settings(const std::function<void(SavedSettings&)>& change) {
    return SettingsFile::from_environment().update(change);
}

}  // namespace kestrin_gui
