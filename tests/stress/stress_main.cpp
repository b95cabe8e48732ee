#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "private_root.hpp"

namespace {

// systemd starts the service with descriptors 0, 1 and 2 only; whatever else the test runner
// left open must not reach the service (and through it the Core) either.
void keep_inherited_descriptors_from_children() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.push_back(std::stoi(entry->d_name));
        }
    }
    const int listing = ::dirfd(dir);
    for (int fd : fds) {
        if (fd > 2 && fd != listing) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::closedir(dir);
}

} // namespace

// The service's socket lives in a private /run.
int main(int argc, char** argv) {
    keep_inherited_descriptors_from_children();
    vantrel::testing::enter_private_mounts({"/run"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
