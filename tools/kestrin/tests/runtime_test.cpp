#include "kestrin/runtime/runtime.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/mutex.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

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
            std::string a = "a";
            const auto got = co_await tx.send(std::move(a));
            EXPECT_TRUE(got);
        }
        auto waiting = spawn(ex, [](Sender<std::string> t) -> awaitable<void> {
            {
                std::string b = "b";
                const auto got = co_await t.send(std::move(b));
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

// A batch queues what fits, in order, under one lock, and wakes a waiting receiver; a full
// channel takes nothing, and once the receiver is gone nothing is even made.
TEST(Channel, TryPushSomeQueuesWhatFits) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<int>(ex, 3);
        std::vector<int> made;
        const auto from = [&made](int base) {
            return [&made, base](std::size_t i) {
                made.push_back(base + static_cast<int>(i));
                return base + static_cast<int>(i);
            };
        };
        auto waiting = spawn(ex, [](Receiver<int>& r) -> awaitable<void> {
            const auto got = co_await r.recv();
            EXPECT_EQ(got, std::optional<int>(10));
        }(rx));
        co_await sleep(1ms);  // the receiver waits (either way it must get the first value)

        EXPECT_EQ(tx.try_push_some(5, from(10)), std::optional<std::size_t>(3));
        co_await waiting.join();
        EXPECT_EQ(tx.try_push_some(2, from(13)), std::optional<std::size_t>(1));
        EXPECT_EQ(tx.try_push_some(1, from(20)), std::optional<std::size_t>(0));
        EXPECT_EQ(made, (std::vector<int>{10, 11, 12, 13}));
        std::vector<int> got;
        while (auto v = rx.try_recv()) got.push_back(*v);
        EXPECT_EQ(got, (std::vector<int>{11, 12, 13}));

        rx.reset();
        EXPECT_EQ(tx.try_push_some(1, from(30)), std::nullopt);
        EXPECT_EQ(made.size(), 4u);
    });
}

// Items keep their order through the ring's wrap and growth; a batch receive takes at most
// what it is asked for, and the room it makes lets a waiting send through.
TEST(Channel, TryRecvSomeTakesInOrderThroughWrapAndGrowth) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<std::string>(ex, 20);
        // Long enough to live on the heap: a slot moved or dropped twice shows up under the sanitizers.
        const auto item = [](int i) { return std::string(40, 'x') + std::to_string(i); };
        int sent = 0;
        int taken = 0;
        std::vector<std::string> out;
        const auto take = [&](std::size_t max, std::size_t expected) {
            out.clear();
            EXPECT_EQ(rx.try_recv_some(out, max), expected);
            for (const auto& s : out) EXPECT_EQ(s, item(taken++));
        };
        for (; sent < 5; ++sent) EXPECT_TRUE(tx.try_send(item(sent)));
        take(3, 3);
        for (; sent < 23; ++sent) EXPECT_TRUE(tx.try_send(item(sent)));  // wraps, then grows twice
        EXPECT_FALSE(tx.try_send(item(sent))) << "the channel holds 20";
        std::optional<bool> waited;
        auto waiting =
            spawn(ex, [](Sender<std::string> t, std::string v, std::optional<bool>& result) -> awaitable<void> {
                result = co_await t.send(std::move(v));
            }(tx, item(sent++), waited));
        co_await sleep(1ms);
        EXPECT_FALSE(waited.has_value());
        take(7, 7);
        co_await waiting.join();
        EXPECT_EQ(waited, std::optional<bool>(true));
        take(100, 14);
        take(100, 0);
        EXPECT_EQ(taken, sent);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.try_send(item(sent++)));
        rx.reset();  // drops what is buffered
        EXPECT_FALSE(tx.try_send(item(sent)));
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
                auto got_one = co_await select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
                if (!got_one.ok<0>()) continue;  // cancelled: it took nothing
                const std::optional<int>& value = got_one.value<0>();
                if (!value) break;  // closed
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
        auto got = co_await select(stop_rx.async_changed(asio::deferred), rx.async_recv(asio::deferred));
        EXPECT_TRUE(got.ok<0>());
        EXPECT_TRUE(got.value<0>());
        EXPECT_EQ(got.index(), 0u);  // the first listed wins when both are ready
        // Both were ready: the value was taken and is reported, not lost.
        EXPECT_TRUE(got.ok<1>());
        EXPECT_EQ(got.value<1>(), std::optional<int>(7));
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
                auto waiter = spawn(ex, [](ShutdownReceiver r) -> awaitable<void> { co_await wait_for_stop(r); }(rx));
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
        auto t = spawn(
            ex,
            []() -> awaitable<void> {
                throw std::runtime_error("boom");
                co_return;
            }(),
            "exploder");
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
        co_await iv.tick();                 // first tick at once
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
            auto got = co_await select(rx.async_recv(asio::deferred), iv.async_tick(asio::deferred));
            if (got.ok<1>()) ++ticks;
        }
        rx.reset();
        co_await producer.join();
        EXPECT_GE(ticks, 5);
    });
}

