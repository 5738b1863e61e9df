#include "kestrin/feed.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <tuple>
#include <type_traits>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::feed {

FeedChannels FeedChannels::create(rt::Executor ex) {
    auto [depth_tx, depth_rx] = rt::channel<DepthEvent>(ex, capacity::depth);
    auto [trades_tx, trades_rx] = rt::channel<TradeEvent>(ex, capacity::trades);
    auto [volume_tx, volume_rx] = rt::channel<RtVolumeEvent>(ex, capacity::volume);
    auto [company_tx, company_rx] = rt::channel<std::optional<CompanyInfo>>(ex, capacity::company);
    auto [status_tx, status_rx] = rt::channel<std::string>(ex, capacity::status);
    auto [luld_tx, luld_rx] = rt::channel<LuldBands>(ex, capacity::luld);
    return FeedChannels{
        FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx), std::move(company_tx),
                    std::move(status_tx), std::move(luld_tx)},
        FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx), std::move(company_rx),
                      std::move(status_rx), std::move(luld_rx)},
    };
}

std::optional<SeqGap> check_seq(std::uint64_t seq, std::uint64_t& last_seq) {
    std::optional<SeqGap> gap;
    // seq - last_seq > 1 is seq > last_seq + 1 without the overflow at last_seq = 2^64 - 1.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) gap = SeqGap{seq - last_seq - 1, last_seq, seq};
    last_seq = seq;
    return gap;
}

SeqGapTracker::SeqGapTracker(Clock::duration hold, Clock::duration wait_most)
    : hold_(hold), wait_most_(std::max(hold, wait_most)) {
    if (holds()) regions_.reserve(regions);
}

namespace {

// A tally byte: how many times a number came (low four bits) and how many ranges cover it (high
// four bits), each up to 15.
constexpr unsigned came_of(std::uint8_t t) { return t & 0x0Fu; }
constexpr unsigned cover_of(std::uint8_t t) { return t >> 4; }
constexpr std::uint8_t tally_of(unsigned came, unsigned cover) {
    return static_cast<std::uint8_t>((cover << 4) | came);
}
constexpr unsigned most = 15;

}  // namespace

// The next number of the range that grew last, nothing open anywhere: it came once more and one
// range more covers it, as (1) would have it. False when a count would overflow (the slow path
// then makes room).
bool SeqGapTracker::grow_in_line(std::uint64_t seq) {
    Region& region = regions_[at_region_];
    Range& range = region.ranges[at_range_];
    std::uint8_t& t = slot(region, seq);
    if (seq > region.top) {  // one above the top: the slot held a number that leaves the window
        t = tally_of(1, 1);
        region.top = seq;
    } else {
        if (came_of(t) == most || cover_of(t) == most) return false;
        t = static_cast<std::uint8_t>(t + 0x11);
    }
    range.highest = seq;
    range.grew = true;
    range.grew_by_stream = false;
    range.behind_at.reset();
    return true;
}

// The same with places open, for a datagram of the only range of its region: no place can open,
// no range but it is there to go above, no mark leaves the window.
bool SeqGapTracker::grow_in_line_held(std::uint64_t seq, Clock::time_point now) {
    Region& region = regions_[at_region_];
    if (region.ranges.size() != 1) return false;
    if (seq > region.top && seq >= window && seq - window >= region.first_mark_from) return false;
    if (!grow_in_line(seq)) return false;
    Range& range = region.ranges[at_range_];
    range.grew = false;
    range.grew_at = now;
    region.used = now;
    return true;
}

void SeqGapTracker::note(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    if (at_region_ != none) {  // the range that grew in line did so until now
        Range& last = regions_[at_region_].ranges[at_range_];
        if (last.grew) {
            last.grew_at = now;
            last.grew = false;
            // The ranges it went above in line: shown missing by now at the latest.
            for (Range& range : regions_[at_region_].ranges) {
                if (range.highest < last.highest && !range.behind_at) {
                    range.behind_at = now;
                    range.behind_seq = last.highest;
                }
            }
        }
    }
    if (zero_at_ && now - *zero_at_ >= wait_most_) zero_at_.reset();
    if (seq == 0) {
        zero_at_ = now;
    } else if (const std::size_t at = region_for(seq); at != none) {
        place(at, seq, now, from_stream);
    } else if (at_region_ != none && seq > regions_[at_region_].top) {
        // More than the window above the region that grew last: a jump, told at once and only
        // once (its numbers cannot all be kept track of).
        const std::uint64_t top = regions_[at_region_].top;
        due_.push_back(SeqGap{seq - top - 1, top, seq});
        (void)new_region(seq, now, true);
    } else {
        (void)new_region(seq, now, false);  // far below every region: the relay started again
    }
    tell_ready(now);
}

