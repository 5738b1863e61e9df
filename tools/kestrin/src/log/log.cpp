/*
 * Process-wide logging built on one shared sink and one level threshold, both global. write builds
 * a Record and hands it to the current sink, and format_line renders the text layout. ConsoleSink
 * prints through a single lazily created spdlog logger, while CaptureSink stores records for
 * inspection. ScopedCapture installs a sink that both captures and forwards to the previous one
 * and lowers the threshold to Trace. Its destructor restores both, so scopes have to end in
 * reverse order of creation.
 */
#include "kestrin/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kestrin/text.hpp"

namespace kestrin::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mutex
// Read and written with relaxed ordering, because it only gates output and orders no other data.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Copies the shared_ptr under the lock, so the sink stays alive while write uses it even if
// set_sink replaces it meanwhile.
std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

}  // namespace

// Returns the previous sink, possibly null, so the caller can put it back later.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mutex);
    std::swap(g_sink, sink);
    return sink;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

// The level is checked first, before anything is allocated, and a null sink drops the record. The
// sink's write runs without g_sink_mutex held, so it can call set_sink without deadlocking.
void write(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    if (!enabled(level)) return;
    auto sink = current_sink();
    if (!sink) return;
    Record record{std::chrono::system_clock::now(), level, std::string(target), std::move(message), std::move(fields)};
    sink->write(record);
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // Info and Warn are padded to five characters so the columns line up.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

// Layout: a UTC timestamp with microseconds, the level, the target and a colon, the message, then
// each field as " key=value". A field with key id and value 7 adds " id=7".
std::string format_line(const Record& record, bool color) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    const auto secs = floor<seconds>(since_epoch);
    // micros is the sub-second remainder, from 0 to 999999, printed as the six-digit fraction.
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // Converts to UTC broken-down time in the local tm, so no shared static buffer is involved.
    gmtime_r(&t, &tm);

    std::string line;
    line.reserve(64 + record.message.size());
    const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (color) {
        // With color, the timestamp and target are dimmed and the level gets its own color; each
        // part ends with a reset.
        fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp,
                       level_color(record.level), level_text(record.level), record.target, record.message);
    } else {
        fmt::format_to(std::back_inserter(line), "{} {} {}: {}", stamp, level_text(record.level), record.target,
                       record.message);
    }
    for (const auto& f : record.fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += f.value;
    }
    return line;
}

void ConsoleSink::write(const Record& record) {
    // spdlog's stdout sink serialises whole lines between threads; the layout is ours.
    static const auto logger = [] {
        auto l = std::make_shared<spdlog::logger>("kestrin", std::make_shared<spdlog::sinks::stdout_sink_mt>());
        l->set_pattern("%v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    // Always logged at info: the real level is already in the formatted text, and the logger is
    // set to pass every level.
    logger->log(spdlog::level::info, "{}", format_line(record, color_));
}

// Returns true unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool color_from_environment() {
    // A value that is not valid text counts as unset.
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0' || !text::is_valid_utf8(v);
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages(Level level, std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        // An empty target matches records of any target.
        if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
    }
    return out;
}

// Searches as substrings in the message and in every field key and value.
bool CaptureSink::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.message.find(needle) != std::string::npos) return true;
        for (const auto& f : r.fields) {
            if (f.value.find(needle) != std::string::npos || f.key.find(needle) != std::string::npos) return true;
        }
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

namespace {

// What a ScopedCapture installs: the capture keeps each record, then the sink it replaced sees it.
class CaptureAndPass final : public Sink {
public:
    CaptureAndPass(std::shared_ptr<CaptureSink> capture, std::shared_ptr<Sink> next)
        : capture_(std::move(capture)), next_(std::move(next)) {}
    void write(const Record& record) override {
        capture_->write(record);
        if (next_) next_->write(record);
    }

private:
    std::shared_ptr<CaptureSink> capture_;
    std::shared_ptr<Sink> next_;
};

}  // namespace

// The old sink is read and replaced in one locked step, so no other set_sink can slip in between.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_level_(max_level()) {
    {
        std::lock_guard lock(g_sink_mutex);
        previous_ = g_sink;
        g_sink = std::make_shared<CaptureAndPass>(sink_, previous_);
    }
    set_max_level(Level::Trace);
}

// Restores the level first and then the sink saved at construction. Any sink installed after this
// scope began is discarded.
ScopedCapture::~ScopedCapture() {
    set_max_level(previous_level_);
    set_sink(previous_);
}

}  // namespace kestrin::log
