#include "protocol/unit_file.hpp"

#include "base/decimal.hpp"
#include "base/text_lines.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

std::string character_name(char c) {
    switch (c) {
    case '"': return "a double quote (\")";
    case '\'': return "a single quote (')";
    case '\\': return "a backslash (\\)";
    case '\t': return "a tab";
    case '\n': return "a line feed";
    case '\r': return "a carriage return";
    default: {
        static constexpr char digits[] = "0123456789ABCDEF";
        const auto code = static_cast<unsigned char>(c);
        return std::string("a control character (U+00") + digits[code >> 4] + digits[code & 0xF] + ")";
    }
    }
}

// The starts of the lines that say what the unit runs and for whom. The writer, the check of our
// exact text and the reader take them from here, so a line is spelled once.
constexpr std::string_view EXEC_START_KEY = "ExecStart=";
constexpr std::string_view GROUP_KEY = "Group=";

std::string environment_key(std::string_view variable) { return "Environment=" + std::string(variable) + "="; }

// The start of the line that names the owner: the one line a reader asks whom the unit serves.
std::string owner_key() { return environment_key(OWNER_UID_VARIABLE); }

// The value of the first line that begins with `key`.
std::optional<std::string_view> value_after(std::string_view text, std::string_view key) {
    for (std::string_view line : text_lines(text)) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<char> systemd_refused_character(std::string_view path) {
    for (char c : path) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7F || c == '"' || c == '\'' || c == '\\') {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<std::string> unit_path_refusal(std::string_view path) {
    constexpr std::string_view cannot = "helper executable path cannot be represented safely in a systemd unit";
    if (!is_utf8(path)) {
        return std::string(cannot) + ": it is not UTF-8";
    }
    if (const std::optional<char> refused = systemd_refused_character(path)) {
        return std::string(cannot) + ": it holds " + character_name(*refused) +
               ", which systemd does not accept in the path of a program; move the helper to a directory "
               "whose path has none";
    }
    return std::nullopt;
}

std::string quoted_unit_argument(std::string_view path) {
    const std::string text = lossy_utf8(path);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> unquoted_unit_argument(std::string_view word) {
    if (word.size() < 2 || word.front() != '"' || word.back() != '"') {
        return std::nullopt;
    }
    const std::string_view text = word.substr(1, word.size() - 2);
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((text[i] == '\\' || text[i] == '%') && i + 1 < text.size()) {
            ++i;
        }
        path += text[i];
    }
    // Whatever the loop let through that the writer would not have written (a lone backslash,
    // percent sign or quote, text that is not UTF-8) makes the two words differ.
    if (quoted_unit_argument(path) != word) {
        return std::nullopt;
    }
    return path;
}

Result<std::uint32_t> parse_owner_id(std::string_view text) {
    auto value = parse_u32_decimal(trim_white_space(text));
    if (!value) {
        return fail(std::move(value).error().context("expected an unsigned ID"));
    }
    if (*value == 0) {
        return fail("expected a non-root ID");
    }
    return *value;
}

std::string unit_contents(std::string_view executable, std::uint32_t uid, std::uint32_t gid) {
    const std::string uid_text = std::to_string(uid);
    const std::string gid_text = std::to_string(gid);
    std::string out;
    out += "[Unit]\n";
    out += "Description=Vantrel Helper starts the Vantrel Core with the privileges TUN mode needs.\n";
    out += "After=nftables.service iptables.service\n";
    out += "StartLimitIntervalSec=60\n";
    out += "StartLimitBurst=5\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=simple\n";
    out += unit_exec_start(executable) + "\n";
    out += std::string(GROUP_KEY) + gid_text + "\n";
    out += owner_key() + uid_text + "\n";
    out += environment_key(OWNER_GID_VARIABLE) + gid_text + "\n";
    out += "RuntimeDirectory=vantrel\n";
    out += "RuntimeDirectoryMode=0755\n";
    out += "Restart=on-failure\n";
    out += "RestartSec=5\n";
    // The service manages its own part of the cgroup tree, so that each Core gets a cgroup of
    // its own and ends with everything it started, at once.
    out += "Delegate=yes\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

std::string unit_exec_start(std::string_view executable) {
    return std::string(EXEC_START_KEY) + quoted_unit_argument(executable);
}

bool is_unit_contents(std::string_view text, std::string_view executable) {
    const auto uid = value_after(text, owner_key());
    const auto gid = value_after(text, GROUP_KEY);
    if (!uid || !gid) {
        return false;
    }
    const Result<std::uint32_t> uid_value = parse_u32_decimal(*uid);
    const Result<std::uint32_t> gid_value = parse_u32_decimal(*gid);
    return uid_value && gid_value && text == unit_contents(executable, *uid_value, *gid_value);
}

UnitLines unit_lines(std::string_view text) {
    const std::string owner = owner_key();
    UnitLines found;
    for (std::string_view line : text_lines(text)) {
        if (trim_leading_white_space(line).starts_with(EXEC_START_KEY)) {
            found.exec_starts.push_back(line);
        }
        if (line.starts_with(owner)) {
            found.owners.push_back(line.substr(owner.size()));
        }
    }
    return found;
}

std::optional<std::string> unit_executable(const UnitLines& lines) {
    if (lines.exec_starts.size() != 1 || !lines.exec_starts.front().starts_with(EXEC_START_KEY)) {
        return std::nullopt;
    }
    return unquoted_unit_argument(lines.exec_starts.front().substr(EXEC_START_KEY.size()));
}

std::optional<std::uint32_t> unit_owner(const UnitLines& lines) {
    if (lines.owners.size() != 1) {
        return std::nullopt;
    }
    // The parse error is left out: a caller says what is wrong with the file as a whole.
    const Result<std::uint32_t> owner = parse_owner_id(lines.owners.front());
    return owner ? std::optional<std::uint32_t>(*owner) : std::nullopt;
}

} // namespace vantrel
