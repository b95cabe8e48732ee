// The private mounts the integration tests run in keep the checkout they run from reachable,
// wherever it lies, while still hiding the rest of a masked directory.

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper_process.hpp"
#include "private_root.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// Child exit codes: 0 all well; enter_private_mounts itself exits 2 when it cannot set up.
constexpr int HELPER_HIDDEN = 10;
constexpr int SOURCE_HIDDEN = 11;
constexpr int NOT_MASKED = 12;

TEST(PrivateMounts, MaskingTheDirectoryThatHoldsTheCheckoutKeepsItsProgramsReachable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    const fs::path source = fs::path(TEST_SOURCE_DIR).lexically_normal();
    const fs::path masked = source.parent_path();
    if (masked == masked.root_path()) {
        GTEST_SKIP() << "the checkout lies directly below /";
    }
    const std::string helper = helper_binary();
    ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;

    // A build tree outside the checkout but below the masked directory is bound back too.
    const fs::path below = fs::path(helper).lexically_relative(masked);
    const fs::path build_top = below.empty() || *below.begin() == ".." ? fs::path() : *below.begin();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The mask must stay a mask: beside the checkout, nothing of the directory shows.
        enter_private_mounts({masked.c_str()});
        if (::access(helper.c_str(), X_OK) != 0) {
            ::_exit(HELPER_HIDDEN);
        }
        if (::access((source / "CMakeLists.txt").c_str(), R_OK) != 0) {
            ::_exit(SOURCE_HIDDEN);
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(masked, error)) {
            if (entry.path().filename() != source.filename() && entry.path().filename() != build_top) {
                ::_exit(NOT_MASKED);
            }
        }
        ::_exit(error ? NOT_MASKED : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the helper is hidden, 11: the sources are, 12: " << masked
                                      << " is not masked";
}

} // namespace
} // namespace vantrel::testing
