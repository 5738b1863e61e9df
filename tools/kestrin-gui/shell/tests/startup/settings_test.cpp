/*
 * Checks how the viewer's settings are stored: the path taken from HOME, the strict JSON read and
 * write of seven optional fields, and `SettingsFile`, which keeps the API key in a secret store
 * and never in the file. `SettingsFileTest` gives each test a fresh temporary home and a
 * `FakeSecretStore`. The tests switch the store's availability and read its lookup, store and
 * clear counters to see which calls a save makes. `update` loads the current record, applies a
 * change and writes the result, with an optional `KeyChange` saying what happens to the stored
 * key. The tests cover atomic private writes, broken files set aside, clear-text keys moved into
 * the store, concurrent updates, symbolic links, and read-only files saved by an ordinary user in
 * a child process.
 */
#include "startup/settings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/log.hpp"
#include "support/log_watch.hpp"
#include "test_support.hpp"

namespace kestrin_gui {
namespace {

namespace fs = std::filesystem;
using kestrin::log::Level;
using kestrin::testing::allow_log;
using kestrin::testing::expect_log;
using testing::FakeSecretStore;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The exact text `format_settings` gives for a record with nothing set: fixed key order, two-space
// indent, every value null, and no final newline.
constexpr const char* all_null =
    "{\n"
    "  \"remote\": null,\n"
    "  \"api_key\": null,\n"
    "  \"protocol\": null,\n"
    "  \"quic_url\": null,\n"
    "  \"depth\": null,\n"
    "  \"tunnel_quic_url\": null,\n"
    "  \"tunnel_ibkr_host\": null\n"
    "}";

SavedSettings full() {
    // The values follow the file's field order: remote, api_key, protocol, quic_url, depth,
    // tunnel_quic_url, tunnel_ibkr_host.
    return SavedSettings{"wss://r/api/ws/l2", "key-1", "quic-tunnel", "quic://q:4433", 25, "quic://t:4433", "gw:4001"};
}

// An empty HOME gives a path relative to the working folder, while a HOME that is missing or not
// valid UTF-8 gives no path at all.
TEST(SettingsPath, FollowsHome) {
    EXPECT_EQ(settings_path_for_home("/home/ann"), fs::path("/home/ann/.config/brantle/kestrin-gui.json"));
    EXPECT_EQ(settings_path_for_home(""), fs::path(".config/brantle/kestrin-gui.json"));
    EXPECT_EQ(settings_path_for_home(nullptr), std::nullopt);
    EXPECT_EQ(settings_path_for_home("/home/\xff"), std::nullopt);
}

TEST(ParseSettings, ReadsValidFiles) {
    struct Case {
        std::string text;
        SavedSettings expected;
    };
    // An absent key and a null value both leave a field unset. An empty string and 0 are real
    // values. Unknown keys are skipped whatever they hold, even when repeated.
    const std::vector<Case> cases = {
        {"{}", {}},
        {" \n\t{ }\r\n ", {}},
        {R"({"remote": "wss://r/api/ws/l2", "api_key": "key-1", "protocol": "quic-tunnel", "quic_url": "quic://q:4433",
             "depth": 25, "tunnel_quic_url": "quic://t:4433", "tunnel_ibkr_host": "gw:4001"})",
         full()},
        {R"({"protocol": null})", {}},
        {R"({"remote": ""})", {.remote = ""}},
        {R"({"depth": 0})", {.depth = 0}},
        {R"({"depth": 18446744073709551615})", {.depth = 18446744073709551615ULL}},
        {R"({"protocol": "sp\u00e9cial \"q\" \\ /"})", {.protocol = "sp\u00e9cial \"q\" \\ /"}},
        // Other keys are skipped whatever they hold, repeats included.
        {R"({"x": {"remote": 1, "y": [1, {"depth": -1}]}, "remote": "r", "x": 12.5, "z": [[]]})", {.remote = "r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_settings(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed.value(), c.expected);
    }
}

TEST(ParseSettings, RefusesInvalidFilesWhole) {
    const std::vector<std::string> cases = {
        "",
        "[1]",
        "null",
        "\"remote\"",
        "{} x",
        "{}{}",
        R"({"remote": "r",})",
        R"({"remote": "r", "depth": -1})",
        R"({"remote": "r", "depth": 12.5})",
        R"({"remote": "r", "depth": 1e3})",
        R"({"remote": "r", "depth": 1.0})",
        R"({"remote": "r", "depth": "20"})",
        R"({"remote": "r", "depth": 18446744073709551616})",
        R"({"depth": true})",
        R"({"depth": [1]})",
        R"({"remote": "a", "remote": "b"})",
        R"({"remote": "a", "re\u006dote": null})",
        R"({"remote": 5})",
        R"({"remote": {}})",
        R"({"api_key": ["k"]})",
        "{\"remote\": \"\xff\"}",
        "{\"remote\": \"a\"}\xff",
        "\xEF\xBB\xBF{}",  // a byte order mark is not white space
        "{\"remote\": \"a\x01\"}",
        "// note\n{}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_settings(text).ok());
    }
}

