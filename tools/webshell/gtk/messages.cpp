// Calls from the page: checked for their source, then routed to the shell's own commands (under
// the page-access rules) or to the application's invoke handler.
#include <atomic>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "kestrin/log.hpp"
#include "kestrin/text.hpp"

namespace webshell::gtk {
namespace {

// The page's pending promise. Settled on the GTK thread with {ok, text}; the references are
// released with the last owner, also when the loop has ended and the answer can no longer go.
class Answer {
public:
    Answer(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    ~Answer() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(js_);
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // GTK thread.
    void settle(bool ok, const std::string& text) {
        JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
        JSCValue* ok_value = jsc_value_new_boolean(js_, ok);
        JSCValue* text_value = jsc_value_new_string(js_, text.c_str());
        jsc_value_object_set_property(object, "ok", ok_value);
        jsc_value_object_set_property(object, "text", text_value);
        webkit_script_message_reply_return_value(reply_, object);
        g_object_unref(text_value);
        g_object_unref(ok_value);
        g_object_unref(object);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

void settle_later(std::shared_ptr<Answer> answer, bool ok, std::string text) {
    post_to_gui([answer = std::move(answer), ok, text = std::move(text)] { answer->settle(ok, text); });
}

// Text that may go into a JSC string: JSC wants valid UTF-8.
std::string utf8(std::string text) {
    return kestrin::text::is_valid_utf8(text) ? std::move(text) : kestrin::text::to_valid_utf8(text);
}

// An application command's answer: once, from any thread.
class PendingCall {
public:
    PendingCall(std::string command, std::shared_ptr<Answer> answer)
        : command_(std::move(command)), answer_(std::move(answer)) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    ~PendingCall() {
        if (answered_.exchange(true)) return;
        settle_later(std::move(answer_), false,
                     handler_returned_ ? "Command " + command_ + " was dropped without an answer"
                                       : "Command " + command_ + " not found");
    }

    void reply(kestrin::Result<std::string> result) {
        if (answered_.exchange(true)) return;
        if (result.ok()) {
            settle_later(answer_, true, utf8(std::move(result.value())));
        } else {
            settle_later(answer_, false, utf8(result.error()));
        }
    }

    void handler_returned() { handler_returned_ = true; }

private:
    std::string command_;
    std::shared_ptr<Answer> answer_;
    std::atomic<bool> answered_{false};
    std::atomic<bool> handler_returned_{false};
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        if (s) out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

kestrin::Result<std::string> string_arg(const nlohmann::json& args, const char* key, const std::string& command) {
    const auto it = args.find(key);
    if (it == args.end()) return kestrin::make_error("Command " + command + " is missing the argument " + key);
    if (!it->is_string())
        return kestrin::make_error("Command " + command + ": the argument " + key + " is not a string");
    return it->get<std::string>();
}

kestrin::Result<bool> bool_arg(const nlohmann::json& args, const char* key, const std::string& command) {
    const auto it = args.find(key);
    if (it == args.end()) return kestrin::make_error("Command " + command + " is missing the argument " + key);
    if (!it->is_boolean())
        return kestrin::make_error("Command " + command + ": the argument " + key + " is not a boolean");
    return it->get<bool>();
}

// The shell's own commands, on the calling window. "null" on success.
kestrin::Result<std::string> run_shell_command(Core& core, WindowState& w, const std::string& command,
                                               const std::string& args_json) {
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        return kestrin::make_error("Command " + command + " needs an object of arguments");
    }
    const std::string& label = w.config.label;
    const auto status = [](kestrin::Status st) -> kestrin::Result<std::string> {
        if (!st.ok()) return kestrin::make_error(st.error());
        return std::string("null");
    };

    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
        const bool listen = command == "plugin:event|listen";
        const auto apply = [&](const std::string& name) {
            if (listen) {
                w.events.listen(name);
            } else {
                w.events.unlisten(name);
            }
        };
        // The names a page registered in one go ("events"): each succeeds or fails on its own,
        // and the answer has one entry a name, null or the error text. Held events of those
        // names go out together, in the order they were emitted.
        if (const auto list = args.find("events"); list != args.end() && list->is_array()) {
            nlohmann::json answers = nlohmann::json::array();
            for (const auto& name : *list) {
                if (!name.is_string()) {
                    answers.push_back("Command " + command + ": an event name is not a string");
                } else if (!is_valid_event_name(name.get<std::string>())) {
                    answers.push_back("Invalid event name: " + name.get<std::string>());
                } else {
                    apply(name.get<std::string>());
                    answers.push_back(nullptr);
                }
            }
            if (w.events.ready()) core.request_drain();
            return answers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        auto event = string_arg(args, "event", command);
        if (!event.ok()) return kestrin::make_error(event.error());
        if (!is_valid_event_name(event.value())) return kestrin::make_error("Invalid event name: " + event.value());
        apply(event.value());
        if (w.events.ready()) core.request_drain();
        return std::string("null");
    }
    if (command == "plugin:window|set_title") {
        auto title = string_arg(args, "title", command);
        if (!title.ok()) return kestrin::make_error(title.error());
        return status(core.set_title(label, title.value()));
    }
    if (command == "plugin:window|set_always_on_top") {
        auto on = bool_arg(args, "enabled", command);
        if (!on.ok()) return kestrin::make_error(on.error());
        return status(core.set_always_on_top(label, on.value()));
    }
    if (command == "plugin:window|close") {
        // Answer first: the page goes with the window.
        post_to_gui([weak = core.weak_from_this(), label] {
            if (auto c = weak.lock()) (void)c->close(label);
        });
        return std::string("null");
    }
    if (command == "plugin:window|maximize" || command == "plugin:window|unmaximize" ||
        command == "plugin:window|minimize") {
        GtkWindow* win = GTK_WINDOW(w.window);
        if (command == "plugin:window|maximize") gtk_window_maximize(win);
        else if (command == "plugin:window|unmaximize") gtk_window_unmaximize(win);
        else gtk_window_iconify(win);
        return std::string("null");
    }
    return kestrin::make_error("Command " + command + " not found");
}

}  // namespace

void Core::on_message(WindowState& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(message));

    std::optional<std::string> key, command, args;
    if (jsc_value_is_object(message)) {
        key = string_property(message, "key");
        command = string_property(message, "cmd");
        args = string_property(message, "args");
    }
    // Only the bridge knows the key, and the bridge lives only in the top frame of documents of
    // the application's origin; the web view must also still show such a document.
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    const bool from_app = uri && std::string_view(uri).starts_with(origin) && is_app_uri(uri);
    if (!key || *key != bridge_key || !from_app) {
        kestrin::log::warn(log_target,
                           "Refused a page message in window {} that does not come from the application's bridge",
                           w.config.label);
        answer->settle(false, "Refused: the message does not come from the application's page");
        return;
    }
    if (!command || !args) {
        answer->settle(false, "Malformed call: a command name and its JSON arguments are needed");
        return;
    }

    if (is_shell_command(*command)) {
        auto allowed = context.access.check(*command, ExecutionContext::Local, w.config.label);
        if (!allowed.ok()) {
            answer->settle(false, utf8(allowed.error()));
            return;
        }
        auto result = run_shell_command(*this, w, *command, *args);
        answer->settle(result.ok(), utf8(result.ok() ? result.value() : result.error()));
        return;
    }

    if (!invoke_handler) {
        answer->settle(false, "Command " + *command + " not found");
        return;
    }
    auto pending = std::make_shared<PendingCall>(*command, answer);
    std::weak_ptr<PendingCall> watch = pending;
    Invocation invocation{
        *command, *args,
        [pending = std::move(pending)](kestrin::Result<std::string> r) { pending->reply(std::move(r)); },
        w.config.label};
    try {
        invoke_handler(handle, std::move(invocation));
    } catch (const std::exception& e) {
        if (auto p = watch.lock()) p->reply(kestrin::make_error(std::string("Command failed: ") + e.what()));
    }
    if (auto p = watch.lock()) p->handler_returned();
}

}  // namespace webshell::gtk
