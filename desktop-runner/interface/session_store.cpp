/*
 * Keeps one session on disk as a small key file, so that a later run can pick it up. The
 * constructor only builds the paths; an empty runtime directory leaves them empty, and each
 * operation checks for that first. Loading treats whatever it cannot accept as no session at all,
 * while saving reports why it failed. Both require the directory to pass the same ownership and
 * mode check.
 */
#include "session_store.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include "base/system.hpp"
#include "client/control_protocol.hpp"
#include "client/protocol.hpp"

namespace vantrel::interface {

namespace {

constexpr const char* GROUP = "session";

// The directory, made if missing; one that is not this user's own and closed to others is not
// used, since whoever can write there could point the app at a socket of their choosing.
Status private_directory(const std::string& path) {
    // EEXIST is accepted, but it does not say what exists there or whose it is, hence the
    // inspection that follows.
    if (Status made = sys::mkdir(path, 0700); !made && made.error().os_error() != EEXIST) {
        return fail(made.error().context("create " + path));
    }
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test. The mask covers group and other bits: 0755 & 077 is 055 and is refused, 0700 gives 0.
    const struct stat found = TRY_CONTEXT(sys::lstat(path), "inspect " + path);
    if (!S_ISDIR(found.st_mode) || found.st_uid != sys::geteuid() || (found.st_mode & 077) != 0) {
        return fail("secure " + path + ": it is not a directory that only this user can enter");
    }
    return {};
}

} // namespace

SessionStore::SessionStore(std::string runtime_directory) {
    if (!runtime_directory.empty()) {
        directory_ = runtime_directory + "/vantrel-vpn";
        file_ = directory_ + "/session";
    }
}

std::optional<RememberedSession> SessionStore::load() const {
    if (file_.empty()) {
        return std::nullopt;
    }
    const Result<struct stat> found = sys::lstat(file_);
    // The file is looked at first, so loading with nothing remembered returns before
    // private_directory could create the directory.
    if (!found || !S_ISREG(found->st_mode) || found->st_uid != sys::geteuid() || !private_directory(directory_)) {
        return std::nullopt;
    }
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    g_autofree gchar* id = g_key_file_get_string(keys, GROUP, "id", nullptr);
    g_autofree gchar* socket = g_key_file_get_string(keys, GROUP, "control-socket", nullptr);
    // Both values are required and checked for form, since the file's content is only text until
    // then.
    if (id == nullptr || socket == nullptr || !client::is_session_id(id) || !client::is_control_address(socket)) {
        return std::nullopt;
    }
    RememberedSession session{id, socket, std::nullopt, std::nullopt};
    GError* error = nullptr;
    const gint64 pid = g_key_file_get_int64(keys, GROUP, "core-pid", &error);
    // A missing or unreadable number sets the error and merely leaves the field empty; the session
    // still counts. Zero and negative values are dropped too, as they name no single process.
    if (error == nullptr && pid > 0) {
        session.core_pid = pid;
    }
    // GLib expects an empty error on entry, so it is cleared before the next read uses it.
    g_clear_error(&error);
    const gint64 since = g_key_file_get_int64(keys, GROUP, "connected-since", &error);
    if (error == nullptr && since > 0) {
        session.connected_since = since;
    }
    g_clear_error(&error);
    return session;
}

Status SessionStore::save(const RememberedSession& session) const {
    if (file_.empty()) {
        return fail("remember the session: XDG_RUNTIME_DIR is not set");
    }
    TRY(private_directory(directory_));
    g_autoptr(GKeyFile) keys = g_key_file_new();
    g_key_file_set_string(keys, GROUP, "id", session.id.c_str());
    g_key_file_set_string(keys, GROUP, "control-socket", session.control_socket.c_str());
    // An unset value gets no key, which load reads back as an empty optional.
    if (session.core_pid) {
        g_key_file_set_int64(keys, GROUP, "core-pid", *session.core_pid);
    }
    if (session.connected_since) {
        g_key_file_set_int64(keys, GROUP, "connected-since", *session.connected_since);
    }
    gsize length = 0;
    g_autofree gchar* text = g_key_file_to_data(keys, &length, nullptr);
    GError* error = nullptr;
    // The consistent mode replaces the file as a whole, so a reader finds either the old session
    // or the new one, not half of it.
    if (!g_file_set_contents_full(file_.c_str(), text, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        // Copied before the error that owns the text is freed.
        std::string why = error->message;
        g_error_free(error);
        return fail("write " + file_ + ": " + why);
    }
    return {};
}

void SessionStore::forget() const {
    if (!file_.empty()) {
        (void)sys::unlink(file_); // Nothing remembered is what is wanted either way.
    }
}

} // namespace vantrel::interface