TEST(FormatSettings, HasTheFileLayout) {
    EXPECT_EQ(format_settings({}), all_null);
    SavedSettings s;
    s.remote = "a\"b\\c\n\t\x01\x7f/\u00e9";
    s.depth = 18446744073709551615ULL;
    s.tunnel_ibkr_host = "";
    EXPECT_EQ(format_settings(s),
              "{\n"
              "  \"remote\": \"a\\\"b\\\\c\\n\\t\\u0001\x7f/\u00e9\",\n"
              "  \"api_key\": null,\n"
              "  \"protocol\": null,\n"
              "  \"quic_url\": null,\n"
              "  \"depth\": 18446744073709551615,\n"
              "  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": \"\"\n"
              "}");
    // Whatever is formatted must parse back into the same record.
    const auto back = parse_settings(format_settings(full()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), full());
}

// `file()` builds a new `SettingsFile` on each call but shares one store. Each check therefore
// sees what a fresh instance reads from disk and from the store, not anything cached in memory.
class SettingsFileTest : public ::testing::Test {
protected:
    fs::path path() const { return home.path() / ".config" / "brantle" / "kestrin-gui.json"; }
    SettingsFile file() { return SettingsFile(path(), store); }
    std::string stored_key() {
        std::lock_guard lock(store->mutex);
        auto it = store->keys.find(path().string());
        return it == store->keys.end() ? std::string("<none>") : it->second;
    }

    TempDir home;
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

TEST_F(SettingsFileTest, WritesTheLayoutPrivatelyAndReadsItBack) {
    ASSERT_TRUE(file().write(full()).ok());

    SavedSettings on_disk = full();
    // The expected file text is the full record minus the key.
    on_disk.api_key.reset();
    EXPECT_EQ(read_text(path()), format_settings(on_disk));  // the key is not in the file...
    EXPECT_EQ(stored_key(), "key-1");                        // ...but in the store
    EXPECT_EQ(file().load(), full());

    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The file must be private to its owner, and so must both folders created above it.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    for (const fs::path& dir : {path().parent_path(), path().parent_path().parent_path()}) {
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700U) << dir;
    }
    // Nothing but the file is left in its folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(file().write({}).ok());
    EXPECT_EQ(read_text(path()), all_null);
    EXPECT_EQ(file().load(), SavedSettings{});
    // Writing a record with no key also removes the store's entry.
    EXPECT_EQ(stored_key(), "<none>");
}

TEST_F(SettingsFileTest, MissingOrInvalidFileLoadsAsAbsentAndIsLeftAlone) {
    EXPECT_EQ(file().load(), SavedSettings{});
    // One bad value (depth 12.5) makes the whole file unreadable. `load` then reports nothing set,
    // and the file is neither rewritten nor moved.
    const std::string broken = R"({"remote": "wss://mine", "api_key": "key-1", "depth": 12.5})";
    write_text(path(), broken);
    EXPECT_EQ(file().load(), SavedSettings{});
    EXPECT_EQ(read_text(path()), broken);
}

TEST_F(SettingsFileTest, UnknownKeysAreDroppedByTheNextWrite) {
    write_text(path(), R"({"remote": "r", "extra": {"a": 1}})");
    // The change is applied to what was loaded, so "remote" survives, while the unknown "extra"
    // key is dropped from the new text.
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 12; }).ok());
    SavedSettings expected;
    expected.remote = "r";
    expected.depth = 12;
    EXPECT_EQ(read_text(path()), format_settings(expected));
}

TEST_F(SettingsFileTest, BrokenFileIsMovedAsideBeforeANewOneIsWritten) {
    expect_log(" could not be read (");
    const std::string broken = R"({"remote": "wss://mine", "api_key": "clear-key-77", "depth": 12.5})";
    write_text(path(), broken);
    kestrin::log::ScopedCapture cap;
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 30; }).ok());

    // The broken text is kept byte for byte in path + ".bad". The new file holds only the change:
    // the readable remote in the broken file is not carried over.
    EXPECT_EQ(read_text(path().string() + ".bad"), broken);
    SavedSettings expected;
    expected.depth = 30;
    EXPECT_EQ(read_text(path()), format_settings(expected));
    const auto warnings = cap->messages(Level::Warn, "kestrin_gui");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(".bad"), std::string::npos) << warnings[0];
    // The warning names the ".bad" copy but must not repeat the key that the broken file held.
    EXPECT_FALSE(cap->contains("clear-key-77"));
}

