#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantrel {

// Asks systemd for the unit in effect and passes only when it is absent altogether, or is the
// helper's own unit file without drop-ins, starting `executable` with no arguments and running
// (if at all) that executable. Changes nothing.
Status ensure_systemd_unit_ownership(std::string_view executable);

// What "systemctl show" said about the unit, and whether the unit file exists on disk.
struct EffectiveUnitReport {
    std::string output;
    int wait_status = 0;
    bool unit_file_exists = false;
};

// The checks on systemd's report. Returns the MainPID whose executable still has to be checked,
// 0 when no process runs.
Result<std::uint32_t> check_effective_unit(const EffectiveUnitReport& report, std::string_view executable);

// Passes when process `pid` runs `executable`, even if that file was replaced since it started.
Status ensure_process_runs(std::uint32_t pid, std::string_view executable);

} // namespace vantrel
