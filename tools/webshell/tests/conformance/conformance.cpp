// Shell conformance program: opens the window of a test context on the test assets and answers
// the page's checks. Run by run.sh under Xvfb, which also checks the window from outside.
//
// Output lines (stdout): "CHECK PASS <name>" / "CHECK FAIL <name> <detail>", "PAGE-DONE" when
// the page has run its checks, "EXIT <status>" at the end. SIGUSR1 asks the page to close the
// window through the shell's close command.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "kestrin/log.hpp"
#include "webshell/shell.hpp"

namespace {

using nlohmann::json;

void say(const std::string& line) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string sha256_source(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// Test assets read from a folder. The inline scripts of an HTML page that carry the marker
// "hashed-inline" are allowed by hash; the others are not.
class FolderAssets final : public webshell::AssetProvider {
public:
    explicit FolderAssets(const std::filesystem::path& dir) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string path = "/" + entry.path().filename().string();
            if (path.ends_with(".html")) {
                for (std::size_t pos = 0; (pos = data.find("<script>", pos)) != std::string::npos;) {
                    const auto start = pos + 8;
                    const auto end = data.find("</script>", start);
                    const std::string body = data.substr(start, end - start);
                    if (body.find("hashed-inline") != std::string::npos) {
                        hashes_[path].push_back({webshell::ScriptHash::Kind::Script, sha256_source(body)});
                    }
                    pos = end;
                }
            }
            files_[path] = std::vector<std::uint8_t>(data.begin(), data.end());
        }
    }

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        const auto it = files_.find(std::string(path));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<webshell::StoredAsset> list() const override {
        std::vector<webshell::StoredAsset> out;
        for (const auto& [path, bytes] : files_) out.push_back({path, bytes});
        return out;
    }
    std::vector<webshell::ScriptHash> script_hashes(std::string_view html_path) const override {
        const auto it = hashes_.find(std::string(html_path));
        return it == hashes_.end() ? std::vector<webshell::ScriptHash>{} : it->second;
    }

private:
    std::map<std::string, std::vector<std::uint8_t>> files_;
    std::map<std::string, std::vector<webshell::ScriptHash>> hashes_;
};

constexpr std::uint8_t icon_pixel[4] = {0xD0, 0x71, 0x06, 0xFF};
std::vector<std::uint8_t> icon_bytes() {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 16 * 16; ++i) v.insert(v.end(), icon_pixel, icon_pixel + 4);
    return v;
}

webshell::ApplicationContext test_context(const std::filesystem::path& assets) {
    static const std::vector<std::uint8_t> icon = icon_bytes();
    webshell::ApplicationContext ctx;
    ctx.config.product_name = "Vyra";
    ctx.config.version = "0.1.0";
    ctx.config.identifier = "com.example.webshell-conformance";
    webshell::WindowConfig main;
    main.title = "Vyra";
    main.width = 760;
    main.height = 450;
    main.min_width = 500;
    main.min_height = 300;
    main.drag_drop_enabled = false;
    ctx.config.windows.push_back(main);
    ctx.config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    ctx.config.with_global_bridge = true;
    // The burst's page counts every event; names without a rule keep their latest 256.
    auto rules = webshell::EventRules::parse(
        R"({"burst": {"kind": "append", "keep": 1000}, "rule-book": {"kind": "replace"},
            "rule-trade": {"kind": "append", "keep": 5}})");
    if (rules.ok()) ctx.config.event_rules = std::move(rules.value());
    ctx.assets = std::make_unique<FolderAssets>(assets);
    ctx.default_window_icon = webshell::RgbaImage{icon, 16, 16};
    ctx.package_info.name = "Vyra";
    ctx.package_info.program_name = "webshell-conformance";
    ctx.access = {
        "main",
        {"plugin:event|listen", "plugin:window|close", "plugin:window|set_always_on_top", "plugin:window|set_title"}};
    ctx.bridge_scripts.emplace_back(webshell::bridge_script());
    return ctx;
}

struct TestState {
    int setup_calls = 0;
    std::mutex mutex;
    std::optional<webshell::Invocation> close_waiter;  // answered on SIGUSR1
    bool close_requested = false;
};

