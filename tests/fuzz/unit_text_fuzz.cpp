// The unit-file reader's line rules: arbitrary text is judged without harm, a unit it accepts
// has exactly one ExecStart line naming the executable, and the unit this helper writes for any
// path without line breaks is recognised as its own, for its owner only, and byte for byte, and
// reads back as that path and owner.
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/linux/registration/owned_unit.hpp"
#include "protocol/unit_file.hpp"

namespace {

// Lines whose text, after leading white space, starts with "ExecStart=".
std::size_t exec_start_lines(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (vantrel::trim_leading_white_space(line).starts_with("ExecStart=")) {
            ++count;
        }
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string executable = input.ConsumeRandomLengthString(128);
    const std::uint32_t uid = input.ConsumeIntegralInRange<std::uint32_t>(1, UINT32_MAX);
    const std::uint32_t gid = input.ConsumeIntegral<std::uint32_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();

    if (vantrel::check_owned_unit_text(text, executable, std::nullopt)) {
        FUZZ_CHECK(exec_start_lines(text) == 1);
        FUZZ_CHECK(text.find("ExecStart=" + vantrel::quoted_unit_argument(executable)) != std::string::npos);
    }
    (void)vantrel::check_owned_unit_text(text, executable, uid);
    // The reading the clients share never names a path the writer would not have quoted so.
    if (const std::optional<std::string> named = vantrel::unit_executable(vantrel::unit_lines(text))) {
        FUZZ_CHECK(text.find("ExecStart=" + vantrel::quoted_unit_argument(*named)) != std::string::npos);
    }

    if (executable.find_first_of("\r\n") == std::string::npos) {
        const std::string unit = vantrel::unit_contents(executable, uid, gid);
        FUZZ_CHECK(vantrel::check_owned_unit_text(unit, executable, std::nullopt));
        FUZZ_CHECK(vantrel::check_owned_unit_text(unit, executable, uid));
        FUZZ_CHECK(!vantrel::check_owned_unit_text(unit, executable, uid + 1));
        const vantrel::UnitLines lines = vantrel::unit_lines(unit);
        FUZZ_CHECK(vantrel::unit_owner(lines) == uid);
        if (vantrel::is_utf8(executable)) {
            FUZZ_CHECK(vantrel::unit_executable(lines) == executable);
        }
        // Quoting keeps the path apart from what follows it.
        FUZZ_CHECK(!vantrel::check_owned_unit_text(unit, executable + "x", std::nullopt));
        // Its own text is recognised as such, and one byte more is not.
        FUZZ_CHECK(vantrel::is_unit_contents(unit, executable));
        FUZZ_CHECK(!vantrel::is_unit_contents(unit + "\n", executable));
    }
    (void)vantrel::is_unit_contents(text, executable);
    // A path install accepts holds nothing systemd refuses.
    if (!vantrel::unit_path_refusal(executable)) {
        FUZZ_CHECK(!vantrel::systemd_refused_character(executable));
        FUZZ_CHECK(executable.find_first_of("\r\n\t\"'\\") == std::string::npos);
    }
    return 0;
}
