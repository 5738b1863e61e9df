// The WebKitGTK backend: windows, web views, the runtime, and the application handle.
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "kestrin/text.hpp"
#include "webshell/shell.hpp"

namespace webshell::gtk {
namespace {

using kestrin::Status;

// ---------------------------------------------------------------------------------------------
// Application handle and windows as application code sees them.

class WindowHandle final : public Window {
public:
    WindowHandle(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

    std::string label() const override { return label_; }

    void set_title(std::string title, Done done) override {
        run([title = std::move(title)](Core& c, const std::string& l) { return c.set_title(l, title); },
            std::move(done));
    }
    void set_always_on_top(bool on, Done done) override {
        run([on](Core& c, const std::string& l) { return c.set_always_on_top(l, on); }, std::move(done));
    }
    void close(Done done) override {
        run([](Core& c, const std::string& l) { return c.close(l); }, std::move(done));
    }

private:
    template <typename Op>
    void run(Op op, Done done) {
        post_to_gui([core = core_, label = label_, op = std::move(op), done = std::move(done)] {
            auto c = core.lock();
            Status st = c ? op(*c, label) : Status(kestrin::make_error("The window " + label + " is closed"));
            if (done) done(std::move(st));
        });
    }

    std::weak_ptr<Core> core_;
    std::string label_;
};

class Handle final : public AppHandle {
public:
    Handle(std::weak_ptr<Core> core, std::shared_ptr<kestrin::rt::Runtime> runtime, std::vector<std::string> labels)
        : core_(std::move(core)), runtime_(std::move(runtime)), labels_(std::move(labels)) {}

    Status emit(std::string_view event, std::string json_payload) override {
        if (!kestrin::text::is_valid_utf8(event) || !is_valid_event_name(event)) {
            return kestrin::make_error("Invalid event name: " + kestrin::text::escape_for_log(event, 256));
        }
        if (!nlohmann::json::accept(json_payload)) {
            return kestrin::make_error("The payload of event " + std::string(event) + " is not valid JSON");
        }
        if (auto c = core_.lock()) c->queue_event(std::string(event), std::move(json_payload));
        return kestrin::Ok{};
    }

    std::shared_ptr<Window> window(std::string_view label) override {
        auto c = core_.lock();
        if (!c) return nullptr;
        for (const auto& l : labels_) {
            if (l == label) return std::make_shared<WindowHandle>(core_, l);
        }
        return nullptr;
    }

