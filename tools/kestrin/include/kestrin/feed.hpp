// The channels of one session that carry the feed events (feed_events.hpp) to the application,
// and what both relay clients share: the path of a relay message onto them and the pause
// between connections.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrin/feed_events.hpp"
#include "kestrin/log.hpp"
#include "kestrin/relay.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::feed {

// Channel capacities of one session.
namespace capacity {
inline constexpr std::size_t depth = 1000;
inline constexpr std::size_t trades = 1000;
inline constexpr std::size_t volume = 200;
inline constexpr std::size_t company = 4;
inline constexpr std::size_t status = 16;
inline constexpr std::size_t luld = 50;
inline constexpr std::size_t tunnel_status = 1;  // nothing feeds them in a tunnel session
inline constexpr std::size_t tunnel_luld = 1;
}  // namespace capacity

// The six sending ends, in channel order. An absent company value means "no company
// information"; its receiver ends on it as on a closed channel.
struct FeedSenders {
    rt::Sender<DepthEvent> depth;
    rt::Sender<TradeEvent> trades;
    rt::Sender<RtVolumeEvent> volume;
    rt::Sender<std::optional<CompanyInfo>> company;
    rt::Sender<std::string> status;
    rt::Sender<LuldBands> luld;
};

struct FeedReceivers {
    rt::Receiver<DepthEvent> depth;
    rt::Receiver<TradeEvent> trades;
    rt::Receiver<RtVolumeEvent> volume;
    rt::Receiver<std::optional<CompanyInfo>> company;
    rt::Receiver<std::string> status;
    rt::Receiver<LuldBands> luld;
};

// The six bounded channels of one relay session (WebSocket or QUIC), created together.
struct FeedChannels {
    FeedSenders senders;
    FeedReceivers receivers;

    static FeedChannels create(rt::Executor ex);
};

// A gap in the relay's sequence numbers: `missed` messages between `last` and `got`.
struct SeqGap {
    std::uint64_t missed = 0;
    std::uint64_t last = 0;
    std::uint64_t got = 0;

    bool operator==(const SeqGap&) const = default;
};

// Stores `seq` in `last_seq`, in every case, and returns the gap when `seq` skips ahead of
// `last_seq` + 1 (never when `last_seq` was 0). Logs nothing: each relay client words its own
// warning. Unsigned arithmetic; never overflows at 2^64 - 1.
std::optional<SeqGap> check_seq(std::uint64_t seq, std::uint64_t& last_seq);

