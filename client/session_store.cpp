#include "client/session_store.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utility>

#include "base/owned_file.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

constexpr off_t MOST_BYTES = 4096;
constexpr const char* DIRECTORY_NAME = "vantrel-vpn";
constexpr const char* FILE_NAME = "session";

// A directory that is not this user's own and closed to others is not used, since whoever can
// write there could point a client at a socket of their choosing.
Status check_private_directory(const std::string& path) {
    const struct stat found = TRY_CONTEXT(sys::lstat(path), "inspect " + path);
    if (!S_ISDIR(found.st_mode) || found.st_uid != sys::geteuid() || (found.st_mode & 077) != 0) {
        return fail("secure " + path + ": it is not a directory that only this user can enter");
    }
    return {};
}

// The directory, made if missing; only a writer makes it, so that a reader running as someone
// else (root under sudo -E) leaves no directory of its own in the user's runtime directory.
Status private_directory(const std::string& path) {
    if (Status made = sys::mkdir(path, 0700); !made && made.error().os_error() != EEXIST) {
        return fail(made.error().context("create " + path));
    }
    return check_private_directory(path);
}

// A new draft of its own beside `file`, so that writers at the same time never share one.
Result<std::pair<UniqueFd, std::string>> new_draft(const std::string& file) {
    std::string name = file + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(last_os_error().context("write a draft of " + file));
    }
    return std::pair<UniqueFd, std::string>(UniqueFd(fd), std::move(name));
}

} // namespace

SessionStore::SessionStore(std::string runtime_directory) {
    if (!runtime_directory.empty()) {
        directory_ = runtime_directory + "/" + DIRECTORY_NAME;
        file_ = directory_ + "/" + FILE_NAME;
    }
}

SessionStore SessionStore::of_this_user() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return SessionStore(runtime != nullptr && runtime[0] == '/' ? runtime : "");
}

std::optional<RememberedSession> SessionStore::load() const {
    if (file_.empty() || !check_private_directory(directory_)) {
        return std::nullopt;
    }
    Result<UniqueFd> file = sys::open(file_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        return std::nullopt;
    }
    const Result<struct stat> found = sys::fstat(file->get());
    if (!found || !S_ISREG(found->st_mode) || found->st_uid != sys::geteuid() || found->st_size > MOST_BYTES) {
        return std::nullopt;
    }
    const Result<std::string> text = sys::read_all(file->get());
    return text ? parse_session_text(*text) : std::nullopt;
}

std::optional<RememberedSession> session_of_user(uid_t uid, const std::string& runtime_base) {
    const std::string relative = std::to_string(uid) + "/" + DIRECTORY_NAME + "/" + FILE_NAME;
    const Result<std::string> text = read_owned_file(runtime_base, relative, uid, MOST_BYTES);
    return text ? parse_session_text(*text) : std::nullopt;
}

// Written beside the file and renamed over it, so that a reader sees the old session or the new.
Status SessionStore::save(const RememberedSession& session, Durability durability) const {
    if (file_.empty()) {
        return fail("remember the session: XDG_RUNTIME_DIR is not set");
    }
    TRY(private_directory(directory_));
    auto [file, draft] = TRY(new_draft(file_));
    Status written = sys::write_all(file.get(), session_text(session));
    if (written && durability == Durability::Synced) {
        written = sys::fsync(file.get());
    }
    if (written) {
        written = sys::rename(draft, file_);
    }
    if (!written) {
        (void)sys::unlink(draft); // Only this writer's own draft goes.
        return fail(written.error().context("write " + draft));
    }
    return {};
}

void SessionStore::forget() const {
    if (!file_.empty()) {
        (void)sys::unlink(file_); // Nothing remembered is what is wanted either way.
    }
}

void SessionStore::forget_if(const std::string& id) const {
    const std::optional<RememberedSession> remembered = load();
    if (remembered && remembered->id == id) {
        forget();
    }
}

} // namespace vantrel::client
