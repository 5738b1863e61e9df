// Random relays for the sequence-gap check (SeqGapTracker), the feed of their arrivals to it as
// a relay client does, and the judge of what it told, number by number over all counts.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/feed.hpp"

namespace kestrin::feed::gap_relays {

using Clock = SeqGapTracker::Clock;

struct Arrival {
    std::uint64_t seq = 0;
    Clock::time_point at{};
    bool stream = false;
    std::size_t run = 0;  // which count of the relay's it is of: the relay started again before each
};

struct Told {
    SeqGap gap;
    Clock::time_point at{};
};

// What a feed of arrivals told, and what went wrong with the timing of it.
struct Fed {
    std::vector<Told> told;
    bool stuck = false;             // asked at its due time, a gap was not told
    bool woke_for_nothing = false;  // a due time came with nothing to tell
    bool left_due = false;          // an arrival left a gap that was due untold
};

// Feeds `arrivals` in order of their times, then ends the connection. `on_time`: as a relay
// client's timer does, what falls due before an arrival is asked for at its time, and after
// the last arrival until nothing is left.
inline Fed feed_arrivals(SeqGapTracker& gaps, std::vector<Arrival> arrivals, bool on_time = false) {
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    Fed fed;
    std::vector<Told>& told = fed.told;
    const auto due_until = [&](Clock::time_point until) {
        while (const auto next = gaps.next_due()) {
            if (*next > until || fed.stuck) break;
            const Clock::time_point at = *next;
            const std::size_t before = told.size();
            gaps.tell_due(at, [&](const SeqGap& gap) { told.push_back(Told{gap, at}); });
            fed.woke_for_nothing = fed.woke_for_nothing || told.size() == before;
            fed.stuck = gaps.next_due() == next;
        }
    };
    for (const Arrival& a : arrivals) {
        if (on_time) due_until(a.at);
        gaps.arrived(
            a.seq, a.at,
            [&](const SeqGap& gap) {
                told.push_back(Told{gap, a.at});
            },
            a.stream);
        const auto next = gaps.next_due();
        if (next && *next <= a.at) fed.left_due = true;
    }
    if (on_time) due_until(Clock::time_point::max());
    const Clock::time_point end = arrivals.empty() ? Clock::time_point{} : arrivals.back().at;
    gaps.report_open([&](const SeqGap& gap) { told.push_back(Told{gap, end + std::chrono::hours(1)}); });
    return fed;
}

// feed_arrivals, each fault of its timing a failure of the test.
inline std::vector<Told> feed_tracker(SeqGapTracker& gaps, std::vector<Arrival> arrivals, bool on_time = false) {
    Fed fed = feed_arrivals(gaps, std::move(arrivals), on_time);
    EXPECT_FALSE(fed.stuck) << "asked at its due time, a gap was not told";
    EXPECT_FALSE(fed.woke_for_nothing) << "a due time came with nothing to tell";
    EXPECT_FALSE(fed.left_due) << "an arrival left a gap that was due untold";
    return std::move(fed.told);
}

// What the judge found in one run.
struct Findings {
    static constexpr std::size_t noted_most = 5;

    // Numbers told though they came, or more times than they were lost; numbers told early,
    // late or in no count's range (each time); faults of the feed's timing; gaps too wide to judge.
    std::uint64_t wrong = 0;
    std::uint64_t untold = 0;  // the times numbers were lost and never told, over all counts
    std::uint64_t lost = 0;    // the times numbers were sent and never came, over all counts
    // The first few findings in words, wrong or untold, in the order found.
    std::vector<std::string> notes;

