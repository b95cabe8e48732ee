#pragma once

#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "helper_process.hpp"
#include "http_client.hpp"

namespace vantrel::testing {

// The owner the service under test serves, and where its socket is (in the private /run).
inline constexpr std::uint32_t SERVICE_OWNER = 4242;
inline const std::string SERVICE_SOCKET = "/run/vantrel/helper.sock";

// The service started for SERVICE_OWNER as its unit file starts it: the owner variables set and
// the owner's group as the service's group.
HelperLaunch service_launch();

// A test of the real service inside a private /run.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // A client connected to the service's socket as the owner.
    HttpClient owner_client();

    // Ends the service with `signal` and checks that it stopped cleanly and said nothing.
    void expect_clean_stop(HelperProcess& helper, int signal = SIGTERM);
};

} // namespace vantrel::testing
