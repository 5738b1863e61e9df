// What one window's document gets of the emitted events, and what waits for it.
//
// Each event name has one rule, which says what of its events a page uses:
//   replace  only the latest counts (a snapshot, a text that stands until the next one);
//   append   every event counts, up to the last `keep` (a list that keeps that many rows);
//   effect   every event takes place, in order (a change that clears or resets something);
//            an earlier event with the same payload is superseded by the later one, and at
//            most `keep` are kept.
// Everything that waits for a document (events of names it does not listen for yet, events on
// their way while it has not finished the last hand-over, events of a hand-over that a reload
// overtook) is kept to that: whatever the page does, what waits is bounded, and the page, once it
// takes them, shows what it would have shown had it taken every event.
//
// One owner thread; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrin/result.hpp"

namespace webshell {

enum class EventKind { Replace, Append, Effect };

struct EventRule {
    EventKind kind = EventKind::Append;
    std::size_t keep = 256;  // append and effect: how many are kept at most
    bool operator==(const EventRule&) const = default;
};

// The rules of the event names an application sends; a name without one is an append of 256.
class EventRules {
public:
    static constexpr EventRule fallback{EventKind::Append, 256};

    EventRules() = default;
    // From the JSON text {"name": {"kind": "replace" | "append" | "effect", "keep": N}, ...};
    // "keep" is for append and effect (required for append), a whole number from 1 to 100000.
    static kestrin::Result<EventRules> parse(std::string_view json);

    const EventRule& rule(std::string_view name) const;
    // The same table as compact JSON, every rule with its "kind" and "keep".
    std::string to_json() const;

private:
    std::map<std::string, EventRule, std::less<>> rules_;
};

// Events in the order they were emitted, each name's kept to its rule.
class EventQueue {
public:
    struct Entry {
        std::uint64_t seq;
        std::string name;
        std::string payload;
    };

    explicit EventQueue(std::shared_ptr<const EventRules> rules) : rules_(std::move(rules)) {}
    // Move-only: the index holds iterators into the list, which a copy would share with the
    // original. A move takes the list's nodes, and the iterators with them, and leaves the source
    // empty and still usable, with its rules.
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    EventQueue(EventQueue&& other) noexcept;
    EventQueue& operator=(EventQueue&& other) noexcept;
    ~EventQueue() = default;

    // Puts the event in its place by `seq` (usually the end), then applies its name's rule.
    void add(Entry entry);
    // Moves every event of `other` in (in their places), leaving it empty.
    void merge(EventQueue& other);
    // Takes out every event of `name`, in order.
    std::deque<Entry> take(std::string_view name);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t names() const { return by_name_.size(); }
    bool contains(std::string_view name) const { return by_name_.find(name) != by_name_.end(); }
    // The newest seq of the name that has been longest without a new event.
    std::string_view stalest_name() const;
    // The JSON text [[name, payload], ...], oldest first; "" when empty.
    std::string to_json() const;
    void clear();

private:
    using List = std::list<Entry>;
    void apply_rule(const std::string& name);

    std::shared_ptr<const EventRules> rules_;
    List entries_;
    std::map<std::string, std::deque<List::iterator>, std::less<>> by_name_;  // each name's, oldest first
};

class EventHold {
public:
    struct Limits {
        // Names held at once for a document that does not listen for them; past it, the name
        // whose latest event is the oldest is dropped.
        std::size_t names = 64;
    };
    // One emitted event: its name and its JSON payload text.
    using Event = std::pair<std::string, std::string>;

    EventHold() : EventHold(nullptr, Limits{}) {}
    explicit EventHold(std::shared_ptr<const EventRules> rules) : EventHold(std::move(rules), Limits{}) {}
    EventHold(std::shared_ptr<const EventRules> rules, Limits limits);
    // Move-only, as its queues are.
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;
    EventHold(EventHold&&) = default;
    EventHold& operator=(EventHold&&) = default;
    ~EventHold() = default;

    // A new document: it listens for nothing yet. What was on its way to the old one (waiting,
    // or in a hand-over not yet finished) is held for it with what was already held; a hand-over
    // to the old document that finishes later no longer counts.
    void new_document();
    // The document listens for `name` from now on; its held events go with the next hand-over.
    void listen(std::string_view name);
    void unlisten(std::string_view name);
    bool listens(std::string_view name) const { return listened_.contains(name); }

    // Events emitted, oldest first: those of listened names wait for the next hand-over, the
    // others are held.
    void add(const std::deque<Event>& batch);

    // A hand-over to the document. start() takes what waits, as the JSON text [[name, payload],
    // ...] in the order emitted, and marks it on its way; "" when nothing waits or a hand-over
    // is already on its way (one at a time). finish() ends the hand-over of that document
    // (`document` as document() said when it started): delivered, or failed, when what it
    // carried is put back to go again. A finish of an older document is ignored.
    std::string start();
    void finish(std::uint64_t document, bool delivered);
    bool delivering() const { return in_flight_.has_value(); }
    // True when something waits for the next hand-over.
    bool ready() const { return !out_.empty(); }
    std::uint64_t document() const { return document_; }

    // Events held for names not listened for; events waiting to go; events on their way.
    std::size_t held() const { return held_.size(); }
    std::size_t waiting() const { return out_.size(); }
    std::size_t in_flight() const { return in_flight_ ? in_flight_->size() : 0; }

private:
    void hold(EventQueue::Entry entry);

    std::shared_ptr<const EventRules> rules_;
    Limits limits_;
    std::set<std::string, std::less<>> listened_;
    EventQueue held_;
    EventQueue out_;
    std::optional<EventQueue> in_flight_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t document_ = 0;
};

}  // namespace webshell
