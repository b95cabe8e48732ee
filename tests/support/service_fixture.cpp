/*
 * Prepares launch settings, a client and a shutdown check for service tests, with one id as owner
 * uid, owner gid and client identity.
 */
#include "service_fixture.hpp"

#include <sys/wait.h>
#include <utility>

#include "peer.hpp"
#include "private_root.hpp"

namespace vantrel::testing {

HelperLaunch service_launch() {
    HelperLaunch launch;
    launch.env["QUORVEX_HELPER_OWNER_UID"] = std::to_string(SERVICE_OWNER);
    launch.env["QUORVEX_HELPER_OWNER_GID"] = std::to_string(SERVICE_OWNER);
    launch.gid = SERVICE_OWNER;
    return launch;
}

// The private mount over /run must already be in place, or this changes the machine's own /run.
void ServiceFixture::SetUp() { make_directory("/run/vantrel", 0755); }

HttpClient ServiceFixture::owner_client() {
    UniqueFd fd = connect_as(SERVICE_OWNER, SERVICE_OWNER, SERVICE_SOCKET);
    // A failed connection is recorded, but the test goes on with an invalid descriptor.
    EXPECT_TRUE(fd.valid());
    return HttpClient(std::move(fd));
}

void ServiceFixture::expect_clean_stop(HelperProcess& helper, int signal) {
    helper.signal(signal);
    auto status = helper.wait();
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    // Being killed by the signal fails here: the process must exit by itself with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(helper.standard_output(), "");
    EXPECT_EQ(helper.standard_error(), "");
}

} // namespace vantrel::testing