TEST_F(SettingsFileTest, ClearTextKeyIsReadAndMovedIntoTheStore) {
    write_text(path(), R"({"api_key": "clear-key-77", "remote": "r"})");
    // A key written in clear by an older file is still read.
    EXPECT_EQ(file().load().api_key, "clear-key-77");

    // Any save moves the clear-text key into the store and writes the file without it, keeping the
    // other values.
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 11; }).ok());
    EXPECT_EQ(read_text(path()).find("clear-key-77"), std::string::npos);
    EXPECT_EQ(stored_key(), "clear-key-77");
    const SavedSettings loaded = file().load();
    EXPECT_EQ(loaded.api_key, "clear-key-77");
    EXPECT_EQ(loaded.remote, "r");
    EXPECT_EQ(loaded.depth, 11U);
}

TEST_F(SettingsFileTest, KeyChangesReachTheStore) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // written first
        std::optional<std::string> after;
        std::string in_file;  // the file's api_key value
        std::string in_store;
    };
    // Each case gives the key first written, the key then written, the text expected after
    // "api_key": in the file, and what the store holds. An empty key counts as no secret: it is
    // written into the file as "" and removes the store's entry.
    const std::vector<Case> cases = {
        {"set", std::nullopt, "key-2", "null", "key-2"},
        {"replace", "key-1", "key-2", "null", "key-2"},
        {"clear", "key-1", std::nullopt, "null", "<none>"},
        {"empty key is no secret", "key-1", "", "\"\"", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file and store, so the first update puts the case's starting key in
        // place before the change is tested.
        ASSERT_TRUE(file().update([&](SavedSettings& s) { s.api_key = c.before; }).ok());
        ASSERT_TRUE(file().update([&](SavedSettings& s) { s.api_key = c.after; }).ok());
        // The trailing comma is part of the search because api_key is never the last line.
        EXPECT_NE(read_text(path()).find("\"api_key\": " + c.in_file + ","), std::string::npos) << read_text(path());
        EXPECT_EQ(stored_key(), c.in_store);
        EXPECT_EQ(file().load().api_key, c.after);
    }
}

TEST_F(SettingsFileTest, WithoutASecretServiceAKeyIsNeverWrittenInClear) {
    store->available = false;
    // Settings without a key are saved as usual.
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 40; }).ok());
    EXPECT_EQ(file().load().depth, 40U);

    // A new key cannot be saved: error, file unchanged.
    const std::string before = read_text(path());
    // The change also sets depth to show that the whole save is refused, not just the key.
    const auto saved = file().update([](SavedSettings& s) {
        s.api_key = "key-3";
        s.depth = 41;
    });
    ASSERT_FALSE(saved.ok());
    // The error must point to the missing Secret Service without quoting the key.
    EXPECT_NE(saved.error().find("Secret Service"), std::string::npos) << saved.error();
    EXPECT_EQ(saved.error().find("key-3"), std::string::npos);
    EXPECT_EQ(read_text(path()), before);

    // A clear-text key of an older file cannot move into the store: refused, file unchanged.
    write_text(path(), R"({"api_key": "clear-key-77"})");
    // Moving a clear-text key needs the store. Without it, the save is refused and the file keeps
    // its key as it was.
    EXPECT_FALSE(file().update([](SavedSettings& s) { s.depth = 42; }).ok());
    EXPECT_EQ(read_text(path()), R"({"api_key": "clear-key-77"})");
}

TEST_F(SettingsFileTest, KeyThatCannotBeLookedUpIsAbsentAndKeptInTheStore) {
    ASSERT_TRUE(file().write(full()).ok());
    // The key is still in the store. Only the lookup fails.
    store->available = false;
    // A failed lookup loads as no key.
    EXPECT_EQ(file().load().api_key, std::nullopt);
    // A save that does not touch the key leaves the unreachable store's entry in place, so the key
    // is back once the store can be reached again.
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 50; }).ok());
    store->available = true;
    EXPECT_EQ(file().load().api_key, "key-1");
    EXPECT_EQ(file().load().depth, 50U);
}

TEST_F(SettingsFileTest, SavesThatCannotBeStoredAreErrors) {
    // No path models a missing HOME. `load` gives an empty record, and `write` fails with an error
    // that mentions HOME.
    SettingsFile no_home(std::nullopt, store);
    EXPECT_EQ(no_home.load(), SavedSettings{});
    const auto saved = no_home.write(full());
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("HOME"), std::string::npos) << saved.error();
    // Zero stores shows that the failure comes before the key is put in the store.
    EXPECT_EQ(store->stores, 0);

    // A file where the folder should be.
    write_text(home.path() / "blocker", "x");
    SettingsFile blocked(home.path() / "blocker" / "brantle" / "kestrin-gui.json", store);
    const auto written = blocked.update([](SavedSettings& s) { s.depth = 12; });
    ASSERT_FALSE(written.ok());
    // "Not a directory" is the system's text for a path that passes through a plain file.
    EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
}

