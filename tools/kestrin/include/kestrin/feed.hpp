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
// With a hold (QUIC) messages may come out of order: a message on a stream after datagrams sent
// later, a lost packet's retransmission later still, at the start of a connection messages sent
// before the first one seen, and after the relay started its count again (back to 1, or a 0
// and then 1), messages of the count it left. The check keeps counts of numbers, one for each
// run of numbers the relay sent from a start, and for each, which numbers came, as bits over a
// window of `window` numbers between the lowest number of the count that came and the highest.
// - a number that never came becomes overdue `hold` after the first arrival of a number above
//   it in its count; a message that comes before then is never told missing, and none is told
//   earlier;
// - what is missing is told in runs, each between two numbers that came, oldest first, and each
//   number that never comes is told exactly once;
// - with `wait_most` longer than the hold, a relay's streams may run far behind its datagrams:
//   an overdue number is told only once a stream message of its count above it has come and a
//   hold has passed since (a stream message of its own would have come by then, or been
//   retransmitted), or once `wait_most` has passed since it opened, whichever is first. A relay
//   that sends only datagrams has a lost one told `wait_most` after its gap opened;
// - a gap is told when it falls due, whether or not another message comes: arrived() tells what
//   is due at each arrival, and the caller asks next_due() when the next one falls due and calls
//   tell_due() then (a relay client arms a timer for it); report_open() tells what is left at
//   the end.
//
// Which count a number goes to. Datagrams come nearly in the order they were sent (within an
// eighth of the hold; a lost one is never sent again), and stream messages among themselves
// within the hold, however far behind the datagrams they run: that is each lane's disorder. So
// each of the two lanes, datagrams and streams, is at a count: the one its last message went to
// (none at first). A count takes
// - a number fewer than `well_below` above its highest: the lane's count when the number is
//   also fewer than `well_below` ahead of the lane's last one, any other count only when no
//   count's highest lies nearer below the number;
// - a number open in it (between its lowest and highest, not come, not yet told); the lane's own
//   count only one not below where the lane was its disorder ago (a message of its own sent
//   before then would have come); an earlier count, far below its highest, only one the lane's
//   count would not take as the relay starting again (one above its highest or fewer than
//   `well_below` below it);
// - a number below its lowest, sent before its first: the lane's count within the lane's
//   disorder of the lane coming to it (unless the number is far behind the lane's last one and
//   open in a later count), an earlier count within that disorder of its first arrival, a later
//   count while it is young (within `wait_most` of its first arrival); a count `well_below` or
//   more above the number only when no count takes it otherwise. A count that started with a
//   jump takes one up to `well_below` below its lowest, told with the jump, and changes nothing.
// (a) A 0 goes to no count. Until the lane's count goes on above its highest or the lane moves
//     to another count, a number no count takes starts a new count, one just below the highest
//     too.
// (b) A number goes to the first count that takes it: the lane's count, the counts started
//     after it, oldest first, then the ones before it, newest first; for a number `well_below` or
//     more ahead of the lane's last one, the ones before it first (a late message of an earlier
//     count that came after the lane moved on). The lane moves to the count its number went to,
//     unless that is an earlier one.
// (c) A number no count takes, at most `window` above the highest of the lane's count or of a
//     later one, goes on the nearest of those (the numbers between open), where the lane moves.
//     More than `window` above the lane's count (the newest for a lane at none) it is a jump,
//     told at once and only once (its messages cannot all be kept track of), a new count going
//     on from it. Fewer than `well_below` below its highest (a repeat, or a number told missing
//     that came after all) it changes nothing. Any other number starts a new count (the relay
//     started again, or sent one bogus number), where the lane moves.
// A count shorter than `well_below` numbers is not seen to start again without a 0, nor is a
// lane followed right whose messages are few (one in hundreds), sent again late, or out of order
// among themselves by more than a few numbers when a count starts.
//
// For example: the relay's count has come up to 998 by datagram, and its streams up to 990, when
// it starts again from 1. Datagram 1: the datagram lane's count does not take it (it came there)
// and no other count is there, so it starts a second count, where the lane moves. Datagram 3:
// the second count takes it (just above its highest), 2 opening there. Datagram 999 of the
// first count, overtaken: the second count does not take it; the first, an earlier one, does
// (just above its highest), and the lane stays at the second. Stream 994 of the first count:
// the stream lane is at the first count, where 994 is open. Stream 2: the first count does not
// take it (it came there), the second does (open there), and the stream lane moves on to the
// second count. Datagrams 4, 5, ...: the second count's. Nothing is told.
//
// A count left behind keeps its open numbers until their holds end, as the newest count does. At
// most `kept` counts are kept besides the newest; starting one more lets go of the oldest one no
// lane is at with nothing open, else of the oldest one no lane is at, whose open numbers are then
// told at once.
// Memory is fixed whatever the relay sends: a window of bits (128 KiB) for each count kept and
// for one let go (kept for the next new count), and at most `max_marks` marks of when the open
// numbers are due for each count. Marks made within an eighth of the hold are merged, so at most
// 8 * wait_most / hold + 2 are open at once in a count (162 with a client's settings): each is
// told on its own time. A count whose open numbers would leave the window (more than `window`
// numbers within a hold) has its oldest ones told early.
// The time is the caller's.
class SeqGapTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t window = std::uint64_t{1} << 20;
    static constexpr std::uint64_t well_below = 256;
    static constexpr std::size_t max_marks = 256;
    static constexpr std::size_t kept = 3;

    explicit SeqGapTracker(Clock::duration hold = {}, Clock::duration wait_most = {});

    // Notes the number of a message that arrived at `now` (on a stream of its own when
    // `from_stream`), then calls report(const SeqGap&) for each gap that is due.
    template <typename Report>
    void arrived(std::uint64_t seq, Clock::time_point now, Report&& report, bool from_stream = false) {
        if (!holds()) {
            if (const auto gap = check_seq(seq, last_seq_)) report(*gap);
            return;
        }
        Lane& lane = lanes_[from_stream ? 1 : 0];
        if (open_marks_ == 0 && in_line(lane, seq)) {  // the common case: the next number, nothing open
            Count& count = counts_[lane.at];
            set(count, seq);
            count.highest = seq;
            lane.last = seq;
            return;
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
        for (Count& count : counts_) tell_all(count);
        tell(report);
    }

    bool holds() const { return hold_ > Clock::duration::zero(); }
    // Whether arrived() looks at the time for `seq`: only with a hold, and not for the next
    // number in line while nothing is open (nearly every message).
    bool needs_time(std::uint64_t seq, bool from_stream = false) const {
        return holds() && (open_marks_ != 0 || !in_line(lanes_[from_stream ? 1 : 0], seq));
    }
    bool any_open() const { return open_marks_ != 0; }

private:
    // Numbers from..upto, of which `open` have not come, are due at `due`. `made`: when the mark
    // was made (marks made within a short time of each other are merged, the later due time
    // counting, so a hold is never cut short); `latest`: when its newest numbers joined it;
    // `stream_above`: when a stream message of its count above all of them first came since
    // (unset: none).
    struct Mark {
        std::uint64_t from = 0;
        std::uint64_t upto = 0;
        std::uint64_t open = 0;
        Clock::time_point made{};
        Clock::time_point latest{};
        Clock::time_point due{};
        std::optional<Clock::time_point> stream_above;
    };
    // One count: the numbers from `low` to `highest` and which of them came.
    struct Count {
        std::vector<std::uint64_t> bits;  // window / 64 words
        std::uint64_t low = 0;
        std::uint64_t highest = 0;
        Clock::time_point first_at{};
        bool after_jump = false;  // the numbers below `low` were told with the jump
        std::vector<Mark> marks;  // ascending, so oldest first
    };
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Datagrams or stream messages: the count their last message went to (an index into
    // `counts_`, or none), since when, and whether a 0 came since.
    struct Lane {
        std::size_t at = none;
        std::uint64_t last = 0;  // the number of its last message there
        Clock::time_point since{};
        // Its number there, a quarter of a hold apart (0: none), the newest at `newest`.
        struct Sample {
            std::uint64_t seq = 0;
            Clock::time_point at{};
        };
        std::array<Sample, 5> samples{};
        std::size_t newest = 0;
        bool after_zero = false;
    };

    bool in_line(const Lane& lane, std::uint64_t seq) const {
        if (lane.at == none || lane.after_zero) return false;
        const std::uint64_t highest = counts_[lane.at].highest;
        return seq > highest && seq - highest == 1;
    }
    void note(std::uint64_t seq, Clock::time_point now, bool from_stream);
    Count* route(std::uint64_t seq, Clock::time_point now, bool from_stream);
    bool takes(std::size_t at, std::uint64_t seq, Clock::time_point now, const Lane& lane, bool far_down) const;
    static void move_to(Lane& lane, std::size_t at, std::uint64_t seq, Clock::time_point now);
    std::uint64_t lane_behind(const Lane& lane, Clock::time_point now) const;
    // How far out of order a lane's own messages come at most: stream messages within the hold,
    // datagrams within an eighth of it.
    Clock::duration reorder(const Lane& lane) const { return &lane == &lanes_[1] ? hold_ : hold_ / 8; }
    Count* place(Count& count, std::uint64_t seq, Clock::time_point now, bool from_stream);
    Count* start_new(Lane& lane, std::uint64_t seq, Clock::time_point now, bool after_jump);
    void make_room();
    void raise(Count& count, std::uint64_t seq, Clock::time_point now, bool from_stream);
    void grow_down(Count& count, std::uint64_t seq);
    bool fill(Count& count, std::uint64_t seq);
    Clock::time_point ready_at(const Mark& mark) const;
    void tell_ready(Clock::time_point now);
    void tell_oldest(Count& count);
    void tell_all(Count& count);
    void add_mark(Count& count, Mark mark, bool below);
    static const Mark* open_mark(const Count& count, std::uint64_t seq);
    static bool within(const Count& count, std::uint64_t seq) { return seq >= count.low && seq <= count.highest; }
    static void set(Count& count, std::uint64_t seq);
    static bool came(const Count& count, std::uint64_t seq);
    static void clear(Count& count, std::uint64_t first, std::uint64_t n);
    static std::uint64_t count_until(const Count& count, bool state, std::uint64_t first, std::uint64_t n);

    template <typename Report>
    void tell(Report& report) {
        for (const SeqGap& gap : due_) report(gap);
        due_.clear();
    }

    Clock::duration hold_;
    Clock::duration wait_most_;
    std::uint64_t last_seq_ = 0;             // with no hold
    std::vector<Count> counts_;              // oldest first, at most `kept` + 1
    std::array<Lane, 2> lanes_{};            // datagrams, streams
    std::vector<std::uint64_t> spare_bits_;  // the bits of a count let go, for the next new one
    std::size_t open_marks_ = 0;             // of all counts
    std::vector<SeqGap> due_;                // told by the next report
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
