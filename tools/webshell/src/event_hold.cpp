#include "webshell/event_hold.hpp"

#include <algorithm>

#include "kestrin/json.hpp"

namespace webshell {
namespace {

void append(std::string& text, std::string_view name, std::string_view payload) {
    text += text.empty() ? "[[" : ",[";
    text += kestrin::json::quote(name);
    text += ',';
    text += payload;
    text += ']';
}

}  // namespace

void EventHold::new_document() { listened_.clear(); }

void EventHold::listen(std::string_view name) {
    listened_.emplace(name);
    const auto it = held_.find(name);
    if (it == held_.end()) return;
    for (auto& h : it->second) released_.emplace_back(std::move(h), it->first);
    held_count_ -= it->second.size();
    held_.erase(it);
}

void EventHold::unlisten(std::string_view name) {
    if (const auto it = listened_.find(name); it != listened_.end()) listened_.erase(it);
}

void EventHold::hold(const std::string& name, const std::string& payload) {
    auto it = held_.find(name);
    if (it == held_.end()) {
        if (held_.size() >= limits_.names) {
            // The name whose latest event is the oldest goes.
            auto oldest = held_.begin();
            for (auto i = held_.begin(); i != held_.end(); ++i) {
                if (i->second.back().seq < oldest->second.back().seq) oldest = i;
            }
            held_count_ -= oldest->second.size();
            held_.erase(oldest);
        }
        it = held_.emplace(name, std::deque<Held>{}).first;
    }
    auto& list = it->second;
    list.push_back({next_seq_++, payload});
    ++held_count_;
    while (list.size() > std::max<std::size_t>(limits_.per_name, 1)) {
        list.pop_front();
        --held_count_;
    }
}

std::string EventHold::deliver(const std::deque<Event>& batch) {
    std::string text;
    if (!released_.empty()) {
        std::sort(released_.begin(), released_.end(),
                  [](const auto& a, const auto& b) { return a.first.seq < b.first.seq; });
        for (const auto& [held, name] : released_) append(text, name, held.payload);
        released_.clear();
        released_.shrink_to_fit();
    }
    for (const auto& [name, payload] : batch) {
        if (listens(name)) {
            append(text, name, payload);
        } else {
            hold(name, payload);
        }
    }
    if (!text.empty()) text += ']';
    return text;
}

}  // namespace webshell
