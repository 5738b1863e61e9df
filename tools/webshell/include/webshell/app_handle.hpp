// The engine-neutral face of the desktop web-view shell that application code sees: sending
// events to the page, the window, the runtime, and the managed state. Nothing here names the
// web engine; the WebKitGTK backend implements it (and a WebView2 one could).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/result.hpp"

namespace webshell {

using Status = kestrin::Status;
// Called on the window's GUI thread with the outcome of a window operation.
using Done = std::function<void(Status)>;

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    // Each is carried out on the GUI thread; `done` (if set) gets the outcome there.
    virtual void set_title(std::string title, Done done = {}) = 0;
    virtual void set_always_on_top(bool on, Done done = {}) = 0;
    virtual void close(Done done = {}) = 0;
};

// Event names the shell accepts: letters and digits of any script, and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Hands `json_payload` (one JSON value, passed to the page as data) to every page that
    // listens for `event`. A page that does not listen for it yet (still loading, reloaded) gets
    // it once it does: the latest events of each name are held for it (see EventHold) and
    // delivered in the order they were emitted. Pages get their events at most once a frame.
    // Callable from any thread; the events of one caller arrive in call order. Never waits for
    // the page. Fails for an invalid event name.
    virtual Status emit(std::string_view event, std::string json_payload) = 0;

    // The window with this label, or null.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // The multi-threaded asynchronous runtime that commands and tasks run on.
    virtual boost::asio::any_io_executor executor() = 0;
    // The runtime's lane: one thread of its own, for a chain of tasks that passes every message
    // on to the next (a market-data session), so that no message wakes another thread. Without
    // one, a new strand of the runtime (the chain's tasks still take turns).
    virtual boost::asio::any_io_executor lane_executor() { return boost::asio::make_strand(executor()); }

    // Managed state: one shared object per type, registered by the setup hook.
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(managed_mutex_);
        managed_[std::type_index(typeid(T))] = std::move(state);
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(managed_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex managed_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// One call of a command from the page: its name, its JSON argument object (the JSON text
// "{}" when the page gave none). `reply` is called once, from any thread, with the JSON result
// or the error text the page's promise rejects with; later calls are ignored. A call whose
// every copy of `reply` is dropped unanswered is rejected by the shell: with "Command <name>
// not found" when the handler dropped it before returning, otherwise with a text saying it
// was dropped.
struct Invocation {
    std::string command;
    std::string args_json;
    std::function<void(kestrin::Result<std::string>)> reply;
    // The label of the window whose page made the call.
    std::string window;
};

using SetupHook = std::function<Status(std::shared_ptr<AppHandle>)>;
using InvokeHandler = std::function<void(std::shared_ptr<AppHandle>, Invocation)>;

}  // namespace webshell
