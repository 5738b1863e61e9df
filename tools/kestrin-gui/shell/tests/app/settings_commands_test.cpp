// The settings commands over the real settings file and a Secret Service that counts its calls:
// what reaches the file and the store, and that only a change of the key asks the store.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/settings_service.hpp"
#include "recording_app.hpp"
#include "session/transports.hpp"
#include "startup/test_support.hpp"

namespace kestrin_gui {
namespace {

TEST(SettingsCommands, OnlyAKeyChangeAsksTheSecretService) {
    kestrin_gui::testing::TempDir home;
    const auto path = home.path() / ".config" / "brantle" / "kestrin-gui.json";
    auto secrets = std::make_shared<testing::FakeSecretStore>();
    auto store = make_file_settings_store([&] { return SettingsFile(path, secrets); });
    auto service = std::make_shared<SettingsService>(store);

    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        StartupOptions o;
        o.settings = ConnectionSettings{"wss://r/api/ws/l2", std::string("start-key"), "ws",
                                        "quic://q:4433",     "quic://q:4433",          ""};
        o.depth = 10;
        auto app = std::make_shared<testing::RecordingAppHandle>(ex);
        auto state = AppState::create(ex, o, AppServices{nullptr, service});

        for (std::uint64_t depth : {12U, 13U, 40U}) co_await commands::set_depth(state, depth);
        EXPECT_EQ(secrets->lookups, 0);
        EXPECT_EQ(secrets->stores, 0);

        SettingsInput keep{"wss://r2", std::nullopt, "quic", "quic://q2", "quic://t2", "gw"};
        kestrin::Status saved = co_await commands::save_settings(app, state, keep);
        EXPECT_TRUE(saved.ok());
        EXPECT_EQ(secrets->lookups, 0);
        EXPECT_EQ(secrets->stores, 0);

        SettingsInput replace{"wss://r2", std::string("typed-key"), "quic", "quic://q2", "quic://t2", "gw"};
        saved = co_await commands::save_settings(app, state, replace);
        EXPECT_TRUE(saved.ok());
        EXPECT_EQ(secrets->stores, 1);
        EXPECT_EQ(secrets->lookups, 0);
    });

    const std::string text = testing::read_text(path);
    EXPECT_EQ(text.find("typed-key"), std::string::npos);
    const auto file = nlohmann::json::parse(text);
    EXPECT_EQ(file["depth"], 40);
    EXPECT_EQ(file["remote"], "wss://r2");
    EXPECT_EQ(file["tunnel_ibkr_host"], "gw");
    EXPECT_TRUE(file["api_key"].is_null());
    EXPECT_EQ(SettingsFile(path, secrets).load().api_key, "typed-key");
}

// An older file holds the key in clear text and no Secret Service answers: every save is an
// error, and only a clearing changes the file: it then holds no key, and the other values as sent.
TEST(SettingsCommands, WithoutASecretServiceOnlyAClearingTakesAClearTextKeyOutOfTheFile) {
    const std::string before = R"({"api_key": "clear-key-77", "remote": "wss://r1", "depth": 12})";
    struct Case {
        std::string name;
        std::optional<std::string> api_key;  // as the page sends it
        std::string error;                   // a part of the answer
        bool written;                        // else the file is left as it was
    };
    const std::vector<Case> cases = {
        {"clear", std::string(""), "could not be cleared from the Secret Service", true},
        {"keep", std::nullopt, "cannot store the API key", false},
        {"replace", std::string("typed-key"), "cannot store the API key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_gui::testing::TempDir home;
        const auto path = home.path() / ".config" / "brantle" / "kestrin-gui.json";
        testing::write_text(path, before);
        auto secrets = std::make_shared<testing::FakeSecretStore>();
        secrets->available = false;
        auto service =
            std::make_shared<SettingsService>(make_file_settings_store([&] { return SettingsFile(path, secrets); }));

        std::optional<kestrin::Status> saved;
        testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
            auto app = std::make_shared<testing::RecordingAppHandle>(ex);
            auto state = AppState::create(ex, StartupOptions{}, AppServices{nullptr, service});
            SettingsInput input{"wss://r2", c.api_key, "quic", "quic://q2", "quic://t2", "gw"};
            saved = co_await commands::save_settings(app, state, input);
        });
        ASSERT_TRUE(saved.has_value());
        ASSERT_FALSE(saved->ok());
        EXPECT_NE(saved->error().find(c.error), std::string::npos) << saved->error();

        const std::string text = testing::read_text(path);
        EXPECT_EQ(text.find("typed-key"), std::string::npos);
        if (!c.written) {
            EXPECT_EQ(text, before);
            continue;
        }
        EXPECT_EQ(text.find("clear-key-77"), std::string::npos);
        const auto file = nlohmann::json::parse(text);
        EXPECT_TRUE(file["api_key"].is_null());
        EXPECT_EQ(file["remote"], "wss://r2");
        EXPECT_EQ(file["tunnel_ibkr_host"], "gw");
        EXPECT_EQ(file["depth"], 12);
    }
}

}  // namespace
}  // namespace kestrin_gui
