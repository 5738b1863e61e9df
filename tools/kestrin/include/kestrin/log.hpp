// Structured logging: every record has a level, a target (the unit that logged), a message and
// optional named fields. One process-wide sink receives the records that pass the level filter.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrin::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Log targets of the library's units (an application names its own).
namespace target {
inline constexpr std::string_view quic_client = "kestrin::quic_client";
inline constexpr std::string_view ws_client = "kestrin::ws_client";
inline constexpr std::string_view tunnel_client = "kestrin::tunnel_client";
inline constexpr std::string_view ibkr = "kestrin::ibkr";
inline constexpr std::string_view ibkr_client = "kestrin::ibkr_client";
inline constexpr std::string_view runtime = "kestrin::runtime";
inline constexpr std::string_view quic = "kestrin::quic";  // the QUIC layer below the clients
}  // namespace target

struct Field {
    std::string key;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink and returns the one it replaces. Thread-safe.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// The most verbose level that reaches the sink (default Info).
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level) { return level >= max_level(); }

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// The line layout of the console: "2026-01-02T03:04:05.123456Z  INFO target: message k=v".
// `color` wraps the level (and dims time and target) in ANSI escapes.
std::string format_line(const Record& record, bool color);

// Writes formatted lines to standard output.
class ConsoleSink final : public Sink {
public:
    explicit ConsoleSink(bool color) : color_(color) {}
    void write(const Record& record) override;

private:
    bool color_;
};

// Colour is off when NO_COLOR holds non-empty valid UTF-8 text.
bool color_from_environment();

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Trace, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Debug, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Info, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Warn, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Error, t, f, std::forward<Args>(a)...);
}

// Keeps every record in memory; tests assert on exact texts and levels.
class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // Messages of the records at `level` (and `target`, when not empty), in order.
    std::vector<std::string> messages(Level level, std::string_view target = {}) const;
    bool contains(std::string_view needle) const;  // in any message or field
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a CaptureSink (and the Trace level) for its lifetime, then restores what was there.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
    Level previous_level_;
};

}  // namespace kestrin::log