TestState state;

void emit_burst(std::shared_ptr<webshell::AppHandle> app, int threads, int per_thread,
                std::function<void(kestrin::Result<std::string>)> reply) {
    std::thread([app, threads, per_thread, reply = std::move(reply)] {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([app, t, per_thread] {
                for (int n = 0; n < per_thread; ++n) {
                    const json payload{{"t", t}, {"n", n}, {"s", "a \"quoted\" \\ </script> é"}};
                    (void)app->emit("burst", payload.dump());
                    (void)app->emit("unheard", "{}");  // nobody listens: never delivered
                }
            });
        }
        for (auto& s : senders) s.join();
        // An invalid name and an invalid payload are refused at the door.
        const bool refused = !app->emit("bad name!", "{}").ok() && !app->emit("burst", "{not json").ok();
        if (!refused) say("CHECK FAIL emit-refuses-invalid-input");
        else say("CHECK PASS emit-refuses-invalid-input");
        reply(std::string("null"));
    }).detach();
}

void handle(std::shared_ptr<webshell::AppHandle> app, webshell::Invocation call) {
    const json args = json::parse(call.args_json, nullptr, false);
    if (call.command == "setup_count") {
        call.reply(std::to_string(state.setup_calls));
    } else if (call.command == "echo") {
        call.reply(args.dump());
    } else if (call.command == "fail") {
        call.reply(kestrin::make_error("Bad \"thing\" \\ </script>\n\u2713"));
    } else if (call.command == "report") {
        const bool ok = args.value("ok", false);
        say(std::string("CHECK ") + (ok ? "PASS " : "FAIL ") + args.value("name", "?") +
            (ok ? "" : " " + args.value("detail", "")));
        call.reply(std::string("null"));
    } else if (call.command == "emit_burst") {
        emit_burst(app, args.value("threads", 1), args.value("per_thread", 1), std::move(call.reply));
    } else if (call.command == "emit_before_listen") {
        // Emitted before the page listens for the name: held for it.
        for (int n = 0; n < args.value("count", 0); ++n) (void)app->emit("late", json{{"n", n}}.dump());
        call.reply(std::string("null"));
    } else if (call.command == "emit_named") {
        (void)app->emit(args.value("name", ""), json{{"n", 1}}.dump());
        call.reply(std::string("null"));
    } else if (call.command == "from_frame") {
        say("CHECK FAIL frame-message-reached-handler");
        call.reply(std::string("null"));
    } else if (call.command == "finished") {
        say("PAGE-DONE");
        call.reply(std::string("null"));
    } else if (call.command == "await_close") {
        std::lock_guard lock(state.mutex);
        if (state.close_requested) {
            call.reply(std::string("null"));
        } else {
            state.close_waiter = std::move(call);
        }
    }
    // Anything else is dropped: the shell answers "not found".
}

gboolean on_usr1(gpointer) {
    std::lock_guard lock(state.mutex);
    state.close_requested = true;
    if (state.close_waiter) {
        state.close_waiter->reply(std::string("null"));
        state.close_waiter.reset();
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <assets folder>\n", argv[0]);
        return 2;
    }
    kestrin::log::set_sink(std::make_shared<kestrin::log::ConsoleSink>(false));

    webshell::Builder builder;
    builder.setup([](std::shared_ptr<webshell::AppHandle> app) -> kestrin::Status {
        ++state.setup_calls;
        if (!app->window("main")) return kestrin::make_error("no window main during setup");
        // Sent before the page exists: the page gets the latest of each name, in this order.
        for (int n = 0; n < 300; ++n) {
            (void)app->emit("early-trade", json{{"n", n}}.dump());
            if (n % 100 == 50) (void)app->emit("early-status", json{{"n", n}}.dump());
        }
        return kestrin::Ok{};
    });
    builder.invoke_handler(handle);
    auto app = builder.build(test_context(argv[1]));
    if (!app.ok()) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 1;
    }
    g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
    const int status = app.value()->run();
    say("EXIT " + std::to_string(status));
    return status;
}