// The region whose top is nearest `seq`, among those that hold it or lie at most the window
// below it; none when there is no such region.
std::size_t SeqGapTracker::region_for(std::uint64_t seq) const {
    std::size_t best = none;
    std::uint64_t nearest = 0;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const Region& region = regions_[i];
        std::uint64_t distance = 0;
        if (holds_number(region, seq)) distance = region.top - seq;
        else if (seq > region.top && seq - region.top <= window) distance = seq - region.top;
        else continue;
        if (best == none || distance < nearest) {
            best = i;
            nearest = distance;
        }
    }
    return best;
}

// A region of its own for `seq`, with one range, `seq`. With as many regions as are kept, the one
// least lately used lets go, its open places told at once.
std::size_t SeqGapTracker::new_region(std::uint64_t seq, Clock::time_point now, bool after_jump) {
    if (regions_.size() >= regions) {
        std::size_t gone = none;
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            if (i == at_region_) continue;
            if (gone == none || regions_[i].used < regions_[gone].used) gone = i;
        }
        tell_all(regions_[gone]);
        spare_tally_ = std::move(regions_[gone].tally);
        regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(gone));
        if (at_region_ > gone) --at_region_;
    }
    Region& region = regions_.emplace_back();
    if (spare_tally_.empty()) {
        region.tally.assign(window, 0);
    } else {
        region.tally = std::move(spare_tally_);
        spare_tally_.clear();
        std::fill(region.tally.begin(), region.tally.end(), std::uint8_t{0});
    }
    region.top = seq;
    region.used = now;
    start_range(regions_.size() - 1, seq, now, after_jump);
    return regions_.size() - 1;
}