    boost::asio::any_io_executor executor() override { return runtime_->executor(); }
    boost::asio::any_io_executor lane_executor() override { return runtime_->lane_executor(); }

private:
    std::weak_ptr<Core> core_;
    std::shared_ptr<kestrin::rt::Runtime> runtime_;  // outlives the loop so executors stay valid
    std::vector<std::string> labels_;
};

// ---------------------------------------------------------------------------------------------
// GTK signal handlers.

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    w->alive = false;
    w->window = nullptr;
    w->view = nullptr;
    w->events = EventHold(w->core->event_rules);
    bool any = false;
    for (const auto& other : w->core->windows) any = any || other->alive;
    if (!any && w->core->loop_running) gtk_main_quit();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no listeners; what is sent until it listens is held for it.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowState*>(data)->events.new_document();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        kestrin::log::warn(log_target, "Refused to open a new window for {}",
                           kestrin::text::escape_for_log(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) return FALSE;
        kestrin::log::warn(log_target, "Refused navigation to {}", kestrin::text::escape_for_log(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    w->core->on_message(*w, message, reply);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    w->events.new_document();
    kestrin::log::error(log_target, "The web process of window {} ended ({})", w->config.label,
                        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) { static_cast<Core*>(data)->serve(request); }

std::string random_key() {
    std::random_device rd;
    std::string key;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        auto v = rd();
        for (int k = 0; k < 8; ++k) {
            key += hex[v & 0xF];
            v >>= 4;
        }
    }
    return key;
}

// True where GL can only be software: no render node of a GPU driver (/dev/dri/renderD*), or
// Mesa told to render in software. There, WebKit's accelerated compositing would emulate GL on
// the CPU and composite the whole view every frame; without it the view repaints only what
// changed. Read once: the devices do not come and go under a running window.
bool software_gl() {
    static const bool software = [] {
        const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE");
        if (forced && *forced && std::string_view(forced) != "0" && std::string_view(forced) != "false") return true;
        GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
        if (!dir) return true;
        bool render_node = false;
        while (const char* name = g_dir_read_name(dir)) {
            render_node = render_node || std::string_view(name).starts_with("renderD");
        }
        g_dir_close(dir);
        return !render_node;
    }();
    return software;
}

// The bridge's transport over WebKit's script message handler. The key is ours (hex digits).
std::string bridge_user_script(std::string_view bridge, const std::string& key, const EventRules& rules) {
    std::string s = "(";
    s += bridge;
    s += ")((function () {\n"
         "  const handler = window.webkit.messageHandlers.";
    s += message_handler;
    s += ";\n  const post = handler.postMessage.bind(handler);\n  const key = '";
    s += key;
    s += "';\n"
         "  return {\n"
         "    rules: ";
    s += kestrin::json::quote(rules.to_json());
    s += ",\n"
         "    post: function (cmd, args) { return post({ key: key, cmd: cmd, args: args }); },\n"
         "    attach: function (deliver) {\n"
         "      Object.defineProperty(window, '__webshell_deliver', { value: deliver });\n"
         "    },\n"
         "  };\n"
         "})());\n";
    return s;
}

kestrin::Result<std::string> page_url(const WindowConfig& w) {
    const std::string prefix = std::string(origin) + "/";
    if (w.url.starts_with(prefix)) return w.url;
    if (w.url.find("://") != std::string::npos || w.url.starts_with("//")) {
        return kestrin::make_error("window " + w.label + ": " + w.url + " is not a page of the application");
    }
    std::string path = w.url;
    while (path.starts_with("/")) path.erase(0, 1);
    return prefix + path;
}

class GtkApplication final : public Application {
public:
    explicit GtkApplication(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    ~GtkApplication() override {
        if (core_->runtime) core_->runtime->stop();
    }

    int run() override {
        core_->loop_running = true;
        bool any = false;
        for (const auto& w : core_->windows) any = any || w->alive;
        if (any) gtk_main();
        core_->loop_running = false;
        // The loop has ended: stop the runtime's workers before anything is torn down, so no
        // task runs against a half-destroyed shell and the process can exit.
        core_->runtime->stop();
        return 0;
    }

    std::shared_ptr<AppHandle> handle() override { return core_->handle; }

private:
    std::shared_ptr<Core> core_;
};

kestrin::Status create_window(Core& core, const WindowConfig& config) {
    auto state = std::make_unique<WindowState>();
    state->core = &core;
    state->config = config;
    state->events = EventHold(core.event_rules);
    WindowState* w = state.get();

    auto url = page_url(config);
    if (!url.ok()) return kestrin::make_error(url.error());

    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, "script-message-with-reply-received::webshell", G_CALLBACK(on_script_message), w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            w->content, std::string(message_handler).c_str(), nullptr)) {
        return kestrin::make_error("cannot register the page bridge's message handler");
    }
    if (core.context.config.with_global_bridge) {
        const std::string allow = std::string(origin) + "/*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        for (const auto& script : core.context.bridge_scripts) {
            const std::string source = bridge_user_script(script, core.bridge_key, *core.event_rules);
            WebKitUserScript* user_script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(w->content, user_script);
            webkit_user_script_unref(user_script);
        }
    }

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                                     "user-content-manager", w->content, nullptr));
    w->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // With a GPU, WebKit's own choice stands.
    if (software_gl()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    if (config.background_color) {
        GdkRGBA rgba;
        if (gdk_rgba_parse(&rgba, config.background_color->c_str()))
            webkit_web_view_set_background_color(w->view, &rgba);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    if (!config.drag_drop_enabled) gtk_drag_dest_unset(view_widget);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<gint>(config.width), static_cast<gint>(config.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<gint>(config.min_width.value_or(0));
        geometry.min_height = static_cast<gint>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = static_cast<gint>(config.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<gint>(config.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_deletable(win, config.closable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_keep_below(win, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_accept_focus(win, config.focusable);
    gtk_window_set_focus_on_map(win, config.focus);
    if (config.visible_on_all_workspaces) gtk_window_stick(win);
    if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (config.x && config.y) gtk_window_move(win, static_cast<gint>(*config.x), static_cast<gint>(*config.y));
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    gtk_container_add(GTK_CONTAINER(w->window), view_widget);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

    w->alive = true;
    core.windows.push_back(std::move(state));
    return kestrin::Ok{};
}

bool gtk_started() {
    static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void post_to_gui(std::function<void()> fn, std::chrono::milliseconds delay) {
    auto* heap = new std::function<void()>(std::move(fn));
    const auto run = [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    };
    const auto free = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    if (delay.count() > 0) {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, heap, free);
    } else {
        g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, free);
    }
}

bool is_app_uri(std::string_view uri) {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    const std::string prefix = std::string(origin);
    if (!uri.starts_with(prefix)) return false;
    const auto rest = uri.substr(prefix.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Core::~Core() {
    for (auto& w : windows) {
        if (w->window) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        if (w->content) g_object_unref(w->content);
    }
    if (web_context) g_object_unref(web_context);
}

WindowState* Core::find_window(std::string_view label) {
    for (auto& w : windows) {
        if (w->alive && w->config.label == label) return w.get();
    }
    return nullptr;
}

kestrin::Status Core::set_title(std::string_view label, const std::string& title) {
    auto* w = find_window(label);
    if (!w) return kestrin::make_error("The window " + std::string(label) + " is closed");
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return kestrin::Ok{};
}

kestrin::Status Core::set_always_on_top(std::string_view label, bool on) {
    auto* w = find_window(label);
    if (!w) return kestrin::make_error("The window " + std::string(label) + " is closed");
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    return kestrin::Ok{};
}

kestrin::Status Core::close(std::string_view label) {
    auto* w = find_window(label);
    if (!w) return kestrin::make_error("The window " + std::string(label) + " is closed");
    gtk_window_close(GTK_WINDOW(w->window));
    return kestrin::Ok{};
}

void Core::queue_event(std::string name, std::string payload) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.emplace_back(std::move(name), std::move(payload));
    }
    request_drain();
}

void Core::request_drain() {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(queue_mutex_);
        if (std::exchange(drain_scheduled_, true)) return;
        // The next drain comes a frame after the last one; an event after a quiet spell goes at once.
        const auto due = last_drain_ + frame_interval;
        const auto now = std::chrono::steady_clock::now();
        if (due > now) delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    }
    post_to_gui(
        [weak = weak_from_this()] {
            if (auto c = weak.lock()) c->drain_events();
        },
        delay);
}

namespace {

struct Delivery {
    std::weak_ptr<Core> core;
    std::string label;
    std::uint64_t document;  // the document the hand-over went to
};

void delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    const bool ok = error == nullptr;
    if (error) {
        kestrin::log::debug(log_target, "Event delivery failed: {}", error->message);
        g_error_free(error);
    }
    auto core = delivery->core.lock();
    if (!core) return;
    for (auto& w : core->windows) {
        if (w->config.label != delivery->label) continue;
        // A failed hand-over goes again (a reload in between has already held it for the new
        // document, and this one no longer counts).
        w->events.finish(delivery->document, ok);
        if (w->events.ready()) core->request_drain();
    }
}

}  // namespace

void Core::drain_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(queue_mutex_);
        batch.swap(queue_);
        drain_scheduled_ = false;
        last_drain_ = std::chrono::steady_clock::now();
    }
    for (auto& w : windows) {
        if (!w->alive) continue;
        w->events.add(batch);
        // A page that has not finished the last hand-over gets the next one once it has: calls
        // never pile up behind a busy page, and what waits meanwhile is kept to the event rules.
        // One JSON text [[name, payload], ...]: the names quoted by the JSON writer, the payloads
        // JSON texts that emit() has checked.
        const std::string text = w->events.start();
        if (text.empty()) continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
        GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
        // The events travel as arguments (data), never as script text. Calls run in the page in
        // the order they are made, so the queue's order holds across batches.
        webkit_web_view_call_async_javascript_function(
            w->view, "window.__webshell_deliver(batch);", -1, arguments, nullptr, nullptr, nullptr, delivered,
            new Delivery{weak_from_this(), w->config.label, w->events.document()});
        g_variant_unref(arguments);
    }
}

}  // namespace webshell::gtk

namespace webshell {

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

kestrin::Result<std::unique_ptr<Application>> Builder::build(ApplicationContext context) {
    using namespace webshell::gtk;
    if (!context.assets) return kestrin::make_error("the application context has no asset provider");
    if (!gtk_started()) return kestrin::make_error("cannot open the display (GTK failed to start)");
    // Before the web context and its first web process, and before the runtime's threads start.
    settle_accessibility_bus();

    auto core = std::make_shared<Core>();
    core->context = std::move(context);
    core->invoke_handler = std::move(invoke_handler_);
    core->bridge_key = random_key();
    core->event_rules = std::make_shared<const EventRules>(core->context.config.event_rules);
    core->context.assets->prepare();

    const auto& package = core->context.package_info;
    if (!package.program_name.empty()) g_set_prgname(package.program_name.c_str());
    if (core->context.config.product_name) g_set_application_name(core->context.config.product_name->c_str());

    if (const auto& icon = core->context.default_window_icon) {
        const std::size_t expected = std::size_t{icon->width} * icon->height * 4;
        if (icon->width == 0 || icon->height == 0 || icon->rgba.size() != expected) {
            return kestrin::make_error("the default window icon has " + std::to_string(icon->rgba.size()) +
                                       " bytes for " + std::to_string(icon->width) + " x " +
                                       std::to_string(icon->height) + " pixels");
        }
        GBytes* bytes = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                      static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    // Website data under the identifier, as the application's own folders.
    bool incognito = false;
    for (const auto& w : core->context.config.windows) incognito = incognito || w.incognito;
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (incognito || core->context.config.identifier.empty()) {
        data_manager = webkit_website_data_manager_new_ephemeral();
    } else {
        gchar* data_dir = g_build_filename(g_get_user_data_dir(), core->context.config.identifier.c_str(), nullptr);
        gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), core->context.config.identifier.c_str(), nullptr);
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory",
                                                       cache_dir, nullptr);
        g_free(data_dir);
        g_free(cache_dir);
    }
    // The web process's memory pressure measured against a limit of its own size rather than the
    // machine's: WebKit's default limit is the machine's memory, so a page that churns through DOM
    // and script objects for hours never reaches even the lower threshold, and the web process
    // keeps what its collector has not yet freed. Past the lower threshold WebKit collects and
    // drops its caches, past the upper it does so at once; it never kills the process here.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    core->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);
    // The web process runs confined (bubblewrap); WebKit lifts this only when the user sets
    // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS.
    webkit_web_context_set_sandbox_enabled(core->web_context, TRUE);
    const std::string scheme_name(scheme);
    webkit_web_context_register_uri_scheme(core->web_context, scheme_name.c_str(), on_scheme_request, core.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name.c_str());

