#pragma once

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "base/lock.hpp"
#include "core_test_support.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/core_supervisor.hpp"

namespace vantrel {

// Into the supervisor, for the tests only (it names this struct its friend).
struct CoreSupervisorAccess {
    // Keeps every start, stop and notice waiting while the returned lock lives.
    [[nodiscard]] static std::unique_lock<std::mutex> hold(CoreSupervisor& supervisor) {
        return lock_surviving_poison(supervisor.mutex_);
    }

    // Drops the record without ending its Core: for a record that can no longer be released.
    static void forget_core(CoreSupervisor& supervisor) {
        auto lock = hold(supervisor);
        supervisor.core_.reset();
    }
};

} // namespace vantrel

namespace vantrel::test {

// Runs the Core operations as the service would, with the test Core (test_core.sh) beside the
// test executable and a control socket of the owner. Every test ends with no Core left.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "launching the Core needs root";
        }
        act_as_service();
        use_core("obey");
    }

    void TearDown() override {
        release_core_on_shutdown();
        // A test that broke the slot on purpose leaves a record that cannot be released.
        CoreSupervisorAccess::forget_core(MANAGED_CORE());
    }

    // How the test Core behaves: a mode of test_core.sh.
    static void use_core(const char* mode) { ::setenv("VANTREL_TEST_CORE", mode, 1); }

    pid_t start(const std::string& session) {
        return started_pid(start_operation(StartParams{socket.path(), session}), session);
    }

    std::string core_path() const { return executable_directory() + "/VantrelCore"; }

    ControlSocket socket;
};

} // namespace vantrel::test