// `seq`, which came, in the region at `at`: it fills its lowest open place, or a range grows to
// it, or it starts a range, as the header says.
void SeqGapTracker::place(std::size_t at, std::uint64_t seq, Clock::time_point now, bool from_stream) {
    Region& region = regions_[at];
    region.used = now;
    // A range whose numbers left the window keeps only those still in it.
    if (region.top >= window) {
        const std::uint64_t floor = region.top - window + 1;
        for (std::size_t i = region.ranges.size(); i-- > 0;) {
            Range& range = region.ranges[i];
            if (range.highest < floor && region.ranges.size() > 1 && !(at_region_ == at && at_range_ == i)) {
                region.ranges.erase(region.ranges.begin() + static_cast<std::ptrdiff_t>(i));
                if (at_region_ == at && at_range_ > i) --at_range_;
            } else {
                range.low = std::max(range.low, floor);
            }
        }
    }
    const std::uint8_t t = seq > region.top ? std::uint8_t{0} : slot(region, seq);
    const unsigned came = came_of(t);
    const bool filled = came < cover_of(t);
    std::optional<Opened> place_of;  // when the place it filled opened
    if (filled) {
        place_of = fill(region, seq, came + 1);
        if (!place_of) place_of = opened(now);
    }
    // (1); for a datagram that filled a place, only the newest range, within the wait: it is
    // that range's next number (the counts before send nothing but late streams), the place it
    // filled another count's. A stream message there may as well be a late one of that count:
    // only when the newest range grew last, its very next number, and not twice in a row. A
    // range is growing while it grew within the hold and no range started since.
    Clock::time_point newest_start{};
    for (const Range& range : region.ranges) newest_start = std::max(newest_start, range.first_at);
    std::size_t pick = none;
    bool pick_growing = false;
    for (std::size_t i = 0; i < region.ranges.size(); ++i) {
        const Range& range = region.ranges[i];
        if (range.highest >= seq || seq - range.highest >= well_below) continue;
        const bool growing = now - range.grew_at <= hold_ && range.grew_at >= newest_start;
        if (filled && (range.first_at != newest_start || now - range.grew_at > wait_most_ ||
                       (from_stream && (at_region_ != at || at_range_ != i || seq - range.highest != 1 ||
                                        range.grew_by_stream)))) {
            continue;
        }
        // Growing ones first, the newest of them (the count the relay is on); then the nearest.
        const Range* best = pick == none ? nullptr : &region.ranges[pick];
        const auto rank = [](const Range& r, bool g) {
            return std::make_tuple(g, g ? r.first_at : Clock::time_point{}, r.highest, r.grew_at);
        };
        if (best == nullptr || rank(range, growing) > rank(*best, pick_growing)) {
            pick = i;
            pick_growing = growing;
        }
    }
    // Young, for a message sent before the range's first: a datagram within the hold of that
    // first arrival (datagrams come out of order by less), a stream message while none of the
    // range's has come a hold ago (they come in order), within the wait.
    const auto young = [&](const Range& range) {
        if (range.after_jump) return false;
        if (!from_stream) return now - range.first_at < hold_;
        return now - range.first_at < wait_most_ && (!range.first_stream || now - *range.first_stream < hold_);
    };
    // Of two young ranges above it, the one it more likely was sent before: for a datagram the
    // nearest (they come out of order by little); for a stream message the older (the streams of
    // the count before come first).
    const auto sooner = [&](const Range& a, const Range& b) { return from_stream ? a.first_at < b.first_at : a.low < b.low; };
    if (pick != none) {
        grow(region, pick, seq, now, place_of);
        region.ranges[pick].grew_by_stream = filled && from_stream;
    } else if (filled) {
        // Likewise the newest range, when it grew last and is young, just above it: a message
        // it sent before its first.
        if (at_region_ == at && at_range_ != none) {
            const Range& range = region.ranges[at_range_];
            if (range.first_at == newest_start && range.low > seq && range.low - seq < well_below && young(range))
                grow_down(region, at_range_, seq, place_of);
        }
    } else {
        // (2): a young range just above. One that started with a jump takes a number just
        // below it as told with the jump: nothing changes.
        for (std::size_t i = 0; i < region.ranges.size(); ++i) {
            const Range& range = region.ranges[i];
            if (range.low <= seq || range.low - seq >= well_below) continue;
            if (range.after_jump) return;
            if (young(range) && (pick == none || sooner(range, region.ranges[pick]))) pick = i;
        }
        if (pick != none) {
            grow_down(region, pick, seq, std::nullopt);
        } else if (!zero_at_ && std::any_of(region.ranges.begin(), region.ranges.end(), [&](const Range& range) {
                       return range.low <= seq && seq <= range.highest && range.highest - seq < well_below;
                   })) {
            // (3): a repeat.
            slot(region, seq) = tally_of(std::min(came + 1, most), cover_of(t));
            return;
        } else {
            // (4): the nearest range below, at most the window below; (5): the nearest young
            // range above.
            for (std::size_t i = 0; i < region.ranges.size(); ++i) {
                const Range& range = region.ranges[i];
                if (range.highest < seq && seq - range.highest <= window &&
                    (pick == none || range.highest > region.ranges[pick].highest))
                    pick = i;
            }
            if (pick != none) {
                grow(region, pick, seq, now, std::nullopt);
            } else {
                for (std::size_t i = 0; i < region.ranges.size(); ++i) {
                    const Range& range = region.ranges[i];
                    if (range.low > seq && young(range) && (pick == none || sooner(range, region.ranges[pick])))
                        pick = i;
                }
                if (pick != none) grow_down(region, pick, seq, std::nullopt);
                else start_range(at, seq, now, false);  // (6)
            }
        }
    }
    if (from_stream && came == 0) release_below(region, seq, now);
    for (Range& range : region.ranges) {  // the ranges it went above
        if (range.highest < seq && !range.behind_at) {
            range.behind_at = now;
            range.behind_seq = seq;
        }
    }
    if (from_stream) {  // the first stream message of a range, when no other range has its number
        Range* only = nullptr;
        std::size_t covering = 0;
        for (Range& range : region.ranges) {
            if (range.low > seq || seq > range.highest) continue;
            only = &range;
            ++covering;
        }
        if (covering == 1 && !only->first_stream) only->first_stream = now;
    }
}

// A new range of the region at `at`, `seq` its only number, the one that grew last.
void SeqGapTracker::start_range(std::size_t at, std::uint64_t seq, Clock::time_point now, bool after_jump) {
    Region& region = regions_[at];
    if (region.ranges.size() >= max_ranges) {
        // The range that grew least lately is passed over from now on; what it covered stays
        // counted.
        std::size_t gone = none;
        for (std::size_t i = 0; i < region.ranges.size(); ++i) {
            if (at_region_ == at && at_range_ == i) continue;
            if (gone == none || region.ranges[i].grew_at < region.ranges[gone].grew_at) gone = i;
        }
        region.ranges.erase(region.ranges.begin() + static_cast<std::ptrdiff_t>(gone));
        if (at_region_ == at && at_range_ > gone) --at_range_;
    }
    raise_top(region, seq);
    cover(region, seq, seq, opened(now), true);
    Range& started = region.ranges.emplace_back();
    started.low = started.highest = seq;
    started.first_at = started.grew_at = now;
    started.after_jump = after_jump;
    at_region_ = at;
    at_range_ = region.ranges.size() - 1;
    zero_at_.reset();
}