TEST_F(SettingsFileTest, ApiKeyNeverReachesAFileAnErrorOrALogLine) {
    allow_log(" could not be read (");
    // The key holds non-ASCII and URL characters, so it would show up in files, errors or logs
    // whether or not it had been escaped.
    const std::string key = "k3y-\u00e9/+?&=never-shown";
    kestrin::log::ScopedCapture cap;
    // Scans every regular file under home after each step, ".bad" copies included.
    const auto no_file_holds_the_key = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_text(entry.path()).find(key), std::string::npos) << entry.path();
            }
        }
    };
    std::vector<std::string> errors;
    // Runs one update, records its error if there is one, and checks the files at once, so a key
    // that leaks only for a moment is caught.
    const auto step = [&](const std::function<void(SavedSettings&)>& change) {
        const auto status = file().update(change);
        if (!status.ok()) errors.push_back(status.error());
        no_file_holds_the_key();
    };

    step([&](SavedSettings& s) {
        s = full();
        s.api_key = key;
    });
    EXPECT_EQ(file().load().api_key, key);
    step([](SavedSettings& s) { s.depth = 12; });
    store->available = false;
    // Setting a new key with no store is the only step that fails, hence exactly one error below.
    step([&](SavedSettings& s) { s.api_key = key + "2"; });  // refused
    step([](SavedSettings& s) { s.api_key.reset(); });       // looked-up key absent: unchanged
    store->available = true;
    // The broken file is moved aside, which gives the one warning. The key stays in the store and
    // is loaded again afterwards.
    write_text(path(), R"({"remote": "r", "depth": 12.5})");  // broken: moved aside, logged
    step([](SavedSettings& s) { s.depth = 13; });
    EXPECT_EQ(file().load().api_key, key);
    step([](SavedSettings& s) { s.api_key.reset(); });

    EXPECT_EQ(errors.size(), 1U);
    for (const auto& e : errors) EXPECT_EQ(e.find(key), std::string::npos) << e;
    // The only warning comes from the broken file, and it must not contain the key.
    EXPECT_EQ(cap->messages(Level::Warn, "kestrin_gui").size(), 1U);
    EXPECT_FALSE(cap->contains(key));
    EXPECT_EQ(file().load().api_key, std::nullopt);
}

TEST_F(SettingsFileTest, ConcurrentUpdatesLoseNoChange) {
    // With 8 threads of 25 rounds, the 4 even threads each add 1 to depth and the 4 odd threads
    // each append "x" to protocol. No lost update means depth ends at 100 and protocol at 100
    // characters.
    constexpr int threads = 8;
    constexpr int rounds = 25;
    ASSERT_TRUE(file().write({}).ok());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each update goes through its own `SettingsFile`, so only the file itself can order the
        // read, change and write across threads.
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Half count up the depth, half rewrite a text field of their own kind.
                const auto status = file().update([&](SavedSettings& s) {
                    if (t % 2 == 0) {
                        s.depth = s.depth.value_or(0) + 1;
                    } else {
                        s.protocol = s.protocol.value_or("") + "x";
                    }
                });
                ASSERT_TRUE(status.ok()) << status.error();
            }
        });
    }
    for (auto& w : workers) w.join();
    const SavedSettings s = file().load();
    EXPECT_EQ(s.depth, std::uint64_t{threads / 2 * rounds});
    EXPECT_EQ(s.protocol, std::string(threads / 2 * rounds, 'x'));
}

