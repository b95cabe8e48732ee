#include "service/linux/registration/helper_executable.hpp"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "base/system.hpp"
#include "service/linux/registration/mount_table.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

namespace {

constexpr std::string_view TO_RUN_AS_SERVICE =
    " to run as a service; install the package instead of running an unpacked bundle";

ErrorChain refused(const std::string& subject_and_rule) {
    return ErrorChain(subject_and_rule + std::string(TO_RUN_AS_SERVICE));
}

bool root_controlled(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & 0022) == 0; }

struct LoadedProgram {
    ElfW(Addr) base = 0;
    const ElfW(Phdr) * headers = nullptr;
    ElfW(Half) header_count = 0;
};

// The main program is always the first object the dynamic linker lists, also when the linker
// was started as the program and loaded the helper itself.
LoadedProgram loaded_program() {
    LoadedProgram program;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<LoadedProgram*>(data) = {info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
            return 1;
        },
        &program);
    return program;
}

Result<std::string> read_at(int fd, std::size_t size, off_t offset) {
    std::string bytes(size, '\0');
    const std::size_t got = TRY(sys::pread(fd, bytes, offset));
    bytes.resize(got);
    return bytes;
}

// Whether the file open at `fd` is the program in memory: the same program headers and the
// same notes, which hold the build ID that the linker derives from the whole program. Started
// as `ld.so helper`, the kernel ran the loader, so /proc/self/exe names it while the helper is
// the program the loader mapped. Neither a name nor the auxiliary vector tells the two apart
// (newer loaders rewrite AT_PHDR and AT_EXECFN for the program they load); the bytes do.
Result<bool> is_loaded_program(int fd) {
    const LoadedProgram program = loaded_program();
    const std::string header_bytes = TRY(read_at(fd, sizeof(ElfW(Ehdr)), 0));
    ElfW(Ehdr) header{};
    if (header_bytes.size() != sizeof header || program.headers == nullptr) {
        return false;
    }
    std::memcpy(&header, header_bytes.data(), sizeof header);
    const std::size_t table_size = std::size_t{program.header_count} * sizeof(ElfW(Phdr));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum != program.header_count) {
        return false;
    }
    const std::string table = TRY(read_at(fd, table_size, static_cast<off_t>(header.e_phoff)));
    if (table.size() != table_size || std::memcmp(table.data(), program.headers, table_size) != 0) {
        return false;
    }
    for (ElfW(Half) i = 0; i < program.header_count; ++i) {
        const ElfW(Phdr)& segment = program.headers[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        const std::string note = TRY(read_at(fd, segment.p_filesz, static_cast<off_t>(segment.p_offset)));
        const auto* loaded = reinterpret_cast<const char*>(program.base + segment.p_vaddr);
        if (note.size() != segment.p_filesz || std::memcmp(note.data(), loaded, note.size()) != 0) {
            return false;
        }
    }
    return true;
}

struct Step {
    std::string path;
    std::string name;
    UniqueFd fd;
    struct stat status;
};

// Every component is opened beneath the descriptor of the one before and examined through its
// own descriptor, so what is checked is what the walk went through, whatever is renamed
// meanwhile.
Result<std::vector<Step>> walk(std::string_view path) {
    std::vector<Step> steps;
    UniqueFd root = TRY_CONTEXT(sys::open("/", O_PATH | O_DIRECTORY), "inspect /");
    const struct stat root_status = TRY_CONTEXT(sys::fstat(root.get()), "inspect /");
    steps.push_back({"/", "", std::move(root), root_status});
    std::string walked;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string name(path.substr(start, end - start));
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        // The mounts were looked up by the path's components, which therefore must be its own.
        if (name == "." || name == "..") {
            return fail("helper executable path " + std::string(path) + " is not canonical");
        }
        walked += "/" + name;
        UniqueFd fd = TRY_CONTEXT(sys::openat(steps.back().fd.get(), name, O_PATH | O_NOFOLLOW), "inspect " + walked);
        const struct stat status = TRY_CONTEXT(sys::fstat(fd.get()), "inspect " + walked);
        if (S_ISLNK(status.st_mode)) {
            return fail(refused(walked + " must not be a symbolic link"));
        }
        steps.push_back({walked, name, std::move(fd), status});
    }
    return steps;
}

Status ensure_owned_by_root(const Step& step) {
    if (!root_controlled(step.status)) {
        return fail(refused(step.path + " must be owned by root and not writable by group or others"));
    }
    return {};
}

