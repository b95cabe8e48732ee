#include <gtest/gtest.h>

#include "private_root.hpp"

// Every test process gets its own empty /run, so the helper's fixed socket path is private.
int main(int argc, char** argv) {
    vantrel::testing::enter_private_mounts({"/run"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