// The settings commands change the six connection values and the depth without asking the
// Secret Service unless the key itself changes.
TEST_F(SettingsFileTest, KeyChangesAskTheStoreOnlyWhenTheKeyChanges) {
    ASSERT_TRUE(file().write(full()).ok());
    struct Case {
        std::string name;
        KeyChange key;
        std::string in_file;   // the file's api_key value afterwards
        std::string in_store;  // afterwards
        int lookups, stores, clears;
    };
    // No case looks the key up, not even "keep". Only "set" stores. "clear" and an empty key each
    // make one clear call. The file's api_key stays null unless the key is the empty string.
    const std::vector<Case> cases = {
        {"keep", KeyChange::keep(), "null", "key-1", 0, 0, 0},
        {"set", KeyChange::set("key-2"), "null", "key-2", 0, 1, 0},
        {"keep again", KeyChange::keep(), "null", "key-2", 0, 0, 0},
        {"clear", KeyChange::clear(), "null", "<none>", 0, 0, 1},
        {"keep with none stored", KeyChange::keep(), "null", "<none>", 0, 0, 0},
        {"empty key", KeyChange::set(""), "\"\"", "<none>", 0, 0, 1},
    };
    std::uint64_t depth = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are read before each case, and only the difference is checked.
        const int lookups = store->lookups, stores = store->stores, clears = store->clears;
        // A new depth on every case shows that the write happened, while remote shows the rest of
        // the record survived.
        ++depth;
        ASSERT_TRUE(file().update([&](SavedSettings& s) { s.depth = depth; }, c.key).ok());
        EXPECT_EQ(store->lookups - lookups, c.lookups);
        EXPECT_EQ(store->stores - stores, c.stores);
        EXPECT_EQ(store->clears - clears, c.clears);
        EXPECT_NE(read_text(path()).find("\"api_key\": " + c.in_file + ","), std::string::npos) << read_text(path());
        EXPECT_EQ(stored_key(), c.in_store);
        EXPECT_EQ(file().load().depth, depth);
        EXPECT_EQ(file().load().remote, "wss://r/api/ws/l2");
    }
}

TEST_F(SettingsFileTest, KeepingTheKeyStillMovesAClearKeyOfAnOlderFile) {
    write_text(path(), R"({"api_key": "clear-key-9", "depth": 12})");
    // Even with `KeyChange::keep()`, a clear-text key found in the file is stored and taken out of
    // the file.
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 13; }, KeyChange::keep()).ok());
    EXPECT_EQ(stored_key(), "clear-key-9");
    EXPECT_EQ(read_text(path()).find("clear-key-9"), std::string::npos);
    EXPECT_EQ(file().load().api_key, "clear-key-9");
}

// A store that cannot be reached may still hold the key: a clearing it cannot confirm is an
// error, and the file keeps what it had.
TEST_F(SettingsFileTest, ClearingWithoutAReachableStoreIsAnErrorAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<kestrin::Status(SettingsFile&)> save;
    };
    // Both a clear and an empty key need the store to drop its entry. With the store unreachable,
    // each must fail with the file's bytes unchanged and the stored key still there.
    const std::vector<Case> cases = {
        {"clear", [](SettingsFile& f) { return f.update([](SavedSettings& s) { s.depth = 77; }, KeyChange::clear()); }},
        {"empty key",
         [](SettingsFile& f) { return f.update([](SavedSettings& s) { s.depth = 77; }, KeyChange::set("")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is reachable while the starting file and key are written, then made
        // unreachable for the save alone.
        store->available = true;
        ASSERT_TRUE(file().write(full()).ok());
        const std::string before = read_text(path());
        store->available = false;
        SettingsFile f = file();
        const auto saved = c.save(f);
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error().find("could not be cleared"), std::string::npos) << saved.error();
        EXPECT_EQ(read_text(path()), before);
        store->available = true;
        EXPECT_EQ(stored_key(), "key-1");
        EXPECT_EQ(file().load(), full());
    }
}

// A key in clear text in an older file is ours to remove: a clearing the store cannot confirm
// still writes the file without it (the other values saved as asked), and is answered with an
// error all the same. A file without a key in clear is left as it was.
TEST_F(SettingsFileTest, ClearingWithoutAReachableStoreStillTakesAClearTextKeyOutOfTheFile) {
    const std::string in_clear = R"({"api_key": "clear-key-77", "remote": "r", "depth": 12})";
    const std::string empty_key = R"({"api_key": "", "remote": "r", "depth": 12})";
    // Builds the text expected after a save: remote "r", depth 77, and the given key.
    const auto saved_with = [](std::optional<std::string> key) {
        SavedSettings s;
        s.remote = "r";
        s.api_key = std::move(key);
        s.depth = 77;
        return format_settings(s);
    };
    const auto clear = [](SettingsFile& f) {
        return f.update([](SavedSettings& s) { s.depth = 77; }, KeyChange::clear());
    };
    struct Case {
        std::string name;
        std::string before;                                  // the file's text
        std::function<kestrin::Status(SettingsFile&)> save;  // clears the key, depth 77
        std::string after;                                   // the file's text afterwards
    };
    const std::vector<Case> cases = {
        {"clear", in_clear, clear, saved_with(std::nullopt)},
        {"empty key", in_clear,
         [](SettingsFile& f) { return f.update([](SavedSettings& s) { s.depth = 77; }, KeyChange::set("")); },
         saved_with("")},
        {"key reset in the record", in_clear,
         [](SettingsFile& f) {
             return f.update([](SavedSettings& s) {
                 s.api_key.reset();
                 s.depth = 77;
             });
         },
         saved_with(std::nullopt)},
        {"empty key in the file is no key in clear", empty_key, clear, empty_key},
    };
    store->available = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path(), c.before);
        SettingsFile f = file();
        const auto saved = c.save(f);
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error().find("could not be cleared from the Secret Service"), std::string::npos)
            << saved.error();
        // The file is written exactly when the expected text differs from the starting text. The
        // error carries "nothing was saved" only when it is not written.
        const bool written = c.after != c.before;
        EXPECT_EQ(saved.error().find("nothing was saved") == std::string::npos, written) << saved.error();
        EXPECT_EQ(saved.error().find("clear-key-77"), std::string::npos);
        EXPECT_EQ(read_text(path()), c.after);
        // Nothing else in the folder: no temporary file, and no ".bad" copy, since these files are
        // readable.
        EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
        if (written) {
            struct stat st {};
            ASSERT_EQ(::stat(path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600U);
        }
    }
}