// What a mount covers shows through once it is unmounted, so it must pass the same test. A copy
// of the mount below, taken without the mounts on top of it, shows it.
Status ensure_covered_root_controlled(const Step& parent, const Step& mount_point) {
    auto tree = sys::open_tree(parent.fd.get(), "", AT_EMPTY_PATH | OPEN_TREE_CLONE);
    if (!tree && tree.error().os_error() == EPERM && sys::geteuid() != 0) {
        // Only root may copy a mount; a run without root registers nothing anyway, since the
        // registration lock refuses it.
        return {};
    }
    const std::string context = "inspect " + mount_point.path + " beneath its mount";
    const UniqueFd copy = TRY_CONTEXT(std::move(tree), context);
    const UniqueFd covered = TRY_CONTEXT(sys::openat(copy.get(), mount_point.name, O_PATH | O_NOFOLLOW), context);
    const struct stat status = TRY_CONTEXT(sys::fstat(covered.get()), context);
    if (S_ISLNK(status.st_mode) || !root_controlled(status)) {
        return fail(refused(mount_point.path +
                            " beneath the mount over it must be owned by root and not writable by group or others"));
    }
    return {};
}

Status ensure_root_controlled_mounts(std::string_view path, const std::vector<Step>& steps,
                                     const std::vector<MountCrossing>& crossings) {
    // The mounts were read from the table before the walk; each descriptor says which mount it
    // lies on, so a mount made or removed meanwhile cannot go unnoticed.
    std::size_t crossing = 0;
    for (std::size_t depth = 0; depth < steps.size(); ++depth) {
        while (crossing + 1 < crossings.size() && crossings[crossing + 1].depth <= depth) {
            ++crossing;
        }
        const auto id = TRY_CONTEXT(sys::mount_id(steps[depth].fd.get()), "inspect " + steps[depth].path);
        if (id && *id != crossings[crossing].mount.id) {
            return fail("the mounts on " + std::string(path) + " changed while they were checked; try again");
        }
    }
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        const MountCrossing& mounted = crossings[i];
        const std::string& mount_point = steps.at(mounted.depth).path;
        if (const auto refusal = mount_refusal(mounted.mount)) {
            return fail(refused("the mount at " + mount_point + " " + *refusal));
        }
        if (mounted.depth == 0) {
            continue;
        }
        if (i > 0 && crossings[i - 1].depth == mounted.depth) {
            return fail(refused(mount_point + " must not be covered by more than one mount"));
        }
        TRY(ensure_covered_root_controlled(steps[mounted.depth - 1], steps[mounted.depth]));
    }
    return {};
}

} // namespace

Result<std::string> helper_executable_path() {
    const std::string link = TRY_CONTEXT(sys::process_executable(), "resolve helper executable path");
    std::string path = TRY_CONTEXT(sys::realpath(link), "canonicalize helper executable path");
    const UniqueFd executable = TRY_CONTEXT(sys::open("/proc/self/exe", O_RDONLY), "read " + path);
    if (!TRY_CONTEXT(is_loaded_program(executable.get()), "read " + path)) {
        return fail("the running program is not " + path +
                    "; run the helper itself, not through the dynamic loader or another program");
    }
    return path;
}

Status ensure_installable_executable(std::string_view executable) {
    // Refused before anything is written: a unit systemd cannot load would be enabled but never
    // start, and would stand in the way of every later registration.
    if (const std::optional<std::string> refusal = unit_path_refusal(executable)) {
        return fail(*refusal);
    }
    const auto slash = executable.rfind('/');
    if (slash == std::string_view::npos || executable == "/") {
        return fail("helper executable has no parent directory");
    }
    const struct stat running = TRY_CONTEXT(sys::stat("/proc/self/exe"), "inspect " + std::string(executable));
    return ensure_root_controlled_chain(executable, {running.st_dev, running.st_ino});
}

Status ensure_root_controlled_chain(std::string_view path, FileIdentity expected) {
    if (!path.starts_with('/')) {
        return fail("helper executable path " + std::string(path) + " is not canonical");
    }
    const UniqueFd mounts = TRY_CONTEXT(sys::open("/proc/self/mountinfo", O_RDONLY), "read /proc/self/mountinfo");
    const std::string mountinfo = TRY_CONTEXT(sys::read_all(mounts.get()), "read /proc/self/mountinfo");
    const std::vector<MountEntry> table = TRY_CONTEXT(parse_mountinfo(mountinfo), "read /proc/self/mountinfo");
    const std::vector<MountCrossing> crossings = TRY_CONTEXT(mounts_on_path(table, path), "read /proc/self/mountinfo");

    const std::vector<Step> steps = TRY(walk(path));
    if (steps.size() < 2) {
        return fail("helper executable has no parent directory");
    }
    const Step& file = steps.back();
    if (file.status.st_dev != expected.device || file.status.st_ino != expected.inode) {
        return fail(file.path + " is no longer the running helper; it was replaced while it was checked");
    }
    // The file first, then its directory, then the directories above from the top, so the
    // directory named is the outermost one a user other than root controls.
    TRY(ensure_owned_by_root(file));
    TRY(ensure_owned_by_root(steps[steps.size() - 2]));
    for (std::size_t i = 0; i + 2 < steps.size(); ++i) {
        TRY(ensure_owned_by_root(steps[i]));
    }
    return ensure_root_controlled_mounts(path, steps, crossings);
}

} // namespace vantrel
