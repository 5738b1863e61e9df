// What one window's document gets of the emitted events. Events of a name the document does not
// listen for are held for it, a bounded number per name, and handed over in the order they were
// emitted with the first delivery after the document listens for that name; a new document (a
// load or a reload) starts with no listeners and gets what is held in the same way. Events of a
// name the document listens for go out with the next delivery, unchanged.
//
// One owner thread; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {

class EventHold {
public:
    struct Limits {
        // The most recent events kept of each name: at least what a page can show of it (a list of
        // the last few hundred trades, the latest of a status).
        std::size_t per_name = 256;
        // Names held at once; past it, the name whose latest event is the oldest is dropped.
        std::size_t names = 64;
    };
    // One emitted event: its name and its JSON payload text.
    using Event = std::pair<std::string, std::string>;

    EventHold() = default;
    explicit EventHold(Limits limits) : limits_(limits) {}

    // A new document: it listens for nothing yet; what is held stays held for it.
    void new_document();
    // The document listens for `name` from now on; its held events go out with the next delivery.
    void listen(std::string_view name);
    void unlisten(std::string_view name);
    bool listens(std::string_view name) const { return listened_.contains(name); }
    // True when events released by listen() wait for the next delivery.
    bool has_released() const { return !released_.empty(); }
    // Events held now (not counting released ones).
    std::size_t held() const { return held_count_; }

    // One delivery of `batch` (emitted events, oldest first): the JSON text [[name, payload], ...]
    // of the released events and then of the batch's events of listened names, in the order they
    // were emitted; the batch's other events are held. Empty when nothing goes to the document.
    std::string deliver(const std::deque<Event>& batch);

private:
    struct Held {
        std::uint64_t seq;
        std::string payload;
    };
    void hold(const std::string& name, const std::string& payload);

    Limits limits_;
    std::set<std::string, std::less<>> listened_;
    std::map<std::string, std::deque<Held>, std::less<>> held_;
    std::size_t held_count_ = 0;
    std::vector<std::pair<Held, std::string>> released_;  // (event, name)
    std::uint64_t next_seq_ = 0;
};

}  // namespace webshell