// The range grows up to `seq`, the numbers between covered once more; `counted`: the arrival of
// `seq` is in the tally already (it filled a place).
void SeqGapTracker::grow(Region& region, std::size_t range, std::uint64_t seq, Clock::time_point now,
                         std::optional<Opened> counted) {
    Range& grown = region.ranges[range];
    const std::uint64_t from = grown.highest + 1;
    // The numbers below the first arrival above the range that did not grow it were shown
    // missing then: their places opened then.
    const auto behind = grown.behind_at;
    const std::uint64_t shown = behind ? std::clamp(grown.behind_seq, from, seq) : from;
    raise_top(region, seq);
    if (shown > from) cover(region, from, shown - 1, opened(*behind), false);
    if (seq > shown) cover(region, shown, seq - 1, opened(now), false);
    cover(region, seq, seq, counted.value_or(opened(now)), !counted);
    Range& after = region.ranges[range];  // cover() may have let marks go, never ranges
    after.behind_at.reset();
    after.highest = seq;
    after.grew_at = now;
    after.grew = false;
    after.grew_by_stream = false;
    at_region_ = static_cast<std::size_t>(&region - regions_.data());
    at_range_ = range;
}

// The range grows down to `seq`, the numbers between covered once more, their places due a hold
// after the range's first arrival (the first arrival above them).
void SeqGapTracker::grow_down(Region& region, std::size_t range, std::uint64_t seq, std::optional<Opened> counted) {
    Range& grown = region.ranges[range];
    const Clock::time_point first = grown.first_at;
    const std::uint64_t low = grown.low;
    if (low - seq > 1) cover(region, seq + 1, low - 1, opened(first), false);
    cover(region, seq, seq, counted.value_or(opened(first)), !counted);
    region.ranges[range].low = seq;
}

// The top of the region goes up to `seq`: the slots of the numbers that leave the window serve
// the new ones, the marks among those numbers told first (early).
void SeqGapTracker::raise_top(Region& region, std::uint64_t seq) {
    if (seq <= region.top) return;
    if (seq >= window) {
        const std::uint64_t leaving = seq - window;  // this number and those below leave
        for (unsigned level = 1; level < region.marks.size(); ++level) {
            auto& marks = region.marks[level];
            while (!marks.empty() && marks.front().from <= leaving) tell_mark(region, level, 0);
        }
    }
    const std::uint64_t added = seq - region.top;
    if (added >= window) {
        std::fill(region.tally.begin(), region.tally.end(), std::uint8_t{0});
    } else {
        const std::uint64_t first = (region.top + 1) & (window - 1);
        const std::uint64_t head = std::min(added, window - first);
        std::fill_n(region.tally.begin() + static_cast<std::ptrdiff_t>(first), head, std::uint8_t{0});
        std::fill_n(region.tally.begin(), added - head, std::uint8_t{0});
    }
    region.top = seq;
}

// One range more covers the numbers first..last (at most the window, all held); `arrival`: the
// last of them came once more. Where a number then came fewer times than it is covered, a place
// opens at the new level, made at `made`. A count that would pass 15 makes room by leaving out
// what the region's balanced numbers share, when nothing is open there; else it stays.
void SeqGapTracker::cover(Region& region, std::uint64_t first, std::uint64_t last, Opened when, bool arrival) {
    Mark run{};
    bool in_run = false;
    const auto flush = [&] {
        if (in_run) add_places(region, run);
        in_run = false;
    };
    for (std::uint64_t n = first;; ++n) {
        std::uint8_t* t = &slot(region, n);
        if (cover_of(*t) == most && region.mark_count == 0 && !in_run) {
            normalise(region);
            t = &slot(region, n);
        }
        unsigned came = came_of(*t);
        unsigned covered = cover_of(*t);
        if (covered < most) ++covered;
        if (arrival && n == last) came = std::min(came + 1, most);
        *t = tally_of(came, covered);
        if (came < covered) {
            if (in_run && (run.level != covered || run.upto + 1 != n)) flush();
            if (!in_run) {
                run = Mark{n, n, 0, covered, when.made, when.latest, when.due, std::nullopt};
                in_run = true;
            }
            run.upto = n;
            ++run.open;
        } else {
            flush();
        }
        if (n == last) break;
    }
    flush();
}

