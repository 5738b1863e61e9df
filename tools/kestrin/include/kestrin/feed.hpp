// The channels of one session that carry the feed events (feed_events.hpp) to the application,
// and what both relay clients share: the path of a relay message onto them and the pause
// between connections.
#pragma once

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

// The gaps of one connection's sequence numbers, as they are reported: only numbers that did
// not come. A number above the highest one seen goes through check_seq, and the gap it finds
// is held open for `hold`; a number at or below the highest is a late (or repeated) message:
// it never moves the highest back and fills its place in a gap still open (what is left of a
// gap is reported in its parts, each between two numbers that came). A gap still open after
// its hold is due; what is due is handed out as messages arrive, oldest first, and whatever is
// open when the connection ends goes out then (report_open). At most `limit` gaps are open at
// once: beyond it the oldest is due at once, so a flood of gaps costs bounded memory and is
// still reported. A zero hold reports each gap with the message that shows it. Number 0 is a
// fresh start, as for check_seq: the next number is no gap, and the gaps open before it are
// due at once. The time is the caller's, passed in.
class SeqGapTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t default_limit = 64;

    explicit SeqGapTracker(Clock::duration hold = {}, std::size_t limit = default_limit);

    // Notes the number of a message that arrived at `now`, then calls report(const SeqGap&)
    // for each gap that is due.
    template <typename Report>
    void arrived(std::uint64_t seq, Clock::time_point now, Report&& report) {
        if (seq > highest_ && open_.empty()) {  // the common case: in order, nothing open
            if (const auto gap = check_seq(seq, highest_)) open(*gap, now);
        } else {
            note(seq, now);
        }
        while (const auto gap = take_due(now)) report(*gap);
    }

    // Calls report(const SeqGap&) for every gap still open, oldest first, and forgets them.
    template <typename Report>
    void report_open(Report&& report) {
        while (const auto gap = take_due(Clock::time_point::max())) report(*gap);
    }

    bool holds() const { return hold_ > Clock::duration::zero(); }
    // Whether arrived() would look at the time for `seq`: not for the next number in line with
    // no gap open (nearly every message), nor without a hold.
    bool needs_time(std::uint64_t seq) const { return holds() && !(open_.empty() && seq == highest_ + 1); }
    std::size_t open_gaps() const { return open_.size(); }

private:
    // Numbers first..last did not come (yet); `due` is when they are reported.
    struct Open {
        std::uint64_t first;
        std::uint64_t last;
        Clock::time_point due;
    };

    void note(std::uint64_t seq, Clock::time_point now);
    void open(const SeqGap& gap, Clock::time_point now);
    std::optional<SeqGap> take_due(Clock::time_point now);

    Clock::duration hold_;
    std::size_t limit_;
    std::uint64_t highest_ = 0;  // 0: nothing seen since the start (or a fresh start)
    std::vector<Open> open_;     // by number, which is also the order they were opened in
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
// zero `gap_hold` a gap is told with the message that shows it; with a hold, a gap that a late
// message fills within it is never told, and report_open_gaps tells what is left at the end.
// Create one per connection: the first message after a subscription never counts as a gap.
class RelayPath {
public:
    enum class Step { Done, ReceiverGone, Wait };

    // `notice`, when given, hears every status text of the relay that the path passes on.
    explicit RelayPath(FeedSenders& senders, LinkNotice* notice = nullptr,
                       std::chrono::steady_clock::duration gap_hold = {})
        : senders_(senders), notice_(notice), gaps_(gap_hold) {}

    // Decodes, checks and sends the records that can go at once, without a coroutine (the
    // common case). ReceiverGone: a depth, trade or RT Volume receiver is gone (the caller ends
    // its read loop). Wait: records are left that need room in a channel; finish() sends them.
    template <typename DecodeFailed, typename GapFound>
    Step start(std::span<const std::byte> bytes, DecodeFailed&& decode_failed, GapFound&& gap_found) {
        auto decoded = relay::decode_envelope(bytes);
        if (!decoded) {
            if (log::enabled(log::Level::Debug)) decode_failed(decoded.error());
            return Step::Done;
        }
        // The clock is read only when a gap is held or may open.
        const auto now =
            gaps_.needs_time(decoded->seq) ? SeqGapTracker::Clock::now() : SeqGapTracker::Clock::time_point{};
        gaps_.arrived(decoded->seq, now, gap_found);
        return send_now(decoded->message);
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
