// Helpers of the start-up tests: a throw-away folder and an in-memory key store.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "startup/secret_store.hpp"

namespace kestrin_gui::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-gui-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Keys by settings file. `available = false` answers every call like a session without a
// Secret Service.
class FakeSecretStore final : public SecretStore {
public:
    kestrin::Result<std::optional<std::string>> lookup(const std::string& file) override {
        std::lock_guard lock(mutex);
        ++lookups;
        if (!available) return unavailable();
        auto it = keys.find(file);
        if (it == keys.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    kestrin::Status store(const std::string& file, const std::string& key) override {
        std::lock_guard lock(mutex);
        ++stores;
        if (!available) return unavailable();
        keys[file] = key;
        return kestrin::Ok{};
    }
    kestrin::Status clear(const std::string& file) override {
        std::lock_guard lock(mutex);
        ++clears;
        if (!available) return unavailable();
        keys.erase(file);
        return kestrin::Ok{};
    }

    std::mutex mutex;
    std::map<std::string, std::string> keys;
    bool available = true;
    int lookups = 0;
    int stores = 0;
    int clears = 0;

private:
    static kestrin::Error unavailable() { return kestrin::make_error("Cannot autolaunch D-Bus without X11 $DISPLAY"); }
};

}  // namespace kestrin_gui::testing
