/*
 * Checks header values byte by byte, either for visible text alone or for an authority that names
 * a local host. For the latter, scan_authority first vets the whole value and finds where the host
 * begins; is_local_host_authority then cuts off the port and compares names. The cutting relies on
 * the bracket pairing that the scan has enforced, so the scan must come first.
 */
#include "service/hub/client_guard.hpp"

#include <array>
#include <optional>

namespace vantrel {

namespace {

constexpr std::array<std::string_view, 3> LOCAL_HOST_NAMES{"127.0.0.1", "localhost", "VantrelHelperService"};

// Delimiters and '%' are left to the switch in scan_authority; other bytes refused here, such as
// spaces and non-ASCII, make the whole value invalid there.
bool is_plain_authority_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ';':
    case '=':
    case '_':
    case '~': return true;
    default: return false;
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// One pass over the value, as an authority parser does; returns where the host begins.
std::optional<std::size_t> scan_authority(std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    int colons = 0;
    bool percent = false;
    bool left_bracket = false;
    bool right_bracket = false;
    std::optional<std::size_t> last_at;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (is_plain_authority_byte(c)) {
            continue;
        }
        switch (c) {
        case '/':
        case '?':
        case '#': return std::nullopt;
        case ':':
            // A bracketed IPv6 address holds several colons, so up to eight pass here; the limit
            // of one is applied after the loop, once ']' has reset the count.
            if (colons == 8) {
                return std::nullopt;
            }
            ++colons;
            break;
        // What came before was user information, so its colons and percent signs no longer count.
        // The last '@' wins: "a:b%20@localhost" gives host start 8.
        case '@':
            last_at = i;
            colons = 0;
            percent = false;
            break;
        case '[':
            if (percent || left_bracket) {
                return std::nullopt;
            }
            left_bracket = true;
            break;
        case ']':
            if (!left_bracket || right_bracket) {
                return std::nullopt;
            }
            right_bracket = true;
            colons = 0;
            percent = false;
            break;
        case '%': percent = true; break;
        default: return std::nullopt;
        }
    }
    // A percent sign still set here lies in the host or port. "localhost:80" passes with one
    // colon, "a:b:c" fails with two, and a final '@' would leave no host.
    if (left_bracket != right_bracket || colons > 1 || value.back() == '@' || percent) {
        return std::nullopt;
    }
    return last_at ? *last_at + 1 : 0;
}

} // namespace

bool is_visible_header_value(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7E) && byte != '\t') {
            return false;
        }
    }
    return true;
}

bool is_local_host_authority(std::string_view value) {
    auto host_start = scan_authority(value);
    if (!host_start) {
        return false;
    }
    std::string_view host = value.substr(*host_start);
    if (!host.empty() && host.front() == '[') {
        // The scan guarantees a closing bracket after this one. The brackets stay on, so a
        // bracketed address matches none of the names.
        host = host.substr(0, host.find(']') + 1);
    } else {
        // Without a colon, find returns npos and substr keeps the whole host.
        host = host.substr(0, host.find(':'));
    }
    for (std::string_view name : LOCAL_HOST_NAMES) {
        if (equals_ignoring_ascii_case(host, name)) {
            return true;
        }
    }
    return false;
}

} // namespace vantrel
