// The settings file against a real Secret Service (run by with_secret_service.sh on a private
// session bus with gnome-keyring).
#include <cstdlib>

#include <gtest/gtest.h>

#include "startup/settings.hpp"
#include "test_support.hpp"

namespace kestrin_gui {
namespace {

namespace fs = std::filesystem;

TEST(SecretService, KeyLivesInTheStoreNotInTheFile) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "needs a session bus with a Secret Service (see with_secret_service.sh)";
    }
    testing::TempDir home;
    const fs::path path = home.path() / ".config" / "brantle" / "kestrin-gui.json";
    SettingsFile file(path, system_secret_store());
    const std::string key = "real-store-key-\u00e9-" + std::to_string(::getpid());

    ASSERT_TRUE(file.update([&](SavedSettings& s) {
                        s.api_key = key;
                        s.remote = "wss://r";
                    })
                    .ok());
    const std::string text = testing::read_text(path);
    EXPECT_NE(text.find("\"api_key\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(file.load().api_key, key);

    // Another settings file has a key of its own (none).
    SettingsFile other(home.path() / "other" / "kestrin-gui.json", system_secret_store());
    ASSERT_TRUE(other.update([](SavedSettings& s) { s.depth = 10; }).ok());
    EXPECT_EQ(other.load().api_key, std::nullopt);

    // Replace, then clear.
    ASSERT_TRUE(file.update([&](SavedSettings& s) { s.api_key = key + "-2"; }).ok());
    EXPECT_EQ(file.load().api_key, key + "-2");
    ASSERT_TRUE(file.update([](SavedSettings& s) { s.api_key.reset(); }).ok());
    EXPECT_EQ(file.load().api_key, std::nullopt);
    const auto stored = system_secret_store()->lookup(fs::absolute(path).string());
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), std::nullopt);

    // A file deleted after the key was stored: a save that clears the key still clears the store.
    ASSERT_TRUE(file.update([&](SavedSettings& s) { s.api_key = key + "-3"; }).ok());
    fs::remove(path);
    ASSERT_TRUE(file.update([](SavedSettings& s) { s.depth = 11; }, KeyChange::clear()).ok());
    const auto after_delete = system_secret_store()->lookup(fs::absolute(path).string());
    ASSERT_TRUE(after_delete.ok()) << after_delete.error();
    EXPECT_EQ(after_delete.value(), std::nullopt);
    EXPECT_EQ(file.load().api_key, std::nullopt);
}

}  // namespace
}  // namespace kestrin_gui