    bool noting() const { return notes.size() < noted_most; }
    void note(std::string what) {
        if (noting()) notes.push_back(std::move(what));
    }
};

// The judge number by number, over every count of the relay at once (a number of two counts
// may come in either's place): for every number, the times it is told missing and the times it
// came add up to the times it was sent, taking each count as sent from the lowest of its
// numbers that came to the highest; each number told is told no earlier than a hold after a
// number above it came in a count that sent it, and no later than `wait_most` and `slack` after
// the last of those counts showed it missing (the first arrival above it there). Adds to
// `found`; every number in the range of a count is kept in memory, so the counts' ranges must
// be as long as their relays made them (a told gap wider than `window` is a jump: see judge_run).
inline void find_in_numbers(const std::vector<Arrival>& arrivals, const std::vector<Told>& told, Clock::duration hold,
                            Clock::duration wait_most, Clock::duration slack, Findings& found) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    struct First {
        std::uint64_t seq = 0;
        Clock::time_point at{};
    };
    struct Run {
        std::vector<First> first;           // the first arrival of each number, by number
        std::vector<Clock::time_point> on;  // the first arrival of that number or any above it
        std::uint64_t low() const { return first.front().seq; }
        std::uint64_t highest() const { return first.back().seq; }
        bool came(std::uint64_t n) const {
            const auto it = std::lower_bound(first.begin(), first.end(), n,
                                             [](const First& f, std::uint64_t m) { return f.seq < m; });
            return it != first.end() && it->seq == n;
        }
        // The first arrival above `n`, when it lies in the range.
        std::optional<Clock::time_point> opened(std::uint64_t n) const {
            if (n < low() || n > highest()) return std::nullopt;
            const auto it = std::upper_bound(first.begin(), first.end(), n,
                                             [](std::uint64_t m, const First& f) { return m < f.seq; });
            if (it == first.end()) return std::nullopt;
            return on[static_cast<std::size_t>(it - first.begin())];
        }
    };
    std::map<std::size_t, Run> runs;
    for (const Arrival& a : arrivals) {
        if (a.seq != 0) runs[a.run].first.push_back(First{a.seq, a.at});
    }
    for (auto& [id, run] : runs) {
        auto& first = run.first;
        std::sort(first.begin(), first.end(),
                  [](const First& a, const First& b) { return a.seq < b.seq || (a.seq == b.seq && a.at < b.at); });
        first.erase(
            std::unique(first.begin(), first.end(), [](const First& a, const First& b) { return a.seq == b.seq; }),
            first.end());
        run.on.resize(first.size());
        for (std::size_t i = first.size(); i-- > 0;)
            run.on[i] = i + 1 == first.size() ? first[i].at : std::min(first[i].at, run.on[i + 1]);
    }
    // Every number of a count's range has a place in `balance`: the ranges, joined where they
    // overlap or touch, laid end to end.
    struct Stretch {
        std::uint64_t low = 0;
        std::uint64_t highest = 0;
        std::size_t at = 0;  // of `low` in `balance`
    };
    std::vector<Stretch> stretches;
    for (const auto& [id, run] : runs) stretches.push_back(Stretch{run.low(), run.highest(), 0});
    std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.low < b.low; });
    std::size_t joined = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        if (joined != 0 && stretches[i].low - 1 <= stretches[joined - 1].highest) {
            stretches[joined - 1].highest = std::max(stretches[joined - 1].highest, stretches[i].highest);
        } else {
            stretches[joined++] = stretches[i];
        }
    }
    stretches.resize(joined);
    std::size_t size = 0;
    for (Stretch& s : stretches) {
        s.at = size;
        size += static_cast<std::size_t>(s.highest - s.low) + 1;
    }
    const auto place = [&](std::uint64_t n) -> std::optional<std::size_t> {
        const auto it = std::upper_bound(stretches.begin(), stretches.end(), n,
                                         [](std::uint64_t m, const Stretch& s) { return m < s.low; });
        if (it == stretches.begin() || n > std::prev(it)->highest) return std::nullopt;
        return std::prev(it)->at + static_cast<std::size_t>(n - std::prev(it)->low);
    };
    // Sent, less came and told; numbers told in no count's range apart.
    std::vector<std::int64_t> balance(size + 1, 0);
    for (const auto& [id, run] : runs) {
        ++balance[*place(run.low())];
        --balance[*place(run.highest()) + 1];
    }
    for (std::size_t i = 1; i < size; ++i) balance[i] += balance[i - 1];
    balance.pop_back();
    for (const Arrival& a : arrivals) {
        if (a.seq != 0) --balance[*place(a.seq)];
    }
    for (const std::int64_t left : balance) {
        if (left > 0) found.lost += static_cast<std::uint64_t>(left);
    }
    std::unordered_map<std::uint64_t, std::int64_t> outside;
    for (const Told& t : told) {
        for (std::uint64_t n = t.gap.last + 1; n < t.gap.got; ++n) {
            const auto at = place(n);
            if (at) {
                --balance[*at];
            } else {
                --outside[n];
            }
            std::optional<Clock::time_point> soonest;
            std::optional<Clock::time_point> latest;
            for (const auto& [id, run] : runs) {
                const auto opened = run.opened(n);
                if (!opened) continue;
                soonest = soonest ? std::min(*soonest, *opened) : *opened;
                latest = latest ? std::max(*latest, *opened) : *opened;
            }
            if (!soonest) {
                ++found.wrong;
                if (found.noting()) found.note(std::to_string(n) + " told, in no count's range");
                continue;
            }
            if (t.at - *soonest < hold) {
                ++found.wrong;
                if (found.noting())
                    found.note(std::to_string(n) + " told " +
                               std::to_string(duration_cast<milliseconds>(t.at - *soonest).count()) +
                               " ms after a number above it came");
            }
            if (t.at - *latest > wait_most + slack) {
                ++found.wrong;
                if (found.noting())
                    found.note(std::to_string(n) + " told " +
                               std::to_string(duration_cast<milliseconds>(t.at - *latest).count()) +
                               " ms after it was shown missing");
            }
        }
    }
    // Each number whose balance is off, in order.
    const auto off = [&](std::uint64_t n, std::int64_t left) {
        if (left == 0) return;
        if (left > 0) {
            found.untold += static_cast<std::uint64_t>(left);
        } else {
            ++found.wrong;
        }
        if (!found.noting()) return;
        std::ostringstream what;
        what << n << (left > 0 ? " never told, " : " told though it came, ") << std::abs(left)
             << " time(s); sent in counts";
        for (const auto& [id, run] : runs) {
            if (n >= run.low() && n <= run.highest()) what << " " << id << (run.came(n) ? "(came)" : "(lost)");
        }
        found.note(what.str());
    };
    std::vector<std::pair<std::uint64_t, std::int64_t>> apart(outside.begin(), outside.end());
    std::sort(apart.begin(), apart.end());
    auto next_apart = apart.begin();
    for (const Stretch& s : stretches) {
        for (; next_apart != apart.end() && next_apart->first < s.low; ++next_apart)
            off(next_apart->first, next_apart->second);
        for (std::uint64_t n = s.low;; ++n) {  // up to 2^64 - 1 without wrapping
            off(n, balance[s.at + static_cast<std::size_t>(n - s.low)]);
            if (n == s.highest) break;
        }
    }
    for (; next_apart != apart.end(); ++next_apart) off(next_apart->first, next_apart->second);
}