TEST(Watch, StopRequestedOnTrueOrSenderGoneNotOnFalse) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = shutdown_signal(ex);
        EXPECT_FALSE(stop_requested(rx));
        tx.send(true);
        EXPECT_TRUE(stop_requested(rx));
        tx.send(false);  // taken back: no stop
        EXPECT_FALSE(stop_requested(rx));
        tx.reset();  // the session is over
        EXPECT_TRUE(stop_requested(rx));
        co_return;
    });
}

// A receiver moved (and its old place freed) while a wait started on it is pending: the wait
// marks the version seen for the receiver where it now lives.
TEST(Watch, ReceiverMovedDuringAWaitKeepsWhatTheWaitSaw) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = watch<int>(ex, 0);
        auto first = std::make_unique<WatchReceiver<int>>(rx);
        auto op = first->async_changed(asio::deferred);
        WatchReceiver<int> moved = std::move(*first);
        first.reset();
        tx.send(1);
        const bool changed = co_await std::move(op)(asio::use_awaitable);
        EXPECT_TRUE(changed);
        EXPECT_FALSE(moved.has_changed()) << "the wait's version must count for the moved receiver";
        tx.send(2);
        EXPECT_TRUE(moved.has_changed());
        const bool again = co_await moved.changed();
        EXPECT_TRUE(again);
        EXPECT_EQ(moved.borrow(), 2);
    });
}

// Every use of an empty handle other than reset, test and destroy fails with a clear error
// instead of touching a null state.
TEST(EmptyHandles, UseThrowsLogicErrorNamingTheHandle) {
    const std::vector<std::pair<std::string, std::function<void()>>> uses = {
        {"Sender",
         [] {
             Sender<int> tx;
             (void)tx.try_send(1);
         }},
        {"Sender",
         [] {
             Sender<int> tx;
             int v = 1;
             (void)tx.try_push(v);
         }},
        {"Sender",
         [] {
             Sender<int> tx;
             (void)tx.is_closed();
         }},
        {"Receiver",
         [] {
             Receiver<int> rx;
             (void)rx.try_recv();
         }},
        {"Receiver",
         [] {
             Receiver<int> rx;
             (void)rx.size();
         }},
        {"Receiver",
         [] {
             Receiver<int> rx;
             (void)rx.async_recv(asio::deferred);
         }},
        {"WatchSender",
         [] {
             WatchSender<int> tx;
             tx.send(1);
         }},
        {"WatchSender",
         [] {
             WatchSender<int> tx;
             (void)tx.subscribe();
         }},
        {"WatchReceiver",
         [] {
             WatchReceiver<int> rx;
             (void)rx.borrow();
         }},
        {"WatchReceiver",
         [] {
             WatchReceiver<int> rx;
             (void)rx.has_changed();
         }},
        {"WatchReceiver",
         [] {
             ShutdownReceiver rx;
             (void)stop_requested(rx);
         }},
        {"WatchReceiver",
         [] {
             WatchReceiver<int> rx;
             (void)rx.async_changed(asio::deferred);
         }},
        {"AsyncMutex",
         [] {
             asio::io_context ctx;
             AsyncMutex m(ctx.get_executor());
             AsyncMutex moved = std::move(m);
             (void)m.try_lock();  // NOLINT(bugprone-use-after-move): the point of the case
         }},
        {"TaskHandle",
         [] {
             TaskHandle t;
             (void)t.async_join(asio::deferred);
         }},
    };
    for (const auto& [handle, use] : uses) {
        try {
            use();
            ADD_FAILURE() << handle << ": no error";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(handle + " used while empty"), std::string::npos) << e.what();
        }
    }
    // What an empty handle allows.
    Sender<int> tx;
    Receiver<int> rx;
    TaskHandle task;
    EXPECT_FALSE(tx);
    EXPECT_FALSE(rx);
    tx.reset();
    rx.reset();
    task.abort();
    EXPECT_TRUE(task.finished());
    // In a coroutine the error comes out of the co_await.
    run([](Executor) -> awaitable<void> {
        Sender<int> empty;
        const int value = 1;
        bool threw = false;
        try {
            const bool sent = co_await empty.send(value);
            (void)sent;
        } catch (const std::logic_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        TaskHandle none;
        co_await none.join();  // no task: returns at once
    });
}

