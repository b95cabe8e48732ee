// The reader of "systemctl show" output and the ExecStart splitter: a property is found exactly
// when one line carries it, the checks on arbitrary output never fail other than by value, and
// the helper's own unit is recognised whatever its executable path.
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/linux/registration/systemctl.hpp"
#include "protocol/unit_file.hpp"
#include "service/linux/registration/effective_unit.hpp"

namespace {

// The values of `name` on the lines of `output`, split at LF with a CR before it dropped.
std::vector<std::string> reference_values(const std::string& output, const std::string& name) {
    std::vector<std::string> values;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            values.push_back(line.substr(name.size() + 1));
        }
        at = end == std::string::npos ? output.size() : end + 1;
    }
    return values;
}

std::string own_exec_start(const std::string& executable) {
    return "{ path=" + executable + " ; argv[]=" + executable +
           " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(24);
    const std::string executable = input.ConsumeRandomLengthString(128);
    const int wait_status = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int>();
    const bool file_exists = input.ConsumeBool();
    const std::string output = input.ConsumeRemainingBytesAsString();

    const std::vector<std::string> values = reference_values(output, name);
    auto optional = vantrel::optional_property(output, name);
    auto unique = vantrel::unique_property(output, name);
    FUZZ_CHECK(optional.has_value() == (values.size() <= 1));
    FUZZ_CHECK(unique.has_value() == (values.size() == 1));
    if (optional && *optional) {
        FUZZ_CHECK(**optional == values.front());
    }
    if (optional && !*optional) {
        FUZZ_CHECK(values.empty());
    }
    if (unique) {
        FUZZ_CHECK(*unique == values.front());
    }

    // Arbitrary output: a decision or an error, never more.
    auto checked = vantrel::check_effective_unit({output, wait_status, file_exists}, executable);
    if (checked && *checked != 0) {
        FUZZ_CHECK(reference_values(output, "FragmentPath") ==
                   std::vector<std::string>{std::string(vantrel::UNIT_FILE_PATH)});
    }

    // The own unit, as systemd reports it, for an executable that a unit file can hold. A
    // path that itself contains " ; " is ambiguous in systemd's own rendering of the command.
    if (vantrel::is_utf8(executable) && executable.find_first_of("\r\n") == std::string::npos &&
        executable.find(" ; ") == std::string::npos) {
        const std::uint32_t pid = input.ConsumeIntegral<std::uint32_t>();
        const std::string own = "MainPID=" + std::to_string(pid) + "\nExecStart=" + own_exec_start(executable) +
                                "\nFragmentPath=" + std::string(vantrel::UNIT_FILE_PATH) + "\nDropInPaths=\n";
        auto accepted = vantrel::check_effective_unit({own, 0, true}, executable);
        FUZZ_CHECK(accepted && *accepted == pid);
        auto refused = vantrel::check_effective_unit({own, 0, true}, executable + "x");
        FUZZ_CHECK(!refused);
    }
    return 0;
}