inline Findings judge_findings(const std::vector<Arrival>& arrivals, const std::vector<Told>& told,
                               Clock::duration hold, Clock::duration wait_most, Clock::duration slack) {
    Findings found;
    find_in_numbers(arrivals, told, hold, wait_most, slack, found);
    return found;
}

// find_in_numbers, each finding (the first few of them) a failure of the test.
inline void judge_numbers(const std::vector<Arrival>& arrivals, const std::vector<Told>& told, Clock::duration hold,
                          Clock::duration wait_most, Clock::duration slack) {
    for (const std::string& note : judge_findings(arrivals, told, hold, wait_most, slack).notes) ADD_FAILURE() << note;
}

// A relay client's check with these settings fed `arrivals` as its timer does, and what it told
// judged number by number, the feed's faults counted as wrong. A gap wider than `window` (no
// relay here jumps) is wrong, and its numbers are left out of the judge.
inline Findings judge_run(const std::vector<Arrival>& arrivals, Clock::duration hold, Clock::duration wait_most,
                          Clock::duration slack) {
    SeqGapTracker gaps(hold, wait_most);
    Fed fed = feed_arrivals(gaps, arrivals, true);
    Findings found;
    const auto fault = [&](bool happened, const char* what) {
        if (!happened) return;
        ++found.wrong;
        found.note(what);
    };
    fault(fed.stuck, "asked at its due time, a gap was not told");
    fault(fed.woke_for_nothing, "a due time came with nothing to tell");
    fault(fed.left_due, "an arrival left a gap that was due untold");
    std::vector<Told> narrow;
    narrow.reserve(fed.told.size());
    for (const Told& t : fed.told) {
        if (t.gap.missed <= SeqGapTracker::window) {
            narrow.push_back(t);
            continue;
        }
        ++found.wrong;
        found.note("a gap of " + std::to_string(t.gap.missed) + " told (last=" + std::to_string(t.gap.last) +
                   ", got=" + std::to_string(t.gap.got) + ")");
    }
    find_in_numbers(arrivals, narrow, hold, wait_most, slack, found);
    return found;
}