// `seq` came as the `level`th time: the place of that level there is filled. Returns when that
// place opened.
std::optional<SeqGapTracker::Opened> SeqGapTracker::fill(Region& region, std::uint64_t seq, unsigned level) {
    std::uint8_t& t = slot(region, seq);
    t = tally_of(level, cover_of(t));
    auto& marks = region.marks[level];
    const std::size_t at = mark_at(marks, seq);
    if (at == none) return std::nullopt;
    Mark& mark = marks[at];
    const Opened when{mark.made, mark.latest, mark.due};
    if (--mark.open == 0) drop_mark(region, level, at);
    return when;
}

// A stream message came as the first arrival of `seq`: the places of level 1 below it, among
// numbers every range that covers it covers too, had a stream message of theirs sent before it.
void SeqGapTracker::release_below(Region& region, std::uint64_t seq, Clock::time_point now) {
    std::uint64_t lowest = 0;
    bool covered = false;
    for (const Range& range : region.ranges) {
        if (range.low > seq || seq > range.highest) continue;
        lowest = std::max(lowest, range.low);
        covered = true;
    }
    if (!covered) return;
    for (Mark& mark : region.marks[1]) {
        if (mark.from >= seq) break;
        if (mark.stream_above || mark.upto >= seq || mark.from < lowest) continue;
        mark.stream_above = now;
        first_ready_ = std::min(first_ready_, ready_at(mark));
    }
}

// Places of one level, a run of numbers that came fewer times than they are covered, made
// together. A mark of the level whose numbers take them in is split around them (its places lie
// on either side), so that each place keeps the time it opened; then they join the mark of the
// level next to them when the two were made within an eighth of the hold of each other (with no
// room left, whichever is nearer in time), else they are a mark of their own (with no room and
// none of the level, the oldest mark is told first).
void SeqGapTracker::add_places(Region& region, Mark mark) {
    auto& marks = region.marks[mark.level];
    const auto count_open = [&](std::uint64_t from, std::uint64_t upto) {
        std::uint64_t open = 0;
        for (std::uint64_t n = from; n <= upto; ++n) {
            const std::uint8_t t = slot(region, n);
            if (came_of(t) < mark.level && cover_of(t) >= mark.level) ++open;
        }
        return open;
    };
    // The places' numbers are new places of this level: no mark has them, but a mark may take
    // them in between its own.
    const auto first_above = [&](std::uint64_t n) {
        return std::upper_bound(marks.begin(), marks.end(), n, [](std::uint64_t m, const Mark& k) { return m < k.from; });
    };
    for (;;) {
        std::size_t at = mark_at(marks, mark.from);
        if (at == none) {
            const auto it = first_above(mark.from);
            if (it == marks.end() || it->from > mark.upto) break;
            at = static_cast<std::size_t>(it - marks.begin());
        }
        const Mark split = marks[at];
        drop_mark(region, mark.level, at);
        Mark below = split;
        Mark above = split;
        below.upto = std::min(split.upto, mark.from - 1);
        above.from = std::max(split.from, mark.upto + 1);
        for (Mark part : {below, above}) {
            if (part.from > part.upto || (part.open = count_open(part.from, part.upto)) == 0) continue;
            marks.insert(first_above(part.from), part);
            region.first_mark_from = std::min(region.first_mark_from, part.from);
            ++region.mark_count;
            ++open_marks_;
        }
    }
    const std::size_t after = static_cast<std::size_t>(first_above(mark.from) - marks.begin());
    const auto apart = [&](const Mark& other) { return other.made > mark.made ? other.made - mark.made : mark.made - other.made; };
    // Near in number too, so that a mark's numbers stay about as many as its places (a mark
    // spanning far more would be split, and counted, at each place opening inside it).
    const auto near = [&](const Mark& other) {
        return other.upto < mark.from ? mark.from - other.upto <= join_apart : other.from - mark.upto <= join_apart;
    };
    const bool full = region.mark_count >= max_marks;
    std::size_t into = none;
    for (const std::size_t i : {after == 0 ? none : after - 1, after < marks.size() ? after : none}) {
        if (i == none || (!full && (apart(marks[i]) >= hold_ / 8 || !near(marks[i])))) continue;
        if (into == none || apart(marks[i]) < apart(marks[into])) into = i;
    }
    if (into == none) {
        if (full) {
            tell_oldest(region);
            return add_places(region, mark);
        }
        marks.insert(marks.begin() + static_cast<std::ptrdiff_t>(after), mark);
        region.first_mark_from = std::min(region.first_mark_from, mark.from);
        ++region.mark_count;
        ++open_marks_;
        first_ready_ = std::min(first_ready_, ready_at(mark));
        return;
    }
    Mark& joined = marks[into];
    region.first_mark_from = std::min(region.first_mark_from, mark.from);
    joined.from = std::min(joined.from, mark.from);
    joined.upto = std::max(joined.upto, mark.upto);
    joined.open += mark.open;
    joined.made = std::min(joined.made, mark.made);
    joined.latest = std::max(joined.latest, mark.latest);
    joined.due = std::max(joined.due, mark.due);
    if (!mark.stream_above) joined.stream_above.reset();  // the newest places decide
    first_ready_ = std::min(first_ready_, ready_at(joined));
}

