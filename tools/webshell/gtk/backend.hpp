// Internals of the WebKitGTK backend, shared by its translation units only. GTK and WebKit stay
// in this folder: nothing outside includes this header.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "kestrin/runtime/runtime.hpp"
#include "webshell/app_handle.hpp"
#include "webshell/context.hpp"
#include "webshell/event_hold.hpp"

namespace webshell::gtk {

inline constexpr std::string_view log_target = "webshell";
inline constexpr std::string_view scheme = "app";
inline constexpr std::string_view host = "localhost";
inline constexpr std::string_view origin = "app://localhost";
inline constexpr std::string_view message_handler = "webshell";

// Runs `fn` later on the GTK thread (also when called from it), after `delay` when one is given.
// The callable is owned by the source and freed with it, whether or not it ever runs.
void post_to_gui(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds{0});

// The page gets its events at most once a frame: one hand-over (one script call, then one round
// of page updates and one repaint) per frame rather than per event. 20 a second: the depth ladder
// changes at 10 Hz, so every depth tick still gets a frame of its own, and trades are read by eye,
// while every repaint costs the web process a layout and a paint of the changed view, and the
// shell a composite of it where GL is software: at market rates (hundreds of events a second)
// the cost follows the frames, and 20 instead of 30 a second takes a third off it.
inline constexpr std::chrono::milliseconds frame_interval{50};

// The memory, in MB, the web process is measured against for memory pressure (see the web
// context): the page with its script heap starts near 40 MB, so it collects from about 85 MB and
// at once from 128 MB.
inline constexpr unsigned web_memory_limit_mb = 256;

// True for the URIs a frame may show: the application's own origin, about:blank, about:srcdoc.
bool is_app_uri(std::string_view uri);

// Before the first web process: settles AT_SPI_BUS_ADDRESS, the accessibility bus WebKit hands to
// the web process's sandbox, on the bus the window's own accessibility uses when its local socket
// answers, and on "disabled:" (with a WARN line) when it does not, so the web view goes without
// accessibility rather than the sandbox failing to start (accessibility.cpp).
void settle_accessibility_bus();

class Core;

// One window with its web view. GTK thread only.
struct WindowState {
    Core* core = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // What the current document listens to, what is held for it, and the hand-over of events
    // to it: one at a time; while one is under way, what the next drains bring waits (kept to
    // the event rules) and goes with the first drain after it.
    EventHold events;
    bool alive = false;
};

// The shell's state. Owned by the Application; the AppHandle and pending callbacks refer to
// it through shared or weak pointers. Members are GTK-thread only unless marked otherwise.
class Core : public std::enable_shared_from_this<Core> {
public:
    ApplicationContext context;
    InvokeHandler invoke_handler;
    std::shared_ptr<kestrin::rt::Runtime> runtime;  // any thread
    std::shared_ptr<AppHandle> handle;              // set after construction
    std::string bridge_key;                         // proves that a message comes from the bridge of a top frame
    std::shared_ptr<const EventRules> event_rules;  // the context's, shared by the windows' holds
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WindowState>> windows;
    bool loop_running = false;

    ~Core();

    // Any thread: queues one event and makes sure a drain is scheduled, at most one a frame.
    void queue_event(std::string name, std::string payload);
    // Any thread: makes sure a drain is scheduled (for events released by a page's listen).
    void request_drain();
    // GTK thread: hands every queued event to each page, in one call per page, in queue order
    // (held for a page that does not listen for it yet).
    void drain_events();

    WindowState* find_window(std::string_view label);

    // Window operations, GTK thread.
    kestrin::Status set_title(std::string_view label, const std::string& title);
    kestrin::Status set_always_on_top(std::string_view label, bool on);
    kestrin::Status close(std::string_view label);

    // The page's messages (messages.cpp).
    void on_message(WindowState& w, JSCValue* message, WebKitScriptMessageReply* reply);

    // Serving the assets (scheme.cpp).
    void serve(WebKitURISchemeRequest* request);

private:
    std::mutex queue_mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;  // guarded by queue_mutex_
    bool drain_scheduled_ = false;                           // guarded by queue_mutex_
    std::chrono::steady_clock::time_point last_drain_{};     // guarded by queue_mutex_
};

}  // namespace webshell::gtk
