// The sequence-gap check over a matrix of random relays: for each shape of relay (a cell), many
// seeds, each relay fed to the check with the shipped settings as a relay client does and what
// it told judged number by number. Each test prints a line for each of its cells; the seeds of
// a cell are set by KESTRIN_MATRIX_SEEDS when given (a longer sweep run by hand).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/feed.hpp"
#include "support/seq_gap_relays.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIN_MATRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRIN_MATRIX_SANITIZED 1
#endif
#endif

namespace kestrin::feed {
namespace {

using namespace std::chrono_literals;
using gap_relays::Arrival;
using gap_relays::Clock;
using gap_relays::Findings;
using gap_relays::judge_findings;
using gap_relays::judge_run;
using gap_relays::relay_shaped;
using gap_relays::RelayShape;
using gap_relays::Told;

// A relay client's settings.
constexpr auto hold = 500ms;
constexpr auto wait_most = 10s;
// How much later than the wait a number may be told: a timer's marks are merged within an
// eighth of the hold, and the relays' tails go on a message each 100 ms.
constexpr auto slack = 1s;

#ifdef KESTRIN_MATRIX_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The seeds of each cell: KESTRIN_MATRIX_SEEDS when set, else a few under a sanitizer, else
// `plain`.
std::uint64_t seeds_of_a_cell(std::uint64_t plain) {
    if (const char* given = std::getenv("KESTRIN_MATRIX_SEEDS")) {
        const std::uint64_t n = std::strtoull(given, nullptr, 10);
        if (n > 0) return n;
    }
    return sanitized ? 3 : plain;
}

struct Cell {
    std::string name;
    RelayShape shape;
};

// What the runs of one cell came to.
struct Tally {
    std::string cell;
    std::uint64_t runs = 0;
    std::uint64_t wrong_runs = 0;
    std::uint64_t untold_runs = 0;  // with a loss never told
    std::uint64_t lost = 0;
    std::uint64_t untold = 0;
    std::optional<std::uint64_t> first_wrong;  // its seed
    std::vector<std::string> first_wrong_notes;
    std::optional<std::uint64_t> first_untold;
};

// Seeds 1 to `seeds` of a cell, each a relay judged on its own. Prints the cell's line:
// matrix | cell | runs | wrong | untold runs | lost | untold [| the first wrong run] [| the first untold run]
Tally run_cell(const Cell& cell, std::uint64_t seeds) {
    Tally tally;
    tally.cell = cell.name;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        std::mt19937_64 rng(seed);
        const std::vector<Arrival> arrivals = relay_shaped(rng, cell.shape, hold, wait_most);
        const Findings found = judge_run(arrivals, hold, wait_most, slack);
        ++tally.runs;
        tally.lost += found.lost;
        tally.untold += found.untold;
        if (found.untold != 0 && tally.untold_runs++ == 0) tally.first_untold = seed;
        if (found.wrong != 0 && tally.wrong_runs++ == 0) {
            tally.first_wrong = seed;
            tally.first_wrong_notes = found.notes;
        }
    }
    std::ostringstream line;
    line << "matrix | " << std::left << std::setw(86) << tally.cell << " | runs " << tally.runs << " | wrong "
         << tally.wrong_runs << " | untold runs " << tally.untold_runs << " | lost " << tally.lost << " | untold "
         << tally.untold;
    if (tally.first_wrong) {
        line << " | wrong seed " << *tally.first_wrong << ":";
        for (std::size_t i = 0; i < tally.first_wrong_notes.size() && i < 3; ++i)
            line << (i == 0 ? " " : "; ") << tally.first_wrong_notes[i];
    }
    if (tally.first_untold) line << " | untold seed " << *tally.first_untold;
    std::cout << line.str() << std::endl;
    return tally;
}

std::string ms_text(std::chrono::microseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// One count, no restart, a few seconds long at 1 or 5 messages a ms: one message in
// `one_in` on a stream, up to 3 s behind the datagrams (the lag drifting); datagrams held back
// up to 0 to 150 ms, 0 to 5 % of them lost.
std::vector<Cell> one_count_cells(std::uint64_t one_in) {
    std::vector<Cell> cells;
    for (const std::uint64_t a_ms : {std::uint64_t{1}, std::uint64_t{5}}) {
        for (const std::chrono::microseconds disorder : {0ms, 30ms, 80ms, 150ms}) {
            RelayShape s;
            s.counts_least = 1;
            s.counts_most = 1;
            s.length_least = 2'000 * a_ms;  // 2 to 6 s
            s.length_most = 6'000 * a_ms;
            s.every_least = std::chrono::microseconds(1000 / a_ms);
            s.every_most = s.every_least;
            s.stream_permille = {1000 / one_in};
            s.lost_permille = {0, 10, 30, 50};
            s.datagram_disorder = {disorder};
            s.stream_lag = {20ms, 500ms, 3000ms};
            cells.push_back(Cell{"one count, 1 in " + std::to_string(one_in) + " on streams, " + std::to_string(a_ms) +
                                     " a ms, datagrams held up to " + ms_text(disorder),
                                 s});
        }
    }
    return cells;
}

// Nothing told wrong and no loss left untold, in any cell.
void expect_one_count_held(std::uint64_t one_in) {
    const std::uint64_t seeds = seeds_of_a_cell(500);
    for (const Cell& cell : one_count_cells(one_in)) {
        const Tally t = run_cell(cell, seeds);
        EXPECT_EQ(t.wrong_runs, 0u) << cell.name << ": the first wrong seed " << t.first_wrong.value_or(0);
        EXPECT_EQ(t.untold_runs, 0u) << cell.name << ": the first seed with a loss untold "
                                     << t.first_untold.value_or(0);
    }
}

TEST(SeqGapMatrix, OneCountAStreamIn2) { expect_one_count_held(2); }
TEST(SeqGapMatrix, OneCountAStreamIn100) { expect_one_count_held(100); }
TEST(SeqGapMatrix, OneCountAStreamIn1000) { expect_one_count_held(1000); }

// Two or three counts of 300 to 6,300 numbers, a message a ms, each count after the first back
// to 1 (directly, or after a 0 by datagram or on a stream) after a pause of exactly 0, 100 ms or
// 2 s; one message in 2, 50 or 1,000 on a stream, the streams in order among themselves across
// the counts (their lag going on across a restart) but for those resent, held back a further 50
// to 450 ms, as often as datagrams are lost (0 to 5 %); datagrams held back up to 5 or 80 ms.
std::vector<Cell> restart_cells(bool through_zero) {
    std::vector<Cell> cells;
    for (const std::chrono::microseconds pause : {0ms, 100ms, 2000ms}) {
        for (const std::uint64_t one_in : {std::uint64_t{2}, std::uint64_t{50}, std::uint64_t{1000}}) {
            for (const std::chrono::microseconds disorder : {5ms, 80ms}) {
                RelayShape s;
                s.counts_least = 2;
                s.counts_most = 3;
                s.pause_exactly = {pause};
                s.zeros = through_zero ? std::array<int, 4>{0, 1, 1, 0} : std::array<int, 4>{1, 0, 0, 0};
                s.stream_permille = {1000 / one_in};
                s.datagram_disorder = {disorder};
                s.resent_as_lost = true;
                cells.push_back(Cell{std::string("restarts ") + (through_zero ? "through a 0" : "back to 1") +
                                         ", paused " + ms_text(pause) + ", 1 in " + std::to_string(one_in) +
                                         " on streams, datagrams held up to " + ms_text(disorder),
                                     s});
            }
        }
    }
    return cells;
}

// Nothing told wrong in any cell; of all the losses of both kinds of restart, at most one in
// 10,000 left untold.
TEST(SeqGapMatrix, Restarts) {
    const std::uint64_t seeds = seeds_of_a_cell(500);
    std::uint64_t lost = 0;
    std::uint64_t untold = 0;
    for (const bool through_zero : {false, true}) {
        for (const Cell& cell : restart_cells(through_zero)) {
            const Tally t = run_cell(cell, seeds);
            EXPECT_EQ(t.wrong_runs, 0u) << cell.name << ": the first wrong seed " << t.first_wrong.value_or(0);
            lost += t.lost;
            untold += t.untold;
        }
    }
    std::cout << "matrix restarts: " << untold << " of " << lost << " losses untold" << std::endl;
    EXPECT_LE(untold * 10'000, lost) << untold << " of " << lost << " losses untold";
}

// One to four counts, every other number on a stream up to 3 s behind the datagrams, a stream
// message resent 50 to 400 ms late as often as a datagram is lost (0 to 5 %), and each count's
// streams with a lag of their own, drawn afresh at its start: the streams of a new count may
// overtake those of the count before by seconds. A late stream message of the count before that
// comes just above a newer count's numbers is taken for that count's: when it then goes quiet
// (the runs' last count slows to a message each 100 ms) or starts again before reaching it, the
// numbers between are told. At most one run in 100 of a cell tells so.
TEST(SeqGapMatrix, CountsWhoseStreamsOvertakeTheCountsBefore) {
    const std::uint64_t seeds = seeds_of_a_cell(1500);
    for (std::uint64_t counts = 1; counts <= 4; ++counts) {
        RelayShape s;
        s.counts_least = counts;
        s.counts_most = counts;
        s.stream_permille = {500};
        s.stream_lag = {3000ms};
        s.lag_afresh = true;
        s.resent_as_lost = true;
        s.resent_least = 50ms;
        s.resent_most = 400ms;
        const Cell cell{std::to_string(counts) + " count(s), every other on a stream up to 3 s behind, " +
                            "a new count's lag drawn afresh",
                        s};
        const Tally t = run_cell(cell, seeds);
        EXPECT_LE(t.wrong_runs * 100, t.runs) << cell.name << ": the first wrong seed " << t.first_wrong.value_or(0);
    }
}

// The judge itself, on orders written by hand: numbers 1 to 10 of a count, a ms apart (a second
// count the same, 100 ms on, where a case says), and what was told when.
TEST(SeqGapJudge, CountsWhatIsWrongUntoldAndLost) {
    const Clock::time_point start = Clock::time_point{} + 1h;
    const auto at = [&](std::uint64_t n) { return start + std::chrono::milliseconds(n); };
    struct Case {
        std::string name;
        std::vector<std::uint64_t> lost;         // of the first count
        std::vector<std::uint64_t> lost_second;  // of a second count (none: no second count)
        bool second = false;
        std::vector<Told> told;
        std::uint64_t wrong;
        std::uint64_t untold;
        std::uint64_t lost_all;
    };
    const SeqGap five{1, 4, 6};
    const std::vector<Case> cases = {
        {"nothing lost, nothing told", {}, {}, false, {}, 0, 0, 0},
        {"5 lost, told a hold after 6 came", {5}, {}, false, {{five, at(6) + hold}}, 0, 0, 1},
        {"5 lost, told at the end of the wait", {5}, {}, false, {{five, at(6) + wait_most + slack}}, 0, 0, 1},
        {"5 lost, never told", {5}, {}, false, {}, 0, 1, 1},
        {"5 lost, told before its hold", {5}, {}, false, {{five, at(6) + hold - 1ms}}, 1, 0, 1},
        {"5 lost, told past the wait", {5}, {}, false, {{five, at(6) + wait_most + slack + 1ms}}, 1, 0, 1},
        {"5 lost, told twice", {5}, {}, false, {{five, at(6) + hold}, {five, at(6) + hold}}, 1, 0, 1},
        {"5 and 6 lost, only 5 told", {5, 6}, {}, false, {{five, at(7) + hold}}, 0, 1, 2},
        {"nothing lost, 5 told", {}, {}, false, {{five, at(6) + hold}}, 1, 0, 0},
        {"5 lost in one count, came in the other, told once", {5}, {}, true, {{five, at(6) + hold}}, 0, 0, 1},
        {"5 lost in both counts, told once", {5}, {5}, true, {{five, at(106) + hold}}, 0, 1, 2},
        {"5 lost in both counts, told twice", {5}, {5}, true, {{five, at(6) + hold}, {five, at(106) + hold}}, 0, 0, 2},
        // Told in no count's range, and so more often than it was lost.
        {"20 told", {}, {}, false, {{SeqGap{1, 19, 21}, at(10) + hold}}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Arrival> arrivals;
        for (std::size_t run = 0; run < (c.second ? 2u : 1u); ++run) {
            const auto& lost = run == 0 ? c.lost : c.lost_second;
            for (std::uint64_t n = 1; n <= 10; ++n) {
                if (std::find(lost.begin(), lost.end(), n) == lost.end())
                    arrivals.push_back(Arrival{n, at(n + 100 * run), false, run});
            }
        }
        const Findings found = judge_findings(arrivals, c.told, hold, wait_most, slack);
        EXPECT_EQ(found.wrong, c.wrong);
        EXPECT_EQ(found.untold, c.untold);
        EXPECT_EQ(found.lost, c.lost_all);
        EXPECT_EQ(found.notes.empty(), c.wrong == 0 && c.untold == 0);
    }
}

}  // namespace
}  // namespace kestrin::feed