SeqGapTracker::Clock::time_point SeqGapTracker::ready_at(const Mark& mark) const {
    Clock::time_point at = mark.latest + wait_most_;
    if (mark.stream_above) at = std::min(at, *mark.stream_above + hold_);
    return std::max(mark.due, at);
}

std::optional<SeqGapTracker::Clock::time_point> SeqGapTracker::next_due() const {
    std::optional<Clock::time_point> next;
    for (const Region& region : regions_) {
        for (const auto& marks : region.marks) {
            for (const Mark& mark : marks) {
                const Clock::time_point at = ready_at(mark);
                if (!next || at < *next) next = at;
            }
        }
    }
    return next;
}

// Tells the marks that are ready. (No mark is ready before `first_ready_`: most arrivals need
// look no further.)
void SeqGapTracker::tell_ready(Clock::time_point now) {
    if (open_marks_ == 0 || now < first_ready_) return;
    first_ready_ = Clock::time_point::max();
    for (Region& region : regions_) {
        // Telling a mark may let marks of lower levels go: each level is looked at again.
        for (unsigned level = 1; level < region.marks.size(); ++level) {
            auto& marks = region.marks[level];
            for (std::size_t i = 0; i < marks.size();) {
                if (ready_at(marks[i]) <= now) {
                    tell_mark(region, level, i);
                    level = 0;
                    break;
                }
                ++i;
            }
        }
        region.first_mark_from = UINT64_MAX;
        for (const auto& marks : region.marks) {
            for (const Mark& mark : marks) first_ready_ = std::min(first_ready_, ready_at(mark));
            if (!marks.empty()) region.first_mark_from = std::min(region.first_mark_from, marks.front().from);
        }
    }
}

// Tells the places of the mark at `at`, and lets it go: each number as often as it came fewer
// times than the mark's level (the places of lower levels there told with it, their marks losing
// them); each told place counts as come. What is told goes out in runs (flush_told).
void SeqGapTracker::tell_mark(Region& region, unsigned level_of, std::size_t at) {
    const Mark mark = region.marks[level_of][at];
    drop_mark(region, level_of, at);
    const unsigned level = mark.level;
    for (std::uint64_t n = mark.from;; ++n) {
        std::uint8_t& t = slot(region, n);
        const unsigned came = came_of(t);
        if (came < level && cover_of(t) >= level) {
            telling_.emplace_back(n, level - came);
            for (unsigned lower = came + 1; lower < level; ++lower) {
                const std::size_t i = mark_at(region.marks[lower], n);
                if (i != none && --region.marks[lower][i].open == 0) drop_mark(region, lower, i);
            }
            t = tally_of(level, cover_of(t));
        }
        if (n == mark.upto) break;
    }
}

