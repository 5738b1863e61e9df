#include "kestrin/runtime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_watch.hpp"

namespace kestrin::rt {
namespace {

using namespace std::chrono_literals;
using testing::expect_log;

// Every body runs on a strand, as every task does (see spawn).
template <typename F>
void run(F body, int threads = 1) {
    testing::run_on_strand(std::move(body), threads);
}

TEST(Channel, BufferedItemsArriveBeforeClosedAndInOrder) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<int>(ex, 4);
        for (int i = 0; i < 4; ++i) {
            const bool sent = co_await tx.send(i);
            EXPECT_TRUE(sent);
        }
        tx.reset();
        for (int i = 0; i < 4; ++i) {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::optional<int>(i));
        }
        {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::nullopt);
        }
        {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::nullopt);  // and on every later call
        }
    });
}

TEST(Channel, SendWaitsWhileFullThenFailsOnceReceiverIsGone) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<int>(ex, 2);
        {
            const auto got = co_await tx.send(1);
            EXPECT_TRUE(got);
        }
        {
            const auto got = co_await tx.send(2);
            EXPECT_TRUE(got);
        }
        EXPECT_FALSE(tx.try_send(3));
        std::optional<bool> third;
        auto waiting = spawn(ex, [](Sender<int> t, std::optional<bool>& out) -> awaitable<void> {
            out = co_await t.send(3);
        }(tx, third));
        co_await sleep(5ms);
        EXPECT_FALSE(third.has_value()) << "a send into a full channel must wait";
        rx.reset();  // the receiver goes away while the send waits
        co_await waiting.join();
        EXPECT_EQ(third, std::optional<bool>(false));
        {
            const auto got = co_await tx.send(4);
            EXPECT_FALSE(got);
        }
        EXPECT_TRUE(tx.is_closed());
    });
}

TEST(Channel, SendCompletesWhenRoomIsMade) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<std::string>(ex, 1);
        {
            const auto got = co_await tx.send("a");
            EXPECT_TRUE(got);
        }
        auto waiting = spawn(ex, [](Sender<std::string> t) -> awaitable<void> {
            {
                const auto got = co_await t.send("b");
                EXPECT_TRUE(got);
            }
        }(tx));
        {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::optional<std::string>("a"));
        }
        {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::optional<std::string>("b"));
        }
        co_await waiting.join();
    });
}

// Many producers on several threads: every value arrives exactly once, each producer's values
// in order, and the channel reports closed only after the last one.
TEST(Channel, StressManyProducersOnAThreadPool) {
    constexpr int producers = 8, per_producer = 5000;
    std::vector<int> next(producers, 0);
    int received = 0;
    run(
        [&](Executor ex) -> awaitable<void> {
            auto [tx, rx] = channel<std::pair<int, int>>(ex, 16);
            for (int p = 0; p < producers; ++p) {
                spawn(ex, [](Sender<std::pair<int, int>> t, int id) -> awaitable<void> {
                    for (int i = 0; i < per_producer; ++i) {
                        std::pair<int, int> value{id, i};
                        const bool sent = co_await t.send(value);
                        if (!sent) co_return;
                    }
                }(tx, p));
            }
            tx.reset();
            for (;;) {
                auto item = co_await rx.recv();
                if (!item) break;
                auto [id, i] = *item;
                EXPECT_EQ(next[static_cast<std::size_t>(id)], i);
                next[static_cast<std::size_t>(id)] = i + 1;
                ++received;
            }
        },
        4);
    EXPECT_EQ(received, producers * per_producer);
}

// A receive raced against a short timer: when both complete in one turn, the value must still
// be reported. Counts every value.
TEST(Select, NoValueLostAgainstATimer) {
    constexpr int total = 20000;
    int got = 0;
    run(
        [&](Executor ex) -> awaitable<void> {
            auto [tx, rx] = channel<int>(ex, 8);
            spawn(ex, [](Sender<int> t) -> awaitable<void> {
                for (int i = 0; i < total; ++i) co_await t.send(i);
            }(std::move(tx)));
            asio::steady_timer timer(ex);
            int expected = 0;
            for (;;) {
                timer.expires_after(20us);
                auto [order, rec_ec, value, timer_ec] =
                    co_await select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
                (void)order;
                (void)timer_ec;
                if (rec_ec) continue;  // cancelled: it took nothing
                if (!value) break;     // closed
                EXPECT_EQ(*value, expected);
                expected = *value + 1;
                ++got;
            }
        },
        3);
    EXPECT_EQ(got, total);
}

TEST(Select, BiasedChoiceSeesBothWhenBothAreReady) {
    run([](Executor ex) -> awaitable<void> {
        auto [stop_tx, stop_rx] = shutdown_signal(ex);
        auto [tx, rx] = channel<int>(ex, 4);
        co_await tx.send(7);
        stop_tx.send(true);
        auto [order, stop_ec, changed, rec_ec, value] =
            co_await select(stop_rx.async_changed(asio::deferred), rx.async_recv(asio::deferred));
        (void)order;
        EXPECT_FALSE(stop_ec);
        EXPECT_TRUE(changed);
        // Both were ready: the value was taken and is reported, not lost.
        EXPECT_FALSE(rec_ec);
        EXPECT_EQ(value, std::optional<int>(7));
    });
}

TEST(Watch, ChangeMadeWhileBusyIsSeen) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = shutdown_signal(ex);
        auto clone = rx;
        EXPECT_FALSE(rx.has_changed());
        tx.send(true);  // nobody is waiting yet
        {
            const auto got = co_await rx.changed();
            EXPECT_TRUE(got);
        }
        EXPECT_TRUE(rx.borrow());
        {
            const auto got = co_await clone.changed();
            EXPECT_TRUE(got);  // clones keep their own version
        }
        tx.reset();
        {
            const auto got = co_await rx.changed();
            EXPECT_FALSE(got);  // sender gone: completes at once, every time
        }
        {
            const auto got = co_await rx.changed();
            EXPECT_FALSE(got);
        }
    });
}

