// The start-up thread that builds the context.
#include <pthread.h>

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "context/launch.hpp"

namespace kestrin_gui {
namespace {

TEST(StartupThread, BuildsTheContextOnANamedThreadWith8MiBStack) {
    std::size_t stack = 0;
    char name[16] = {};
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto ctx = build_context_on_startup_thread(embedded_page_assets(), [&](PageAssets assets) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = pthread_equal(caller, pthread_self()) == 0;
        return context_thread_main(assets);
    });
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
    EXPECT_STREQ(name, "ctx-create");
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(ctx->config.windows.at(0).label, "main");
}

TEST(StartupThread, FailureTexts) {
    const auto failing = [](PageAssets) -> webshell::ApplicationContext { throw std::logic_error("invalid version"); };
    const auto panicked = build_context_on_startup_thread(embedded_page_assets(), failing);
    ASSERT_FALSE(panicked.ok());
    EXPECT_EQ(panicked.error(), "the generated webshell `Context` panicked during creation");

    // A stack no system can give: the thread is never created.
    const auto no_thread = build_context_on_startup_thread(embedded_page_assets(), context_thread_main, SIZE_MAX / 2);
    ASSERT_FALSE(no_thread.ok());
    EXPECT_TRUE(no_thread.error().starts_with("unable to create thread with 8MiB stack: ")) << no_thread.error();
}

}  // namespace
}  // namespace kestrin_gui