// What was told together goes out in runs of neighbouring numbers, lowest first: once for every
// number told, then again for those told more than once, and so on.
void SeqGapTracker::flush_told() {
    std::sort(telling_.begin(), telling_.end());
    for (unsigned pass = 1; !telling_.empty(); ++pass) {
        std::uint64_t from = 0;
        std::uint64_t length = 0;
        const auto flush = [&] {
            if (length == 0) return;
            const std::uint64_t end = from + length - 1;
            due_.push_back(SeqGap{length, from - 1, end == UINT64_MAX ? end : end + 1});
            length = 0;
        };
        std::uint64_t previous = 0;
        for (const auto& [n, times] : telling_) {
            if (length != 0 && n == previous) continue;  // the same number told from two marks: its own pass
            if (length == 0 || n != from + length) {
                flush();
                from = n;
            }
            ++length;
            previous = n;
        }
        flush();
        // What is left for the next pass: each number once less.
        std::vector<std::pair<std::uint64_t, unsigned>> left;
        for (std::size_t i = 0; i < telling_.size(); ++i) {
            auto [n, times] = telling_[i];
            const bool first_of_number = i == 0 || telling_[i - 1].first != n;
            if (first_of_number) {
                if (times > 1) left.emplace_back(n, times - 1);
            } else {
                left.emplace_back(n, times);
            }
        }
        telling_ = std::move(left);
    }
}

void SeqGapTracker::tell_all(Region& region) {
    for (unsigned level = 1; level < region.marks.size(); ++level) {
        while (!region.marks[level].empty()) tell_mark(region, level, 0);
    }
}

// Tells the mark made first, early: there is no room for another.
void SeqGapTracker::tell_oldest(Region& region) {
    unsigned level = 0;
    std::size_t at = none;
    for (unsigned l = 1; l < region.marks.size(); ++l) {
        for (std::size_t i = 0; i < region.marks[l].size(); ++i) {
            if (at == none || region.marks[l][i].made < region.marks[level][at].made) {
                level = l;
                at = i;
            }
        }
    }
    if (at != none) tell_mark(region, level, at);
}

void SeqGapTracker::drop_mark(Region& region, unsigned level, std::size_t at) {
    auto& marks = region.marks[level];
    marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(at));
    if (marks.capacity() > 64 && marks.size() < marks.capacity() / 4) marks.shrink_to_fit();  // room of a past flood
    if (--region.mark_count == 0) region.first_mark_from = UINT64_MAX;
    --open_marks_;
}

// The mark among `marks` (of one level, in the order of their numbers) whose numbers take in
// `seq`; none when there is none.
std::size_t SeqGapTracker::mark_at(const std::vector<Mark>& marks, std::uint64_t seq) {
    const auto it = std::upper_bound(marks.begin(), marks.end(), seq,
                                     [](std::uint64_t n, const Mark& m) { return n < m.from; });
    if (it == marks.begin()) return none;
    const auto at = static_cast<std::size_t>(it - marks.begin()) - 1;
    return seq <= marks[at].upto ? at : none;
}

// Nothing open in the region: each number keeps only what it came beyond its cover.
void SeqGapTracker::normalise(Region& region) {
    for (std::uint8_t& t : region.tally) {
        const unsigned shared = std::min(came_of(t), cover_of(t));
        t = tally_of(came_of(t) - shared, cover_of(t) - shared);
    }
}

namespace {

// Sends `record` without a coroutine when it can go at once; otherwise returns nullopt and
// leaves the record in place for the waiting send.
template <typename T>
std::optional<bool> push_now(rt::Sender<T>& tx, T& record) {
    switch (tx.try_push(record)) {
        case rt::Sender<T>::TryPush::Sent: return true;
        case rt::Sender<T>::TryPush::Closed: return false;
        case rt::Sender<T>::TryPush::Full: break;
    }
    return std::nullopt;
}

DepthEvent row_event(relay::SnapshotEntry& row) {
    return DepthEvent{row.position, DepthOperation::Insert, side_from_text(row.side), row.price,
                      row.size,     std::move(row.exchange)};
}

DepthEvent depth_event(relay::DepthMsg& m) {
    return DepthEvent{m.position,           operation_from_code(m.operation), side_from_text(m.side), m.price, m.size,
                      std::move(m.exchange)};
}

}  // namespace

std::optional<bool> try_dispatch_message(relay::L2Message& message, FeedSenders& senders) {
    if (auto* m = std::get_if<relay::DepthMsg>(&message)) {
        DepthEvent e = depth_event(*m);
        if (auto now = push_now(senders.depth, e)) return !*now;
        m->exchange = std::move(e.exchange);  // untouched by the failed push: give it back
        return std::nullopt;
    }
    if (auto* m = std::get_if<relay::TradeMsg>(&message)) {
        TradeEvent e{std::move(m->time), m->price, m->size, std::move(m->exchange)};
        if (auto now = push_now(senders.trades, e)) return !*now;
        m->time = std::move(e.time);
        m->exchange = std::move(e.exchange);
        return std::nullopt;
    }
    if (auto* m = std::get_if<relay::RtVolumeMsg>(&message)) {
        RtVolumeEvent e{m->total_volume, m->vwap};
        if (auto now = push_now(senders.volume, e)) return !*now;
        return std::nullopt;
    }
    return std::nullopt;
}