// The sequence check of one relay connection, as its gaps are reported.
//
// With no hold it is check_seq itself: every number becomes the last one, a number below it
// included (a WebSocket relay's messages come on one ordered stream, so nothing comes late).
//
// With a hold (QUIC) messages come out of order: datagrams by up to tens of milliseconds (a lost
// one is never sent again), stream messages seconds behind the datagrams (in order among
// themselves but for a lost packet sent again), at the start of a connection messages sent
// before the first one seen, and after the relay started its count again (back to 1, or a 0 and
// then 1) messages of the count it left. So the check never asks which count a message is of. It
// keeps a tally: for each number, how many times it came and how many ranges cover it, a range
// being one run of numbers the relay sent from a start, as seen (its lowest to its highest). Where
// a number came fewer times than the ranges that cover it, places are open: its k-th arrival is
// missing while it came fewer than k times and k ranges or more cover it (a place of level k).
// An arrival fills the lowest open place of its number, whichever count it is of.
//
// When a place is told:
// - it opens when a range grows over its number (for numbers a message went above before the
//   range grew, when that message came; for a range grown downward, at the range's first
//   arrival); it is due `hold` after that, and a message that comes before then is never told
//   missing;
// - the relay's streams may run far behind its datagrams (`wait_most` longer than the hold): a
//   place of level 1 is told once a hold has passed since a stream message above it came as the
//   first arrival of its number, among numbers every range that covers it covers too (a stream
//   message of its own, sent before that one, would have come by then or been sent again), or
//   once `wait_most` has passed since it opened, whichever is first. Any other place, and every
//   place of a relay that sends only datagrams, is told `wait_most` after it opened;
// - what is due is told in runs of neighbouring numbers, lowest first; a place is told once, and
//   counts as come from then on;
// - a gap is told when it falls due, whether or not another message comes: arrived() tells what
//   is due at each arrival, the caller asks next_due() when the next one falls due and calls
//   tell_due() then (a relay client arms a timer for it); report_open() tells what is left at
//   the end.
//
// Which range grows. A range is growing while it grew within the hold and no range started
// since; young, for a datagram, within the hold of its first arrival (datagrams come out of order
// by less), for a stream message, within the wait and while no stream message of its own came a
// hold ago (a count's streams come in order). An arrival that fills a place moves no range, but
// for the newest range: it grows to a datagram fewer than `well_below` above it (its next number,
// the place filled being another count's), and to a stream message only when it grew last, its
// very next number, not twice in a row (a stream there may as well be a late one of the count
// before); it grows down to one just below it while young. Any other arrival (it came as often
// as the ranges that cover it, or more) goes to the first of:
// (1) a range fewer than `well_below` below it: for a datagram the growing ones first, the newest
//     of them (the count the relay is on), then the nearest; the range grows to it;
// (2) a young range whose lowest is fewer than `well_below` above it: the range grows down to it
//     (a message sent before its first); of two, for a stream message the older (the streams of
//     the count before come first), for a datagram the nearer;
// (3) a range that covers it, its highest fewer than `well_below` above it: a repeat, or a told
//     number that came after all; nothing changes;
// (4) the nearest range below it, at most `window` below: the range grows to it;
// (5) a young range above it, at most `window` above: the range grows down to it;
// (6) none: it starts a new range (the relay started again).
// A 0 moves no range; until the next range starts (within `wait_most`), (3) is passed over, so
// that a count shorter than `well_below` that starts again after a 0 is seen. One that starts
// again without a 0 is not: its numbers are read as repeats until they pass its highest.
//
// For example, a relay sends every other number on a stream that runs 100 ms behind, and starts
// again from 1 (no 0) when its datagrams have come up to 998 and its streams up to 890. Datagram
// 2 came once and one range covers it: no range is below it, none young above, and 998 is far
// above it, so it starts a second range (6). Datagram 4: the second range grows to it (1), 3
// being covered twice and come once: a place of level 2 opens. Stream 891 of the first count:
// covered once, never come, it fills the place the first range's datagrams left. Datagram 999 of
// the first count, overtaken: the first range grows to it (1). Stream 1 of the second count: it
// came once and one range covers it; the second range is young and just above it, and grows down
// to it (2). Stream 3: it fills the place of level 2. Nothing is told. Had datagram 4 of the
// second count been lost, its place (level 2) would be told `wait_most` after it opened.
//
// Where the arrivals cannot tell a loss from a range's edge, nothing is told, but for the last
// shape below:
// - a count shorter than `well_below` that starts again without a 0 (above);
// - a message of a count that comes after a later count grew over its number and lost it: it
//   fills that count's place (a short count whose last streams come after the next count passed
//   them, say): that loss goes untold;
// - a late stream message of a count that comes just above a newer count's highest is taken for
//   that count's next number: when the relay starts again (or goes quiet for the wait) before
//   that count reaches it, the numbers between are told missing;
// - a relay whose datagrams are few (streams carry nearly every message), and several restarts at
//   burst rates within the streams' lag: a number is at times read as another count's.
//
// Memory is fixed whatever the relay sends: numbers more than `window` apart are kept in regions
// of their own, at most `regions`, each a byte a number over a window of `window` numbers (256
// KiB: how many times each came, how many ranges cover it, each up to 15), at most `max_ranges`
// ranges and `max_marks` marks of when its places are due (72 bytes each, their vectors' room
// at most about four times that; places of one level opened within an eighth of the hold of each
// other, at most `join_apart` numbers apart, share a mark): under 2 MiB at most, a region's 256
// KiB and a few marks as a rule. A number more than `window` above the region that grew last
// is a jump, told at once and only once, a new region going on from it; one more region lets go
// of the one least lately used, its open places told at once. Places that would leave the window
// (more than `window` numbers within a wait) are told early, and so is the oldest mark of a
// region with no room for another. What is told at once is held until it is reported, 40 bytes a
// number at most (a flood of places told together, half a window's say, holds a few MiB for that
// moment), and that room is given back.
// The time is the caller's.
class SeqGapTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t window = std::uint64_t{1} << 18;
    static constexpr std::uint64_t well_below = 256;
    static constexpr std::size_t max_marks = 1024;
    static constexpr std::size_t max_ranges = 8;
    static constexpr std::size_t regions = 3;

    explicit SeqGapTracker(Clock::duration hold = {}, Clock::duration wait_most = {});

    // Notes the number of a message that arrived at `now` (on a stream of its own when
    // `from_stream`), then calls report(const SeqGap&) for each gap that is due.
    template <typename Report>
    void arrived(std::uint64_t seq, Clock::time_point now, Report&& report, bool from_stream = false) {
        if (!holds()) {
            if (const auto gap = check_seq(seq, last_seq_)) report(*gap);
            return;
        }
        if (in_line(seq)) {  // nearly every message
            if (open_marks_ == 0) {
                if (grow_in_line(seq)) return;
            } else if (!from_stream && grow_in_line_held(seq, now)) {
                if (now >= first_ready_) tell_ready(now);
                tell(report);
                return;
            }
        }
        note(seq, now, from_stream);
        tell(report);
    }

    // When the next held gap falls due (tell_due() then tells it); nullopt while none is open.
    std::optional<Clock::time_point> next_due() const;

    // Calls report(const SeqGap&) for each gap due at `now`, with no message arriving.
    template <typename Report>
    void tell_due(Clock::time_point now, Report&& report) {
        if (open_marks_ == 0) return;
        tell_ready(now);
        tell(report);
    }

    // Calls report(const SeqGap&) for every gap still open, oldest first, and forgets them.
    template <typename Report>
    void report_open(Report&& report) {
        for (Region& region : regions_) tell_all(region);
        tell(report);
    }

    bool holds() const { return hold_ > Clock::duration::zero(); }
    // Whether arrived() looks at the time for `seq`: only with a hold, and not for the next
    // number in line while nothing is open (nearly every message).
    bool needs_time(std::uint64_t seq, bool = false) const { return holds() && (open_marks_ != 0 || !in_line(seq)); }
    bool any_open() const { return open_marks_ != 0; }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Marks of places opened together join when their numbers are at most this far apart.
    static constexpr std::uint64_t join_apart = 1024;
    // Gaps told together past this many give their room back once reported.
    static constexpr std::size_t told_together = 4096;
    // Places of one level, all among the numbers from..upto, `open` of them, due at `due`.
    // `made`: when the mark was made (places opened within a short time share it, the later due
    // time counting, so a hold is never cut short); `latest`: when its newest places opened;
    // `stream_above`: when a stream message above them first came as the first arrival of its
    // number (unset: none). The marks of one level never share a number.
    struct Mark {
        std::uint64_t from = 0;
        std::uint64_t upto = 0;
        std::uint64_t open = 0;
        unsigned level = 1;
        Clock::time_point made{};
        Clock::time_point latest{};
        Clock::time_point due{};
        std::optional<Clock::time_point> stream_above;
    };
    // When places opened: made, their newest opened, due.
    struct Opened {
        Clock::time_point made{};
        Clock::time_point latest{};
        Clock::time_point due{};
    };
    Opened opened(Clock::time_point at) const { return Opened{at, at, at + hold_}; }
    // One run of numbers the relay sent from a start, as seen: `low` to `highest`.
    struct Range {
        std::uint64_t low = 0;
        std::uint64_t highest = 0;
        Clock::time_point first_at{};
        Clock::time_point grew_at{};  // when it last grew (while `grew` is set: since then)
        std::optional<Clock::time_point> first_stream;  // when a stream message of it first came
        // The first arrival above it since it last grew, that did not grow it (unset: none).
        std::optional<Clock::time_point> behind_at;
        std::uint64_t behind_seq = 0;
        bool grew = false;            // grew in line with no time read
        bool after_jump = false;      // the numbers below `low` were told with the jump
        bool grew_by_stream = false;  // last to a stream message that filled a place
    };
    // Numbers within `window` of each other: the tally of the last `window` numbers up to `top`,
    // a byte each (how many times it came in the low four bits, how many ranges cover it in the
    // high four), and the ranges and marks among them.
    struct Region {
        std::vector<std::uint8_t> tally;
        std::uint64_t top = 0;
        std::vector<Range> ranges;
        std::array<std::vector<Mark>, 16> marks;  // of each level, in the order of their numbers
        std::size_t mark_count = 0;
        std::uint64_t first_mark_from = UINT64_MAX;  // no mark starts lower (it may start higher)
        Clock::time_point used{};
    };

    bool in_line(std::uint64_t seq) const {
        if (at_region_ == none) return false;
        const std::uint64_t highest = regions_[at_region_].ranges[at_range_].highest;
        return seq > highest && seq - highest == 1;
    }
    bool grow_in_line(std::uint64_t seq);
    bool grow_in_line_held(std::uint64_t seq, Clock::time_point now);
    void note(std::uint64_t seq, Clock::time_point now, bool from_stream);
    std::size_t region_for(std::uint64_t seq) const;
    std::size_t new_region(std::uint64_t seq, Clock::time_point now, bool after_jump);
    void place(std::size_t at, std::uint64_t seq, Clock::time_point now, bool from_stream);
    void start_range(std::size_t at, std::uint64_t seq, Clock::time_point now, bool after_jump);
    void grow(Region& region, std::size_t range, std::uint64_t seq, Clock::time_point now,
              std::optional<Opened> counted);
    void grow_down(Region& region, std::size_t range, std::uint64_t seq, std::optional<Opened> counted);
    void raise_top(Region& region, std::uint64_t seq);
    void cover(Region& region, std::uint64_t first, std::uint64_t last, Opened when, bool arrival);
    std::optional<Opened> fill(Region& region, std::uint64_t seq, unsigned level);
    void release_below(Region& region, std::uint64_t seq, Clock::time_point now);
    void add_places(Region& region, Mark mark);
    Clock::time_point ready_at(const Mark& mark) const;
    void tell_ready(Clock::time_point now);
    void tell_mark(Region& region, unsigned level, std::size_t mark);
    void tell_oldest(Region& region);
    static std::size_t mark_at(const std::vector<Mark>& marks, std::uint64_t seq);
    void tell_all(Region& region);
    void drop_mark(Region& region, unsigned level, std::size_t mark);
    void normalise(Region& region);
    static bool holds_number(const Region& region, std::uint64_t seq) {
        return seq <= region.top && region.top - seq < window;
    }
    static std::uint8_t& slot(Region& region, std::uint64_t seq) { return region.tally[seq & (window - 1)]; }
    static std::uint8_t slot(const Region& region, std::uint64_t seq) { return region.tally[seq & (window - 1)]; }

    void flush_told();
    template <typename Report>
    void tell(Report& report) {
        if (!telling_.empty()) flush_told();
        for (const SeqGap& gap : due_) report(gap);
        due_.clear();
        if (due_.capacity() > told_together) {  // the room of a flood of gaps goes back
            due_.shrink_to_fit();
            telling_.shrink_to_fit();
        }
    }

    Clock::duration hold_;
    Clock::duration wait_most_;
    std::uint64_t last_seq_ = 0;  // with no hold
    std::vector<Region> regions_;
    std::size_t at_region_ = none;  // the range that grew last
    std::size_t at_range_ = none;
    std::optional<Clock::time_point> zero_at_;  // a 0 came then, and no range started since
    std::vector<std::uint8_t> spare_tally_;     // of a region let go, for the next new one
    std::size_t open_marks_ = 0;                // of all regions
    Clock::time_point first_ready_ = Clock::time_point::max();  // no mark is ready before
    std::vector<std::pair<std::uint64_t, unsigned>> telling_;  // numbers told, how often, not yet in runs
    std::vector<SeqGap> due_;                                  // told by the next report
};