// A wait that can never complete (its frame holds the other end itself) ends with its context:
// destroying the context frees the frame and everything in it, as it does for Asio's own
// pending operations. Before, the queued wait and the state it waited on held each other.
TEST(Shutdown, PendingWaitsReleaseTheirFramesWithTheirContext) {
    using Body = std::function<awaitable<void>(Executor, std::shared_ptr<int>)>;
    const std::vector<std::pair<std::string, Body>> cases = {
        {"receive, own sender held",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             auto [tx, rx] = channel<int>(ex, 1);
             auto got = co_await rx.recv();
             (void)got;
             (void)token;
         }},
        {"send into a full channel, own receiver held",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             auto [tx, rx] = channel<int>(ex, 1);
             const int a = 1, b = 2;
             co_await tx.send(a);
             co_await tx.send(b);
             (void)token;
         }},
        {"watch, own sender held",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             auto [tx, rx] = shutdown_signal(ex);
             co_await wait_for_stop(rx);
             (void)token;
         }},
        {"lock held by the same frame",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             AsyncMutex m(ex);
             auto held = co_await m.lock();
             auto again = co_await m.lock();
             (void)token;
         }},
        {"join of a task that never ends",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             auto [tx, rx] = channel<int>(ex, 1);
             auto task = spawn(ex, [](Receiver<int> r) -> awaitable<void> {
                 auto got = co_await r.recv();
                 (void)got;
             }(std::move(rx)));
             co_await task.join();
             (void)token;
         }},
        {"select over two such waits",
         [](Executor ex, std::shared_ptr<int> token) -> awaitable<void> {
             auto [tx, rx] = channel<int>(ex, 1);
             auto [stop_tx, stop_rx] = shutdown_signal(ex);
             auto got = co_await select(stop_rx.async_changed(asio::deferred), rx.async_recv(asio::deferred));
             (void)got;
             (void)token;
         }},
    };
    for (const auto& [name, body] : cases) {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watched = token;
        {
            asio::io_context ctx;
            spawn(ctx.get_executor(), body(ctx.get_executor(), std::move(token)), name);
            for (int i = 0; i < 100 && ctx.poll() > 0; ++i) {
            }
            EXPECT_FALSE(watched.expired()) << name << ": the wait must still be pending";
        }
        EXPECT_TRUE(watched.expired()) << name << ": the frame outlived its context";
    }
}

