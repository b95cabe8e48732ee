// The client guard's Host scanner: whatever it accepts names a local host, and user
// information in front of an authority changes nothing.
#include <array>
#include <string>

#include "fuzz_check.hpp"
#include "service/hub/client_guard.hpp"

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view value = vantrel::fuzz::as_text(data, size);
    const bool visible = vantrel::is_visible_header_value(value);
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            FUZZ_CHECK(!visible);
        }
    }

    const bool local = vantrel::is_local_host_authority(value);
    if (local) {
        FUZZ_CHECK(visible);
        // The host is what follows the last "@", up to a port.
        std::string_view host = value.substr(value.rfind('@') == std::string_view::npos ? 0 : value.rfind('@') + 1);
        host = host.substr(0, host.find(':'));
        bool named = false;
        for (std::string_view name : {"127.0.0.1", "localhost", "VantrelHelperService"}) {
            named = named || same_ignoring_ascii_case(host, name);
        }
        FUZZ_CHECK(named);
    }
    FUZZ_CHECK(vantrel::is_local_host_authority("user@" + std::string(value)) == local);
    return 0;
}