// Sends the records of one message on the session's channels, waiting while a channel is full.
// True when a depth, trade or RT Volume send found its receiver gone (the caller ends its read
// loop); false otherwise, including a failed send of company information, a status text, a
// band or a snapshot row.
rt::awaitable<bool> dispatch_message(relay::L2Message message, FeedSenders& senders);

// The same without waiting, for the single-record kinds (depth, trade, RT Volume): the result
// of dispatch_message when the record can go at once; nullopt when it would have to wait for
// room, or for the other kinds, and then `message` is as it was (hand it to dispatch_message).
std::optional<bool> try_dispatch_message(relay::L2Message& message, FeedSenders& senders);

class LinkNotice;

// The path every relay message of one connection takes in both relay clients: decode_envelope,
// then the sequence check (check_seq, through a SeqGapTracker), then dispatch_message. A
// message that does not decode is dropped after its line; every decoded message is
// dispatched, whatever the check found, a late or repeated one included. The client words both
// lines: `decode_failed(error)` is called only when DEBUG lines are on, `gap_found(SeqGap)`
// for every gap as the tracker hands it out, before the message's records are sent. With a
// zero `gap_hold` the check is check_seq's and a gap is told with the message that shows it;
// with a hold, a gap that a late message fills within it is never told, a gap may wait up to
// `gap_wait_most` for the relay's streams to catch up (SeqGapTracker), tell_due_gaps tells
// what falls due while no message comes (at next_gap_due()), and report_open_gaps what is left
// at the end.
// Create one per connection: the first message after a subscription never counts as a gap.
class RelayPath {
public:
    enum class Step { Done, ReceiverGone, Wait };

