#include "webshell/event_hold.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kestrin/json.hpp"
#include "webshell/app_handle.hpp"

namespace webshell {
namespace {

constexpr std::size_t max_keep = 100000;

std::string_view kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Replace: return "replace";
        case EventKind::Append: return "append";
        case EventKind::Effect: return "effect";
    }
    return "append";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

kestrin::Result<EventRules> EventRules::parse(std::string_view json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return kestrin::make_error("the event rules are not a JSON object");
    EventRules out;
    for (const auto& [name, given] : doc.items()) {
        const auto bad = [&name](const std::string& why) {
            return kestrin::make_error("the rule of event " + name + " " + why);
        };
        if (!is_valid_event_name(name)) return kestrin::make_error("the event rules name an invalid event: " + name);
        if (!given.is_object()) return bad("is not an object");
        const auto kind = given.find("kind");
        if (kind == given.end() || !kind->is_string()) return bad("has no kind");
        EventRule rule;
        if (*kind == "replace") {
            rule = {EventKind::Replace, 1};
        } else if (*kind == "append") {
            rule.kind = EventKind::Append;
        } else if (*kind == "effect") {
            rule = {EventKind::Effect, 16};
        } else {
            return bad("has an unknown kind");
        }
        const auto keep = given.find("keep");
        if (keep != given.end()) {
            if (!keep->is_number_unsigned() || *keep < 1 || *keep > max_keep)
                return bad("has a keep that is not a whole number from 1 to " + std::to_string(max_keep));
            if (rule.kind == EventKind::Replace && *keep != 1) return bad("replaces: its keep can only be 1");
            rule.keep = keep->get<std::size_t>();
        } else if (rule.kind == EventKind::Append) {
            return bad("needs a keep: how many the page shows");
        }
        out.rules_.emplace(name, rule);
    }
    return out;
}

const EventRule& EventRules::rule(std::string_view name) const {
    const auto it = rules_.find(name);
    return it == rules_.end() ? fallback : it->second;
}

std::string EventRules::to_json() const {
    std::string out = "{";
    for (const auto& [name, rule] : rules_) {
        if (out.size() > 1) out += ',';
        out += kestrin::json::quote(name);
        out += ":{\"kind\":";
        out += kestrin::json::quote(kind_name(rule.kind));
        out += ",\"keep\":";
        out += std::to_string(rule.keep);
        out += '}';
    }
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Queue

EventQueue::EventQueue(EventQueue&& other) noexcept
    : rules_(other.rules_), entries_(std::move(other.entries_)), by_name_(std::move(other.by_name_)) {
    other.clear();
}

EventQueue& EventQueue::operator=(EventQueue&& other) noexcept {
    if (this != &other) {
        rules_ = other.rules_;
        entries_ = std::move(other.entries_);
        by_name_ = std::move(other.by_name_);
        other.clear();
    }
    return *this;
}

void EventQueue::add(Entry entry) {
    // Its place: after every event emitted before it (nearly always the end).
    auto pos = entries_.end();
    while (pos != entries_.begin() && std::prev(pos)->seq > entry.seq) --pos;
    const auto it = entries_.insert(pos, std::move(entry));
    auto& mine = by_name_[it->name];
    auto at = mine.end();
    while (at != mine.begin() && (*std::prev(at))->seq > it->seq) --at;
    mine.insert(at, it);
    apply_rule(it->name);
}

void EventQueue::merge(EventQueue& other) {
    for (auto& entry : other.entries_) add(std::move(entry));
    other.clear();
}

std::deque<EventQueue::Entry> EventQueue::take(std::string_view name) {
    std::deque<Entry> out;
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return out;
    for (const auto& e : it->second) {
        out.push_back(std::move(*e));
        entries_.erase(e);
    }
    by_name_.erase(it);
    return out;
}

std::string_view EventQueue::stalest_name() const {
    std::string_view name;
    std::uint64_t newest = UINT64_MAX;
    for (const auto& [n, list] : by_name_) {
        if (list.back()->seq < newest) {
            newest = list.back()->seq;
            name = n;
        }
    }
    return name;
}

std::string EventQueue::to_json() const {
    std::string text;
    for (const auto& e : entries_) {
        text += text.empty() ? "[[" : ",[";
        text += kestrin::json::quote(e.name);
        text += ',';
        text += e.payload;
        text += ']';
    }
    if (!text.empty()) text += ']';
    return text;
}

void EventQueue::clear() {
    entries_.clear();
    by_name_.clear();
}

void EventQueue::apply_rule(const std::string& name) {
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return;
    const EventRule& rule = rules_ ? rules_->rule(name) : EventRules::fallback;
    auto& mine = found->second;
    const std::size_t keep = rule.kind == EventKind::Replace ? 1 : std::max<std::size_t>(rule.keep, 1);
    if (rule.kind == EventKind::Effect && mine.size() > 1) {
        // An effect followed by one with the same payload leaves what that one leaves: the
        // earlier goes. Newest first, so each payload keeps its latest.
        std::set<std::string_view> later;
        for (std::size_t i = mine.size(); i-- > 0;) {
            const auto e = mine[i];
            if (!later.insert(e->payload).second) {
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
                entries_.erase(e);
            }
        }
    }
    while (mine.size() > keep) {
        entries_.erase(mine.front());
        mine.pop_front();
    }
}

// ---------------------------------------------------------------------------------------------
// Hold

EventHold::EventHold(std::shared_ptr<const EventRules> rules, Limits limits)
    : rules_(rules ? std::move(rules) : std::make_shared<EventRules>()), limits_(limits), held_(rules_), out_(rules_) {}

void EventHold::hold(EventQueue::Entry entry) {
    if (held_.names() >= std::max<std::size_t>(limits_.names, 1) && !held_.contains(entry.name)) {
        // A new name past the limit: the name that has been quiet longest goes.
        (void)held_.take(held_.stalest_name());
    }
    held_.add(std::move(entry));
}

void EventHold::new_document() {
    ++document_;
    listened_.clear();
    EventQueue back(rules_);
    if (in_flight_) back.merge(*in_flight_);
    in_flight_.reset();
    back.merge(out_);
    // Each goes through the name limit of what is held.
    while (!back.empty()) {
        const std::string name(back.stalest_name());
        for (auto& e : back.take(name)) hold(std::move(e));
    }
}

void EventHold::listen(std::string_view name) {
    listened_.emplace(name);
    for (auto& e : held_.take(name)) out_.add(std::move(e));
}

void EventHold::unlisten(std::string_view name) {
    if (const auto it = listened_.find(name); it != listened_.end()) listened_.erase(it);
}

void EventHold::add(const std::deque<Event>& batch) {
    for (const auto& [name, payload] : batch) {
        EventQueue::Entry entry{next_seq_++, name, payload};
        if (listens(name)) {
            out_.add(std::move(entry));
        } else {
            hold(std::move(entry));
        }
    }
}

std::string EventHold::start() {
    if (in_flight_ || out_.empty()) return {};
    std::string text = out_.to_json();
    in_flight_.emplace(std::move(out_));
    out_ = EventQueue(rules_);
    return text;
}

void EventHold::finish(std::uint64_t document, bool delivered) {
    if (document != document_ || !in_flight_) return;
    if (!delivered) out_.merge(*in_flight_);
    in_flight_.reset();
}

}  // namespace webshell
