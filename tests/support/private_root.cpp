/*
 * Mounts scratch filesystems in a separate mount namespace and builds directories; a failed
 * unshare, mount or final mkdir exits with status 2.
 */
#include "private_root.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace vantrel::testing {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test setup failed: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

} // namespace

void enter_private_mounts(std::initializer_list<const char*> paths) {
    if (::unshare(CLONE_NEWNS) != 0) {
        die("unshare(CLONE_NEWNS)");
    }
    // Mounts inherited as shared would otherwise pass the tmpfs mounts below back to the parent
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die("make / private");
    }
    for (const char* path : paths) {
        ::mkdir(path, 0755);
        if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            die(path);
        }
    }
}

void make_directory(const std::string& path, unsigned mode) {
    // For "/run/vantrel" this makes "/run"; the mkdir after the loop makes the rest.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    // An existing path passes; chmod then restores any mode bits the umask removed.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        die(path.c_str());
    }
    ::chmod(path.c_str(), mode);
}

} // namespace vantrel::testing