    // `notice`, when given, hears every status text of the relay that the path passes on.
    explicit RelayPath(FeedSenders& senders, LinkNotice* notice = nullptr,
                       std::chrono::steady_clock::duration gap_hold = {},
                       std::chrono::steady_clock::duration gap_wait_most = {})
        : senders_(senders), notice_(notice), gaps_(gap_hold, gap_wait_most) {}

    // Decodes, checks and sends the records that can go at once, without a coroutine (the
    // common case). ReceiverGone: a depth, trade or RT Volume receiver is gone (the caller ends
    // its read loop). Wait: records are left that need room in a channel; finish() sends them.
    // `from_stream`: the message came on a stream of its own (QUIC), not as a datagram.
    template <typename DecodeFailed, typename GapFound>
    Step start(std::span<const std::byte> bytes, DecodeFailed&& decode_failed, GapFound&& gap_found,
               bool from_stream = false) {
        auto decoded = relay::decode_envelope(bytes);
        if (!decoded) {
            if (log::enabled(log::Level::Debug)) decode_failed(decoded.error());
            return Step::Done;
        }
        // The clock is read only when a gap is held or may open.
        const auto now = gaps_.needs_time(decoded->seq, from_stream) ? SeqGapTracker::Clock::now()
                                                                     : SeqGapTracker::Clock::time_point{};
        gaps_.arrived(decoded->seq, now, gap_found, from_stream);
        return send_now(decoded->message);
    }

