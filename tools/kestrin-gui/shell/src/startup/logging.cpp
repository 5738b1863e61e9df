/*
 * Sets up the process's logging once. install_logging puts a console sink in place, sets the
 * maximum level to Info and registers glib_writer as GLib's structured log writer, in that order.
 * glib_writer maps GLib's level flags through level_of, drops records whose level is off, and
 * writes the MESSAGE field under the GLIB_DOMAIN target. forward_glib_record builds those two
 * fields and calls the same writer directly. The atomic flag makes the writer registration happen
 * at most once.
 */
#include "startup/logging.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin_gui {
namespace {

namespace log = kestrin::log;

// g_log_set_writer_func may be called once per process (a second call aborts), so the bridge
// remembers that it is in place.
std::atomic<bool> g_glib_bridge_installed{false};

// Checked from most to least severe, so flags holding several bits, e.g. WARNING|DEBUG, map to
// Warn; flags with none of these level bits give nothing, and the record is dropped.
std::optional<log::Level> level_of(int glib_level) {
    const auto flags = static_cast<GLogLevelFlags>(glib_level);
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
    if ((flags & G_LOG_LEVEL_DEBUG) != 0) return log::Level::Debug;
    return std::nullopt;
}

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) return {};
    const auto* text = static_cast<const char*>(field.value);
    // A negative length marks NUL-terminated text, which is what forward_glib_record passes with
    // -1.
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    const auto ours = level_of(level);
    // A dropped record is still reported as handled.
    if (!ours || !log::enabled(*ours)) return G_LOG_WRITER_HANDLED;
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
        if (key == "MESSAGE") message = field_text(fields[i]);
        else if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    }
    log::write(*ours, domain.empty() ? std::string_view("glib") : domain, std::string(message));
    // GLib aborts after ERROR (and fatal levels) itself once the writer returns.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_record(int glib_level, const char* domain, const char* message) {
    const GLogField fields[] = {
        {"MESSAGE", message, -1},
        {"GLIB_DOMAIN", domain, -1},
    };
    // With a null domain only the MESSAGE field is counted, so the target falls back to "glib".
    glib_writer(static_cast<GLogLevelFlags>(glib_level), fields, domain != nullptr ? 2 : 1, nullptr);
}

kestrin::Status install_logging() {
    if (g_glib_bridge_installed.load()) {
        return kestrin::make_error("a GLib log writer is already installed");
    }
    auto console = std::make_shared<log::ConsoleSink>(log::color_from_environment());
    // set_sink hands back any sink already there; that one is put back and the new console sink is
    // discarded.
    if (auto previous = log::set_sink(console)) {
        log::set_sink(std::move(previous));
        return kestrin::make_error("a logging sink is already installed");
    }
    log::set_max_level(log::Level::Info);
    // exchange closes the gap after the first check: of two racing callers, only the one that
    // flips the flag registers the writer.
    if (g_glib_bridge_installed.exchange(true)) {
        return kestrin::make_error("a GLib log writer is already installed");
    }
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    return kestrin::Ok{};
}

}  // namespace kestrin_gui
