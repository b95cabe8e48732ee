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

// Whether systemd loaded the helper's own unit file and refused it: `executable` is UTF-8 and holds
// a character systemd does not accept in a program's path, `unit_text` (the unit file on disk) is
// byte for byte what that executable writes, and systemd holds that file, without drop-ins, with
// no command and no process. Such a unit can never have run, and every part of it is the
// helper's, so removing it removes nothing of anyone else's.
bool is_refused_own_unit(const EffectiveUnitReport& report, std::string_view executable, std::string_view unit_text);

enum class UnitInEffect {
    // Absent from systemd, or the helper's own unit (ensure_systemd_unit_ownership passes).
    Own,
    // The helper's own unit file, which systemd refused to load (is_refused_own_unit).
    RefusedOwn,
};

// What uninstall may remove: as ensure_systemd_unit_ownership, and also a unit that
// is_refused_own_unit recognises; anything else fails with ensure_systemd_unit_ownership's error.
Result<UnitInEffect> systemd_unit_to_remove(std::string_view executable, std::string_view unit_text);

} // namespace vantrel