    // When the first gap held falls due; nullopt while none is held (always with no hold).
    std::optional<SeqGapTracker::Clock::time_point> next_gap_due() const { return gaps_.next_due(); }

    // Tells the gaps held that are due now (the caller's wait for next_gap_due() has ended).
    template <typename GapFound>
    void tell_due_gaps(GapFound&& gap_found) {
        gaps_.tell_due(SeqGapTracker::Clock::now(), gap_found);
    }

    // Tells every gap still held (at the end of the connection).
    template <typename GapFound>
    void report_open_gaps(GapFound&& gap_found) {
        gaps_.report_open(gap_found);
    }

    // Sends what start() left, waiting while a channel is full: dispatch_message's result.
    rt::awaitable<bool> finish();

private:
    Step send_now(relay::L2Message& message);

    FeedSenders& senders_;
    LinkNotice* notice_;
    SeqGapTracker gaps_;
    std::optional<relay::L2Message> waiting_;
};

// What a relay client says of its own connection, on the session's status channel beside the
// relay's own texts, so that the window does not show a lost relay as a live feed: a notice once
// the connection is down and being made again, and, once it is live again, the relay's last text
// ("" when it has sent none, which empties the bar). A session whose connection never went
// down sends nothing of its own. One per session, across its connections.
class LinkNotice {
public:
    static constexpr std::string_view lost = "Relay connection lost, reconnecting\u2026";
    static constexpr std::string_view unreachable = "Relay not reachable, retrying\u2026";

    // Whether a status text is one of the two notices above rather than a text of the relay.
    static constexpr bool is_notice(std::string_view text) { return text == lost || text == unreachable; }

    explicit LinkNotice(rt::Sender<std::string>& status) : status_(status) {}

    // A status text of the relay, as passed on to the window.
    void relay_said(const std::string& text) { relay_text_ = text; }
    // The connection is up and subscribed.
    rt::awaitable<void> live();
    // The connection ended, or could not be made, and the client is about to try again.
    rt::awaitable<void> down();

private:
    rt::awaitable<void> send(std::string text);

    rt::Sender<std::string>& status_;
    std::string relay_text_;
    bool was_live_ = false;
    bool shown_ = false;  // a notice of ours stands in the bar
};

// The pause between two connections of a relay client, raced against the stop: true when the
// stop signal's wait completed first (any change of the signal, or its sender gone), false
// when the pause ran out.
rt::awaitable<bool> reconnect_pause(rt::ShutdownReceiver& shutdown, std::chrono::steady_clock::duration pause);

}  // namespace kestrin::feed
