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

// The sequence check of one relay connection, as its gaps are reported.
//
// With no hold it is check_seq itself: every number becomes the last one, a number below it
// included (a WebSocket relay's messages come on one ordered stream, so nothing comes late).
//
// With a hold (QUIC: a message on a stream may come after datagrams sent later) a gap is told
// only once it has stayed open for `hold`:
// - the numbers that came are kept as bits over the last `window` numbers up to the highest,
//   so any number of gaps may be open at once at a fixed cost, whatever the relay sends:
//   window / 8 bytes (32 KiB), and at most `max_marks` marks (24 bytes each) of when the open
//   numbers are due;
// - a number in an open gap fills its place; what is still missing once the hold is over is
//   told in runs, each between two numbers that came, oldest first;
// - a number below the highest that fills no open gap is passed on and changes nothing when it
//   is late or repeated: less than `well_below` under the highest, or under the first number
//   of the count (sent before it), or a number told missing that comes after all;
// - any other number below the highest (a repeat `well_below` or more under it, a number that
//   far under the first, one below the window) means that the count went back, or that one
//   bogus number came before the real ones: the count starts afresh from it as check_seq
//   would, what was still open being told at once, so that the next gaps are told;
// - 0 starts afresh too, and the next number is no gap;
// - a jump past the window is told at once: its messages cannot all be kept track of.
// The open numbers stay within the window of the highest: a relay that sends more than
// `window` numbers within one hold has the oldest ones told early. The time is the caller's.
class SeqGapTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t window = std::uint64_t{1} << 18;  // 32 KiB of bits
    static constexpr std::uint64_t well_below = 256;
    static constexpr std::size_t max_marks = 16;

    explicit SeqGapTracker(Clock::duration hold = {});

    // Notes the number of a message that arrived at `now`, then calls report(const SeqGap&)
    // for each gap that is due.
    template <typename Report>
    void arrived(std::uint64_t seq, Clock::time_point now, Report&& report) {
        if (!holds()) {
            if (const auto gap = check_seq(seq, highest_)) report(*gap);
            return;
        }
        if (marks_.empty() && in_line(seq)) {  // the common case: the next number, nothing open
            set(seq);
            highest_ = seq;
            return;
        }
        note(seq, now);
        tell(report);
    }

    // Calls report(const SeqGap&) for every gap still open, oldest first, and forgets them.
    template <typename Report>
    void report_open(Report&& report) {
        while (!marks_.empty()) tell_oldest();
        tell(report);
    }

    bool holds() const { return hold_ > Clock::duration::zero(); }
    // Whether arrived() looks at the time for `seq`: only with a hold, while a gap is open or
    // when `seq` opens one (not for the next number in line, nearly every message).
    bool needs_time(std::uint64_t seq) const {
        return holds() && (!marks_.empty() || (highest_ != 0 && seq > highest_ && seq - highest_ > 1));
    }
    bool any_open() const { return !marks_.empty(); }

private:
    // The open numbers up to `upto` (above the previous mark's) are due at `due`; `opened` is
    // when the mark was made. Marks made within a short time of each other are merged, the
    // later due time counting, so a hold is never cut short.
    struct Mark {
        std::uint64_t upto;
        Clock::time_point opened;
        Clock::time_point due;
    };

    bool in_line(std::uint64_t seq) const { return highest_ != 0 && seq > highest_ && seq - highest_ == 1; }
    void note(std::uint64_t seq, Clock::time_point now);
    void jump_to(std::uint64_t seq, Clock::time_point now);
    void start_at(std::uint64_t seq);
    void tell_oldest();
    void set(std::uint64_t seq);
    bool came(std::uint64_t seq) const;
    void clear(std::uint64_t first, std::uint64_t count);
    std::uint64_t count_until(bool state, std::uint64_t first, std::uint64_t count) const;

    template <typename Report>
    void tell(Report& report) {
        for (const SeqGap& gap : due_) report(gap);
        due_.clear();
    }

    Clock::duration hold_;
    std::uint64_t highest_ = 0;        // 0: nothing seen since the start (or a fresh start)
    std::uint64_t first_ = 0;          // the first number of the count
    std::uint64_t settled_ = 0;        // every number up to it came or was told
    std::vector<std::uint64_t> bits_;  // with a hold: which of the last `window` numbers came
    std::vector<Mark> marks_;          // oldest first
    std::vector<SeqGap> due_;          // told by the next report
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
// with a hold, a gap that a late message fills within it is never told, and report_open_gaps
// tells what is left at the end.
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
