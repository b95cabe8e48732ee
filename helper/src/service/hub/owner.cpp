#include "service/hub/owner.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>

#include "base/decimal.hpp"
#include "base/exit_status.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

// Writes an environment value as a string literal: escapes for quotes, backslashes and
// control characters, and \xHH for every byte that is not UTF-8.
std::string quoted_env_value(std::string_view bytes) {
    std::string out = "\"";
    // Takes one whole character of valid UTF-8, so `character` is never empty and a size above 1
    // means a multi-byte sequence.
    auto append_char = [&](std::string_view character) {
        unsigned char first = static_cast<unsigned char>(character.front());
        if (character.size() == 1) {
            switch (first) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            case '\0': out += "\\0"; return;
            default:
                if (first < 0x20 || first == 0x7F) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", first);
                    out += escaped;
                    return;
                }
            }
        } else if (first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) {
            // C1 control characters.
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(character[1]));
            out += escaped;
            return;
        }
        out += character;
    };
    // Each round writes the valid prefix, then the invalid bytes in hex, and drops both. For the
    // bytes 61 FF 62 the first round writes a\xFF and the second writes b.
    while (!bytes.empty()) {
        auto error = validate_utf8(bytes);
        std::string_view valid = bytes.substr(0, error ? error->index : bytes.size());
        for (std::size_t at = 0; at < valid.size();) {
            std::size_t width = 1;
            // Continuation bytes have 10 as their top two bits, so they belong to the character
            // that starts at `at`.
            while (at + width < valid.size() && (static_cast<unsigned char>(valid[at + width]) & 0xC0) == 0x80) {
                ++width;
            }
            append_char(valid.substr(at, width));
            at += width;
        }
        if (!error) {
            break;
        }
        // An error without a length makes the whole rest of the value count as invalid.
        std::size_t invalid = error->length.value_or(bytes.size() - error->index);
        for (std::size_t k = 0; k < invalid; ++k) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[error->index + k]));
            out += escaped;
        }
        bytes.remove_prefix(error->index + invalid);
    }
    out += '"';
    return out;
}

// An environment variable's value, when it is set and valid UTF-8.
std::optional<std::string_view> unicode_env(std::string_view name) {
    // getenv needs a terminated string, which a view does not promise, hence the copy of the name.
    // The view returned below points into the environment itself and must not be kept across a
    // change of that variable.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_utf8(value)) {
        return std::nullopt;
    }
    return std::string_view(value);
}

} // namespace

Result<std::uint32_t> read_id_env(std::string_view name) {
    const std::string variable(name);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) {
        return fail(ErrorChain(variable + " is not set", {"environment variable not found"}));
    }
    // A value that is not UTF-8 gets the same "is not set" headline as a missing one; the cause
    // attached to the error tells them apart and shows the bytes in escaped form.
    if (!is_utf8(value)) {
        return fail(ErrorChain(variable + " is not set",
                               {"environment variable was not valid unicode: " + quoted_env_value(value)}));
    }
    auto id = parse_owner_id(value);
    if (!id) {
        return fail(std::move(id).error().context(variable + " is not a usable ID"));
    }
    return *id;
}

Result<HelperOwner> owner_from_env() {
    std::uint32_t uid = TRY(read_id_env(OWNER_UID_VARIABLE));
    std::uint32_t gid = TRY(read_id_env(OWNER_GID_VARIABLE));
    return HelperOwner{uid, gid};
}

Result<HelperOwner> invoking_owner() {
    std::optional<std::uint32_t> uid;
    // PKEXEC_UID wins when both are set. A variable that is missing or not UTF-8 is passed over,
    // but the first readable one decides: if PKEXEC_UID holds "abc", the call fails and does not
    // fall back to SUDO_UID.
    for (std::string_view name : {"PKEXEC_UID", "SUDO_UID"}) {
        auto value = unicode_env(name);
        if (!value) {
            continue;
        }
        uid = TRY_CONTEXT(parse_owner_id(*value), "the invoking user ID is not usable");
        break;
    }
    if (!uid) {
        return fail("neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec");
    }

    // The text is rebuilt from the parsed number, so a value given as "+1000" reaches `id` as
    // "1000".
    const std::string uid_text = std::to_string(*uid);
    ProgramOutcome outcome =
        TRY_CONTEXT(run_program("id", {"-g", uid_text}, ChildStreams::Capture), "query the invoking user");
    // The exit code has meaning only if the child exited normally, so WIFEXITED is tested first;
    // death by a signal also counts as failure.
    if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
        return fail("id -g " + uid_text + " failed with " + exit_status_text(outcome.wait_status));
    }
    if (auto error = validate_utf8(outcome.standard_output)) {
        return fail(ErrorChain("id returned invalid UTF-8", {utf8_error_text(*error)}));
    }
    // Trimming removes the line end that `id` prints, and output of white space alone gets its own
    // message.
    std::string_view group = trim_white_space(outcome.standard_output);
    if (group.empty()) {
        return fail("id -g " + uid_text + " returned nothing");
    }
    // A user whose primary group is 0 is refused here, even though the user ID was acceptable.
    std::uint32_t gid = TRY_CONTEXT(parse_owner_id(group), "the invoking group is not usable");
    return HelperOwner{*uid, gid};
}

} // namespace vantrel