awaitable<void> expect_wait_for_stop_ends(Executor ex, bool drop_only) {
    auto [tx, rx] = shutdown_signal(ex);
    bool ended = false;
    auto t = spawn(ex, [](ShutdownReceiver r, bool& out) -> awaitable<void> {
        co_await wait_for_stop(r);
        out = true;
    }(rx, ended));
    co_await sleep(2ms);
    EXPECT_FALSE(ended);
    if (!drop_only) tx.send(true);
    tx.reset();
    co_await t.join();
    EXPECT_TRUE(ended);
}

TEST(Watch, WaitForStopEndsOnTrueOrOnSenderGone) {
    run([](Executor ex) -> awaitable<void> {
        co_await expect_wait_for_stop_ends(ex, false);
        co_await expect_wait_for_stop_ends(ex, true);
    });
}

TEST(Watch, StressNoWakeupLostAcrossThreads) {
    constexpr int rounds = 2000;
    run(
        [](Executor ex) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                auto [tx, rx] = shutdown_signal(ex);
                auto waiter = spawn(ex, [](ShutdownReceiver r) -> awaitable<void> {
                    co_await wait_for_stop(r);
                }(rx));
                tx.send(true);
                co_await waiter.join();
            }
        },
        4);
}

TEST(Task, AbortEndsTheTaskAtItsNextWait) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<int>(ex, 1);
        bool after_wait = false;
        auto t = spawn(ex, [](Receiver<int> r, bool& reached) -> awaitable<void> {
            co_await r.recv();  // never gets anything
            reached = true;
        }(std::move(rx), after_wait));
        co_await sleep(2ms);
        t.abort();
        co_await t.join();
        EXPECT_TRUE(t.finished());
        EXPECT_FALSE(after_wait);
        // The aborted task dropped its receiver: sends fail now.
        {
            const auto got = co_await tx.send(1);
            EXPECT_FALSE(got);
        }
    });
}

TEST(Task, AbortOfABusyTaskTakesEffectAtItsNextWait) {
    run(
        [](Executor ex) -> awaitable<void> {
            std::atomic<int> steps{0};
            auto t = spawn(ex, [](std::atomic<int>& n) -> awaitable<void> {
                for (;;) {
                    ++n;
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
            }(steps));
            co_await sleep(2ms);
            t.abort();
            co_await t.join();
            const int at_end = steps.load();
            co_await sleep(2ms);
            EXPECT_EQ(steps.load(), at_end);
        },
        2);
}

TEST(Task, EscapingExceptionIsLoggedAndJoinStillCompletes) {
    expect_log("Task exploder failed: boom");
    run([](Executor ex) -> awaitable<void> {
        auto t = spawn(ex, []() -> awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(), "exploder");
        co_await t.join();
        EXPECT_TRUE(t.finished());
    });
}

TEST(AsyncMutex, FifoHandOverAndCancelledWaitTakesNothing) {
    run([](Executor ex) -> awaitable<void> {
        AsyncMutex m(ex);
        std::vector<int> order;
        auto first = co_await m.lock();
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(spawn(ex, [](AsyncMutex& mu, std::vector<int>& o, int id) -> awaitable<void> {
                auto l = co_await mu.lock();
                o.push_back(id);
            }(m, order, i)));
            co_await sleep(1ms);  // queue them in a known order
        }
        auto cancelled = spawn(ex, [](AsyncMutex& mu, std::vector<int>& o) -> awaitable<void> {
            auto l = co_await mu.lock();
            o.push_back(99);
        }(m, order));
        co_await sleep(1ms);
        cancelled.abort();
        co_await cancelled.join();
        first.unlock();
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(m.try_lock().has_value());  // nobody kept it
    });
}

TEST(Interval, SkipsMissedTicks) {
    run([](Executor ex) -> awaitable<void> {
        Interval iv(ex, 10ms);
        const auto start = std::chrono::steady_clock::now();
        co_await iv.tick();  // first tick at once
        std::this_thread::sleep_for(55ms);  // miss several ticks
        co_await iv.tick();                 // due: completes at once
        const auto late = std::chrono::steady_clock::now();
        co_await iv.tick();  // the next point of the schedule, not a burst
        const auto next = std::chrono::steady_clock::now();
        EXPECT_GE(late - start, 55ms);
        // Not a catch-up burst: the tick after the late one waits for the schedule's next
        // point (60 ms or later from the start), however long the sleep overshot.
        EXPECT_GE(next - start, 59ms);
    });
}

// A tick that loses a select to a busier source is not lost from the schedule: under a
// stream that never pauses, ticks still come.
TEST(Interval, TicksKeepComingWhenOtherWorkWinsTheSelect) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<int>(ex, 4);
        auto producer = spawn(ex, [](Sender<int> t) -> awaitable<void> {
            for (int i = 0;; ++i) {
                const bool sent = co_await t.send(i);
                if (!sent) co_return;
                co_await sleep(1ms);
            }
        }(std::move(tx)));
        Interval iv(ex, 10ms);
        int ticks = 0;
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until) {
            auto [order, rec_ec, value, tick_ec] =
                co_await select(rx.async_recv(asio::deferred), iv.async_tick(asio::deferred));
            (void)order;
            (void)rec_ec;
            (void)value;
            if (!tick_ec) ++ticks;
        }
        rx.reset();
        co_await producer.join();
        EXPECT_GE(ticks, 5);
    });
}

}  // namespace
}  // namespace kestrin::rt
