#include <gtest/gtest.h>

#include "kestrin/log.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests that do not capture still see what the code logs.
    kestrin::log::set_sink(std::make_shared<kestrin::log::ConsoleSink>(false));
    return RUN_ALL_TESTS();
}