// The store's entry goes with a clearing whatever the file held, so a key that the page showed
// as absent never comes back.
TEST_F(SettingsFileTest, ClearingReachesTheStoreWhateverTheFileHeld) {
    allow_log(" could not be read (");
    struct Case {
        std::string name;
        std::function<void()> damage;  // done to the file after the key was stored
    };
    // Each case damages the file after the key went into the store. Whatever the file then holds,
    // a clear must still remove the store's entry.
    const std::vector<Case> cases = {
        {"file deleted", [this] { fs::remove(path()); }},
        {"file broken", [this] { write_text(path(), "{\"remote\": "); }},
        {"file without the key", [this] { write_text(path(), R"({"api_key": null})"); }},
        {"file with a key in clear", [this] { write_text(path(), R"({"api_key": "clear-key-5"})"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file().write(full()).ok());
        c.damage();
        // A clear succeeds here because the store is reachable, even when the file was deleted or
        // broken.
        ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 15; }, KeyChange::clear()).ok());
        EXPECT_EQ(stored_key(), "<none>");
        EXPECT_EQ(file().load().api_key, std::nullopt);
        EXPECT_EQ(file().load().depth, 15U);
    }
}

// Every broken file set aside is kept: the second does not replace the first.
TEST_F(SettingsFileTest, EveryBrokenFileSetAsideIsKept) {
    expect_log(" could not be read (");
    // Names already taken get a counter: ".bad", then ".bad.1", ".bad.2" and so on.
    const std::vector<std::string> suffixes = {".bad", ".bad.1", ".bad.2"};
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
        SCOPED_TRACE(suffixes[i]);
        const std::string broken = "{\"remote\": \"wss://copy-" + std::to_string(i) + "\", \"depth\": -1}";
        write_text(path(), broken);
        kestrin::log::ScopedCapture cap;
        // Depth 20 + i is different in every round, so each round's save can be told apart.
        ASSERT_TRUE(file().update([&](SavedSettings& s) { s.depth = 20 + i; }).ok());
        const auto warnings = cap->messages(Level::Warn, "kestrin_gui");
        ASSERT_EQ(warnings.size(), 1U);
        // Each warning names the copy made in its own round.
        EXPECT_NE(warnings[0].find(path().filename().string() + suffixes[i]), std::string::npos) << warnings[0];
        for (std::size_t j = 0; j <= i; ++j) {
            EXPECT_EQ(read_text(path().string() + suffixes[j]),
                      "{\"remote\": \"wss://copy-" + std::to_string(j) + "\", \"depth\": -1}");
        }
        EXPECT_EQ(file().load().depth, 20 + i);
    }
    // A name taken by something else is passed over too.
    fs::create_directory(path().string() + ".bad.3");
    write_text(path(), "[]");
    ASSERT_TRUE(file().update([](SavedSettings& s) { s.depth = 30; }).ok());
    EXPECT_EQ(read_text(path().string() + ".bad.4"), "[]");
}

// Returns the permission bits, or 07777 if `stat` fails, a value none of the modes checked here
// can equal.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// Every file under `dir` that is no link or folder, relative to it: a link replaced by a file or
// a temporary file left behind shows here.
std::set<std::string> plain_files(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // `is_symlink` is checked first because `is_regular_file` follows links, so a link to a
        // file would otherwise be counted.
        if (!entry.is_symlink() && entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).string());
    }
    return out;
}