// What a random relay of relay_shaped looks like; each list is picked from at random.
struct RelayShape {
    std::uint64_t counts_least = 1;
    std::uint64_t counts_most = 4;
    std::uint64_t length_least = 300;
    std::uint64_t length_most = 6300;
    std::chrono::microseconds every_least{1000};  // between two messages of a count
    std::chrono::microseconds every_most{1000};
    // Before a restart: weights of no pause, up to 20 ms, up to 2 s, a silence of 5 to 30 s.
    std::array<int, 4> pauses{1, 1, 2, 0};
    // Before a restart, when given: a pause of exactly one of these, in place of `pauses`.
    std::vector<std::chrono::microseconds> pause_exactly{};
    // Before a restart: weights of no 0, a 0 by datagram, a 0 on a stream, a 0 lost.
    std::array<int, 4> zeros{2, 1, 1, 0};
    std::vector<std::uint64_t> stream_permille{0, 100, 300, 500};
    std::vector<std::uint64_t> lost_permille{0, 10, 30, 50};
    std::vector<std::chrono::microseconds> datagram_disorder{std::chrono::microseconds(0), std::chrono::milliseconds(5),
                                                             std::chrono::milliseconds(30)};
    std::vector<std::chrono::microseconds> stream_lag{std::chrono::milliseconds(20), std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(3000)};
    // Each count after the first has its streams' lag drawn afresh, and its streams keep no
    // order with the count's before: they may overtake those by seconds.
    bool lag_afresh = false;
    // Streams keep their order but for a few ms; else each is held back up to this share of
    // the hold.
    bool streams_in_order = true;
    double stream_disorder = 1.0;
    // Per mille of stream messages held back a further `resent_least` to `resent_most` (a lost
    // packet resent); with `resent_as_lost`, as many per mille as of the datagrams are lost.
    std::uint64_t resent_permille = 0;
    bool resent_as_lost = false;
    std::chrono::microseconds resent_least{std::chrono::milliseconds(50)};
    std::chrono::microseconds resent_most{std::chrono::milliseconds(450)};
    // Weights of the first count starting at 1, far on (a connection joining mid-count), near 2^64.
    std::array<int, 3> starts{1, 0, 0};
};

