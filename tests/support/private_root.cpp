/*
 * Gives a test process its own view of the file system by mounting over chosen paths in a new
 * mount namespace. Source and build trees that the mounts would hide are opened first, then bound
 * back through those descriptors once every tmpfs is in place. A failed setup step ends the
 * process with status 2.
 */
#include "private_root.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace vantrel::testing {

namespace {

// Reads errno, so call it directly after the failed call.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test setup failed: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// Compares whole components: "/tmp/src" lies below "/tmp/", but "/tmpfs/src" does not, and neither
// does "/tmp" itself.
bool lies_below(std::string_view path, std::string_view directory) {
    while (directory.size() > 1 && directory.back() == '/') {
        directory.remove_suffix(1);
    }
    return path.size() > directory.size() && path.starts_with(directory) &&
           (directory == "/" || path[directory.size()] == '/');
}

} // namespace

void enter_private_mounts(std::initializer_list<const char*> paths) {
    if (::unshare(CLONE_NEWNS) != 0) {
        die("unshare(CLONE_NEWNS)");
    }
    // Without this, mounts made under a shared root would propagate back to the machine's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die("make / private");
    }
    // The tests run the build's own programs, and a checkout may lie below a directory masked
    // here (a clone in /tmp): each tree that would be hidden is held open now and bound back
    // in place on the empty tmpfs.
    std::vector<std::pair<std::string, UniqueFd>> hidden;
    for (const char* tree : {VANTREL_TEST_SOURCE_DIR, VANTREL_TEST_BUILD_DIR}) {
        bool covered = false;
        for (const char* path : paths) {
            covered = covered || lies_below(tree, path);
        }
        // A tree inside one already held returns with it: for /tmp/v and /tmp/v/build, only /tmp/v
        // is kept.
        for (const auto& kept : hidden) {
            covered = covered && !lies_below(tree, kept.first);
        }
        if (!covered) {
            continue;
        }
        UniqueFd held(::open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!held.valid()) {
            die(tree);
        }
        hidden.emplace_back(tree, std::move(held));
    }
    for (const char* path : paths) {
        ::mkdir(path, 0755);
        if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            die(path);
        }
    }
    for (const auto& [tree, held] : hidden) {
        make_directory(tree);
        // The tree's own path now leads into the tmpfs; the descriptor still reaches the original
        // directory.
        const std::string source = "/proc/self/fd/" + std::to_string(held.get());
        if (::mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            die(tree.c_str());
        }
    }
}

void make_directory(const std::string& path, unsigned mode) {
    // For "/run/a/b" this makes "/run" and "/run/a"; a failure here surfaces in the final mkdir.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    // An existing directory is accepted, and the chmod then applies `mode` regardless of the
    // umask.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        die(path.c_str());
    }
    ::chmod(path.c_str(), mode);
}

} // namespace vantrel::testing