// A settings file kept elsewhere (a dotfiles folder) through a link: the write goes to the file
// at the end of the links, atomically beside it, and every link stays as it was.
TEST_F(SettingsFileTest, WritesThroughALinkToTheFileItLeadsToAndKeepsTheLink) {
    allow_log(" could not be read (");
    const fs::path dotfiles = home.path() / "dotfiles";
    const std::string valid = R"({"remote": "r", "depth": 12})";
    const std::string broken = R"({"remote": "r", "depth": 12.5})";
    struct Case {
        std::string name;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it holds; the first is the settings file
        std::string file;                                  // under the home folder: what the links lead to
        std::optional<std::string> before;                 // its text; none: it does not exist
        std::optional<std::string> remote;                 // what it holds afterwards
    };
    // Each case has links to create, the real file under home they lead to, its starting text, and
    // the remote it should hold afterwards. A broken file or a missing file leaves no remote.
    const std::vector<Case> cases = {
        {"absolute link", {{path(), dotfiles / "kestrin-gui.json"}}, "dotfiles/kestrin-gui.json", valid, "r"},
        {"relative link", {{path(), "../../dotfiles/kestrin-gui.json"}}, "dotfiles/kestrin-gui.json", valid, "r"},
        {"chain of links",
         {{path(), "../../dotfiles/current.json"},
          {dotfiles / "current.json", dotfiles / "v2" / "settings.json"},
          {dotfiles / "v2" / "settings.json", "kestrin-gui.json"}},
         "dotfiles/v2/kestrin-gui.json",
         valid,
         "r"},
        {"link to nothing: the file is created",
         {{path(), dotfiles / "kestrin-gui.json"}},
         "dotfiles/kestrin-gui.json",
         std::nullopt,
         std::nullopt},
        {"unreadable file behind a link: set aside beside it",
         {{path(), "../../dotfiles/kestrin-gui.json"}},
         "dotfiles/kestrin-gui.json",
         broken,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Home is emptied before each case, since the layouts differ.
        for (const auto& entry : fs::directory_iterator(home.path())) fs::remove_all(entry.path());
        const fs::path target = home.path() / c.file;
        fs::create_directories(target.parent_path());
        if (c.before) write_text(target, *c.before);
        for (const auto& [link, to] : c.links) {
            fs::create_directories(link.parent_path());
            // `create_symlink` takes what the link holds first and the link's path second.
            // Relative targets resolve from the link's own folder.
            fs::create_symlink(to, link);
        }

        const auto saved = file().update([](SavedSettings& s) { s.depth = 21; });
        ASSERT_TRUE(saved.ok()) << saved.error();

        for (const auto& [link, to] : c.links) {
            // The link itself and what it holds must be unchanged, not replaced by a file.
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link), to);
        }
        SavedSettings expected;
        expected.remote = c.remote;
        expected.depth = 21;
        EXPECT_EQ(read_text(target), format_settings(expected));
        EXPECT_EQ(mode_of(target), 0600U);
        EXPECT_EQ(file().load(), expected);
        const bool set_aside = c.before == broken;
        std::set<std::string> files = {c.file};
        if (set_aside) files.insert(c.file + ".bad");
        // Only the real file, plus its ".bad" copy when the file was broken: no link was turned
        // into a file and no temporary file was left.
        EXPECT_EQ(plain_files(home.path()), files);
        if (set_aside) {
            EXPECT_EQ(read_text(target.string() + ".bad"), broken);
        }
    }
}

// A link that cannot be followed to a file's folder is an error naming the file, and the link
// stays.
TEST_F(SettingsFileTest, LinkThatLeadsNowhereWritableIsAnErrorAndStays) {
    struct Case {
        std::string name;
        std::vector<std::pair<fs::path, fs::path>> links;
        std::vector<std::string> error_has;
    };
    const fs::path nowhere = home.path() / "nowhere" / "kestrin-gui.json";
    // The folder named "nowhere" does not exist, so the link cannot be followed to a writable
    // folder.
    const std::vector<Case> cases = {
        {"link into a missing folder", {{path(), nowhere}}, {"cannot write " + nowhere.string(), "No such file"}},
        {"loop of links",
         {{path(), "loop.json"}, {path().parent_path() / "loop.json", "kestrin-gui.json"}},
         {"cannot write " + path().string(), "Too many levels of symbolic links"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(home.path())) fs::remove_all(entry.path());
        fs::create_directories(path().parent_path());
        for (const auto& [link, to] : c.links) fs::create_symlink(to, link);

        const auto saved = file().update([](SavedSettings& s) { s.depth = 21; });
        ASSERT_FALSE(saved.ok());
        for (const auto& part : c.error_has) EXPECT_NE(saved.error().find(part), std::string::npos) << saved.error();
        for (const auto& [link, to] : c.links) {
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link), to);
        }
        // A failed write creates no file anywhere under home.
        EXPECT_EQ(plain_files(home.path()), std::set<std::string>{});
        // The missing folder must not be created to make the write succeed.
        EXPECT_FALSE(fs::exists(nowhere.parent_path()));
    }
}

