#include <gtest/gtest.h>

#include "kestrin/log.hpp"
#include "support/log_watch.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests that do not capture still see what the code logs; a WARN or ERROR line that a test did
    // not declare fails it.
    auto watch = kestrin::testing::LogWatch::shared();
    watch->print_to(std::make_shared<kestrin::log::ConsoleSink>(false));
    kestrin::log::set_sink(watch);
    ::testing::UnitTest::GetInstance()->listeners().Append(new kestrin::testing::LogWatchListener);
    return RUN_ALL_TESTS();
}