// A random relay of one or more counts, of any shape: counts of any length at any rate, pauses
// of exactly 0 and long silences, a 0 by datagram, on a stream or lost, streams few or many,
// resent or reordered among themselves, a first count from far on or near 2^64. Every message
// comes after it was sent; datagrams are never sent again; the relay sends its numbers in order.
// The last count goes on a message each 100 ms for as long as the longest wait, so that
// everything falls due.
inline std::vector<Arrival> relay_shaped(std::mt19937_64& rng, const RelayShape& shape, Clock::duration hold,
                                         Clock::duration wait_most) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    const auto between = [&](std::uint64_t least, std::uint64_t most) { return least + pick(most - least + 1); };
    const auto upto = [&](microseconds most) {
        return most.count() <= 0
                   ? microseconds(0)
                   : microseconds(static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(most.count()) + 1)));
    };
    const auto weighted = [&](const auto& weights) {
        int total = 0;
        for (const int w : weights) total += w;
        int r = static_cast<int>(pick(static_cast<std::uint64_t>(total)));
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (r < weights[i]) return i;
            r -= weights[i];
        }
        return std::size_t{0};
    };
    const auto one_of = [&](const auto& list) { return list[pick(list.size())]; };
    const std::uint64_t counts = between(shape.counts_least, shape.counts_most);
    const std::uint64_t stream_permille = one_of(shape.stream_permille);
    const std::uint64_t lost_permille = one_of(shape.lost_permille);
    const std::uint64_t resent_permille = shape.resent_as_lost ? lost_permille : shape.resent_permille;
    const microseconds disorder = one_of(shape.datagram_disorder);
    const microseconds lag_most = one_of(shape.stream_lag);
    const microseconds stream_jitter = shape.streams_in_order
                                           ? std::min<microseconds>(disorder, milliseconds(5))
                                           : std::chrono::duration_cast<microseconds>(hold * shape.stream_disorder);
    std::vector<Arrival> out;
    Clock::time_point sent = Clock::time_point{} + std::chrono::hours(1);
    microseconds lag = upto(lag_most);
    microseconds lag_to = upto(lag_most);
    Clock::time_point last_stream{};
    microseconds every(1000);
    // how: 0 either, 1 a datagram, 2 a stream.
    const auto send = [&](std::uint64_t seq, std::size_t run, int how) {
        // The lag drifts, never faster than half the time passing.
        if (pick(500) == 0) lag_to = upto(lag_most);
        const microseconds step = std::max(microseconds(1), every / 2);
        lag += std::clamp(lag_to - lag, -step, step);
        const bool stream = how == 2 || (how == 0 && pick(1000) < stream_permille);
        Arrival a{seq, sent, stream, run};
        if (stream) {
            if (shape.streams_in_order) {
                a.at = std::max(last_stream, sent + lag) + upto(stream_jitter);
                last_stream = std::max(last_stream, sent + lag);
            } else {
                a.at = sent + lag + upto(stream_jitter);
            }
            if (resent_permille != 0 && pick(1000) < resent_permille)
                a.at += shape.resent_least + upto(shape.resent_most - shape.resent_least);
        } else if (how == 0 && pick(1000) < lost_permille) {
            return;
        } else {
            a.at += upto(disorder);
        }
        out.push_back(a);
    };
    for (std::size_t run = 0; run < counts; ++run) {
        every = microseconds(static_cast<std::int64_t>(between(static_cast<std::uint64_t>(shape.every_least.count()),
                                                               static_cast<std::uint64_t>(shape.every_most.count()))));
        const std::uint64_t length = between(shape.length_least, shape.length_most);
        std::uint64_t first = 1;
        if (run > 0) {
            if (!shape.pause_exactly.empty()) {
                sent += one_of(shape.pause_exactly);
            } else {
                const std::size_t pause = weighted(shape.pauses);
                sent += pause == 0   ? microseconds(0)
                        : pause == 1 ? upto(milliseconds(20))
                        : pause == 2 ? upto(milliseconds(2000))
                                     : milliseconds(5000) + upto(milliseconds(25000));
            }
            if (shape.lag_afresh) {
                lag = upto(lag_most);
                lag_to = upto(lag_most);
                last_stream = Clock::time_point{};
            }
            if (const std::size_t zero = weighted(shape.zeros); zero != 0) {
                sent += std::min(every, microseconds(500));
                if (zero != 3) send(0, run, static_cast<int>(zero));
            }
        } else if (const std::size_t start = weighted(shape.starts); start == 1) {
            first = between(2, 1'000'000'000);
        } else if (start == 2) {
            // The count, and the last one's tail, end at 2^64 - 1 or just below.
            first = UINT64_MAX - length - (counts == 1 ? 140 : 0) + 1 - pick(3);
        }
        for (std::uint64_t i = 0; i < length; ++i) {
            sent += every;
            send(first + i, run, 0);
        }
        if (run + 1 == counts) {
            const std::uint64_t last = first + length - 1;
            const std::uint64_t tail =
                10 *
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait_most).count() + 4);
            // On streams for a relay that sends nothing else.
            const bool streams_only = stream_permille >= 1000;
            for (std::uint64_t k = 1; k <= tail && last + k != 0; ++k) {
                sent += milliseconds(100);
                out.push_back(Arrival{last + k, streams_only ? sent + lag : sent, streams_only, run});
            }
        }
    }
    return out;
}

}  // namespace kestrin::feed::gap_relays