// The lane runs all its tasks on one thread, never one of the pool's, whatever they wait on.
TEST(Runtime, TheLaneKeepsItsTasksOnOneThreadOfItsOwn) {
    std::mutex mutex;
    std::set<std::thread::id> lane_threads, pool_threads;
    std::atomic<int> finished{0};
    constexpr int tasks = 4;
    const auto record = [&](std::set<std::thread::id>& into) -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard l(mutex);
                into.insert(std::this_thread::get_id());
            }
            if (i % 50 == 0) co_await sleep(1ms);
            co_await asio::post(ex, asio::use_awaitable);
        }
        ++finished;
    };
    {
        Runtime runtime(2);
        for (int i = 0; i < tasks; ++i) {
            spawn(runtime.lane_executor(), record(lane_threads), "lane");
            spawn(runtime.executor(), record(pool_threads), "pool");
        }
        for (int i = 0; i < 1000 && finished.load() < 2 * tasks; ++i) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(finished.load(), 2 * tasks);
    EXPECT_EQ(lane_threads.size(), 1u);
    for (const auto& id : lane_threads) EXPECT_EQ(pool_threads.count(id), 0u);
}

// Tasks still waiting when the runtime ends are let go with it, also where a task on one side
// holds what a task on the other waits for (a channel's end, a lock).
TEST(Runtime, WaitsAcrossPoolAndLaneEndWithTheRuntime) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    std::atomic<int> waiting{0};
    {
        Runtime runtime(2);
        auto [tx, rx] = channel<int>(runtime.lane_executor(), 1);
        auto [back_tx, back_rx] = channel<int>(runtime.executor(), 1);
        auto mutex = std::make_shared<AsyncMutex>(runtime.executor());
        const auto receive = [&](Receiver<int> r, Sender<int> keep, std::shared_ptr<AsyncMutex> m,
                                 std::shared_ptr<int> held) -> awaitable<void> {
            auto guard = co_await m->lock();
            ++waiting;
            auto got = co_await r.recv();
            (void)got;
            (void)keep;
            (void)held;
        };
        const auto wait_for_lock = [&](Sender<int> keep, std::shared_ptr<AsyncMutex> m,
                                       std::shared_ptr<int> held) -> awaitable<void> {
            co_await sleep(20ms);
            ++waiting;
            auto guard = co_await m->lock();
            co_await sleep(1h);
            (void)keep;
            (void)held;
        };
        spawn(runtime.executor(), receive(std::move(rx), std::move(back_tx), mutex, token), "pool");
        spawn(runtime.lane_executor(), wait_for_lock(std::move(tx), mutex, token), "lane");
        token.reset();
        for (int i = 0; i < 500 && waiting.load() < 2; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(waiting.load(), 2);
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired()) << "a task outlived its runtime";
}

TEST(Select, TypedResultPerBranch) {
    run([](Executor ex) -> awaitable<void> {
        auto [tx, rx] = channel<std::string>(ex, 2);
        asio::steady_timer never(ex, std::chrono::hours(1));
        asio::steady_timer now(ex, std::chrono::steady_clock::duration::zero());
        {
            // Only the timer completes: the receive is cancelled having taken nothing.
            auto got = co_await select(rx.async_recv(asio::deferred), now.async_wait(asio::deferred));
            EXPECT_FALSE(got.ok<0>());
            EXPECT_EQ(got.error<0>(), asio::error::operation_aborted);
            EXPECT_TRUE(got.ok<1>());
            EXPECT_EQ(got.index(), 1u);
            EXPECT_EQ(got.completed_first(), 1u);
        }
        const std::string item = "x";
        co_await tx.send(item);
        {
            auto got = co_await select(never.async_wait(asio::deferred), rx.async_recv(asio::deferred));
            EXPECT_FALSE(got.ok<0>());
            EXPECT_TRUE(got.ok<1>());
            EXPECT_EQ(got.index(), 1u);
            EXPECT_EQ(got.value<1>(), std::optional<std::string>("x"));
        }
        tx.reset();
        {
            // Closed: the receive completes with success and an empty value.
            auto got = co_await select(rx.async_recv(asio::deferred), never.async_wait(asio::deferred));
            EXPECT_TRUE(got.ok<0>());
            EXPECT_EQ(got.value<0>(), std::nullopt);
        }
    });
}

}  // namespace
}  // namespace kestrin::rt