// Records are built in named locals before they are sent: g++ 12 mishandles temporaries with
// destructors inside a co_await expression. The common case (room in the channel) completes
// without any asynchronous operation.
rt::awaitable<bool> dispatch_message(relay::L2Message message, FeedSenders& senders) {
    if (auto* m = std::get_if<relay::DepthMsg>(&message)) {
        DepthEvent e = depth_event(*m);
        if (auto now = push_now(senders.depth, e)) co_return !*now;
        const bool sent = co_await senders.depth.send(std::move(e));
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::TradeMsg>(&message)) {
        TradeEvent e{std::move(m->time), m->price, m->size, std::move(m->exchange)};
        if (auto now = push_now(senders.trades, e)) co_return !*now;
        const bool sent = co_await senders.trades.send(std::move(e));
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::RtVolumeMsg>(&message)) {
        RtVolumeEvent e{m->total_volume, m->vwap};
        if (auto now = push_now(senders.volume, e)) co_return !*now;
        const bool sent = co_await senders.volume.send(e);
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::SnapshotMsg>(&message)) {
        // Bids first, then asks, each in list order; the first failed send ends the expansion
        // and is not reported. As many rows as there is room for go at once under one lock; a
        // full channel is waited for row by row.
        for (auto* rows : {&m->bids, &m->asks}) {
            std::size_t next = 0;
            while (next < rows->size()) {
                const auto queued = senders.depth.try_push_some(
                    rows->size() - next, [rows, next](std::size_t i) { return row_event((*rows)[next + i]); });
                if (!queued) co_return false;
                next += *queued;
                if (next == rows->size()) break;
                DepthEvent e = row_event((*rows)[next]);
                const bool sent = co_await senders.depth.send(std::move(e));
                if (!sent) co_return false;
                ++next;
            }
        }
        co_return false;
    }
    // Company information, status texts and bands: a gone receiver is not reported.
    if (auto* m = std::get_if<relay::ContractInfoMsg>(&message)) {
        std::optional<CompanyInfo> info(
            CompanyInfo{std::move(m->long_name), std::move(m->industry), std::move(m->category)});
        if (!push_now(senders.company, info)) co_await senders.company.send(std::move(info));
        co_return false;
    }
    if (auto* m = std::get_if<relay::DepthStatusMsg>(&message)) {
        std::string text = std::move(m->message);
        if (!push_now(senders.status, text)) co_await senders.status.send(std::move(text));
        co_return false;
    }
    if (auto* m = std::get_if<relay::LuldMsg>(&message)) {
        LuldBands bands{m->limit_up, m->limit_down};
        if (!push_now(senders.luld, bands)) co_await senders.luld.send(bands);
        co_return false;
    }
    co_return false;
}

RelayPath::Step RelayPath::send_now(relay::L2Message& message) {
    if (auto sent = try_dispatch_message(message, senders_)) return *sent ? Step::ReceiverGone : Step::Done;
    if (notice_) {
        if (const auto* m = std::get_if<relay::DepthStatusMsg>(&message)) notice_->relay_said(m->message);
    }
    waiting_.emplace(std::move(message));
    return Step::Wait;
}

rt::awaitable<bool> RelayPath::finish() {
    relay::L2Message message = std::move(*waiting_);
    waiting_.reset();
    const bool gone = co_await dispatch_message(std::move(message), senders_);
    co_return gone;
}

rt::awaitable<void> LinkNotice::send(std::string text) {
    // A gone receiver (the session is ending) is not reported, as for the relay's own texts.
    if (!push_now(status_, text)) co_await status_.send(std::move(text));
}

rt::awaitable<void> LinkNotice::live() {
    was_live_ = true;
    if (!shown_) co_return;
    shown_ = false;
    co_await send(relay_text_);
}

rt::awaitable<void> LinkNotice::down() {
    if (shown_) co_return;
    shown_ = true;
    co_await send(std::string(was_live_ ? lost : unreachable));
}

rt::awaitable<bool> reconnect_pause(rt::ShutdownReceiver& shutdown, std::chrono::steady_clock::duration pause) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    auto got =
        co_await rt::select(timer.async_wait(boost::asio::deferred), shutdown.async_changed(boost::asio::deferred));
    co_return got.ok<1>();
}

}  // namespace kestrin::feed