    std::vector<std::string> labels;
    std::vector<std::string> urls;
    for (const auto& config : core->context.config.windows) {
        if (!config.create) continue;
        auto st = create_window(*core, config);
        if (!st.ok()) return kestrin::make_error(st.error());
        labels.push_back(config.label);
        urls.push_back(page_url(config).value());
    }
    if (labels.empty()) return kestrin::make_error("the application context creates no window");

    core->runtime = std::make_shared<kestrin::rt::Runtime>();
    core->handle = std::make_shared<Handle>(core, core->runtime, labels);

    if (setup_) {
        Status st = kestrin::make_error("the setup hook failed");
        try {
            st = setup_(core->handle);
        } catch (const std::exception& e) {
            st = kestrin::make_error(std::string("the setup hook failed: ") + e.what());
        }
        if (!st.ok()) {
            core->runtime->stop();
            return kestrin::make_error(st.error());
        }
    }

    for (std::size_t i = 0; i < core->windows.size(); ++i) {
        WindowState& w = *core->windows[i];
        webkit_web_view_load_uri(w.view, urls[i].c_str());
        if (w.config.visible) {
            gtk_widget_show_all(w.window);
            if (w.config.focus) gtk_window_present(GTK_WINDOW(w.window));
        }
    }
    return std::unique_ptr<Application>(std::make_unique<GtkApplication>(std::move(core)));
}

}  // namespace webshell