// Runs `save` in a child process as an ordinary user: root may write any file, so a root process
// gives the child the uid and gid 65534 (nobody), and `home` to it. The outcome is "ok" or the
// error text; `skipped` says why the child could not run as an ordinary user.
std::string save_as_ordinary_user(const fs::path& home, const std::function<kestrin::Status()>& save,
                                  std::string& skipped) {
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        // `lchown` changes the links themselves and not their targets, so every entry under home
        // ends up owned by the ordinary user.
        if (::lchown(home.c_str(), nobody, nogroup) != 0) return "chown failed";
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            if (::lchown(entry.path().c_str(), nobody, nogroup) != 0) return "chown failed";
        }
    }
    int fds[2];
    // With O_CLOEXEC, a program started by `save` does not keep the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        // Groups and gid are dropped before the uid, because once the uid is no longer root the
        // other two calls would fail.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)) {
            out = std::string("skip:cannot become uid 65534: ") + std::strerror(errno);
        } else if (::geteuid() == 0 || ::setuid(0) == 0) {
            out = "still root";
        } else if (::access(home.c_str(), R_OK | W_OK | X_OK) != 0) {
            out = "skip:an ordinary user cannot reach " + home.string() + ": " + std::strerror(errno);
        } else {
            const kestrin::Status status = save();
            out = status.ok() ? std::string("ok") : status.error();
        }
        std::string_view rest = out;
        // Loops until every byte is written, since one `write` may take only part of the text.
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Only EINTR retries. End of file or any other error ends the read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    // Waits out interrupted calls so the child is reaped and its status is read.
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The child always leaves through `_exit(0)`, so any other status means it crashed or was
    // killed.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return "the child process failed";
    // Moves the reason after "skip:" into `skipped`, while the returned text keeps the prefix.
    if (out.starts_with("skip:")) skipped = out.substr(5);
    return out;
}

// The rename of the atomic write needs only the folder to be writable: a file that its owner
// made read-only would be replaced. Such a file is left as it is, and the answer names it.
TEST_F(SettingsFileTest, FileItsOwnerCannotWriteIsLeftAsItIs) {
    const std::string valid = R"({"remote": "r", "depth": 12})";
    const std::string broken = R"({"remote": "r", "depth": 12.5})";
    struct Case {
        std::string name;
        std::string text;
        mode_t mode;
        bool through_link;
        bool saved;
    };
    // The file's mode is set before the save. Only a file its owner may write is replaced, with
    // the new file private at 0600. A read-only file fails the save, whether it is reached through
    // a link or cannot even be read as settings.
    const std::vector<Case> cases = {
        {"writable file", valid, 0600, false, true},
        {"read-only file", valid, 0444, false, false},
        {"read-only file behind a link", valid, 0444, true, false},
        {"read-only file that cannot be read as settings", broken, 0444, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own for each case, since ownership may be handed to the ordinary user.
        TempDir user_home;
        const fs::path settings = user_home.path() / ".config" / "brantle" / "kestrin-gui.json";
        const fs::path target = c.through_link ? user_home.path() / "dotfiles" / "kestrin-gui.json" : settings;
        write_text(target, c.text);
        if (c.through_link) {
            fs::create_directories(settings.parent_path());
            fs::create_symlink(target, settings);
        }
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

        std::string skipped;
        const std::string outcome = save_as_ordinary_user(
            user_home.path(),
            [&] { return SettingsFile(settings, store).update([](SavedSettings& s) { s.depth = 21; }); }, skipped);
        // A skip inside the loop ends the whole test, not just this case.
        if (!skipped.empty()) GTEST_SKIP() << "needs an ordinary user: " << skipped;

        if (c.through_link) {
            EXPECT_TRUE(fs::is_symlink(settings));
        }
        if (c.saved) {
            EXPECT_EQ(outcome, "ok");
            EXPECT_EQ(read_text(target), format_settings({.remote = "r", .depth = 21}));
            EXPECT_EQ(mode_of(target), 0600U);
            continue;
        }
        // Through a link, the error names the resolved file, so the expected path is made
        // canonical.
        const fs::path named = c.through_link ? fs::canonical(target) : target;
        EXPECT_NE(outcome.find("cannot write " + named.string() + ": Permission denied"), std::string::npos) << outcome;
        EXPECT_EQ(read_text(target), c.text);
        EXPECT_EQ(mode_of(target), c.mode);
        // The refused file is the only plain file left: no temporary file and no ".bad" copy, even
        // when the file cannot be read as settings.
        EXPECT_EQ(plain_files(user_home.path()),
                  std::set<std::string>{fs::relative(target, user_home.path()).string()});
    }
}

}  // namespace
}  // namespace kestrin_gui
