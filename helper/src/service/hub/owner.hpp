#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

// The one desktop user the helper works for. Neither ID is ever 0.
struct HelperOwner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;

    bool operator==(const HelperOwner&) const = default;
};

using client::OWNER_GID_VARIABLE;
using client::OWNER_UID_VARIABLE;

// Owner IDs are read by parse_owner_id() of the unit file's codec, the file that sets them.

// Reads the environment variable `name` and validates it as an owner ID.
Result<std::uint32_t> read_id_env(std::string_view name);

// The service's owner, from the two variables its unit file sets.
Result<HelperOwner> owner_from_env();

// The user who ran the install command through pkexec or sudo, with their primary group.
Result<HelperOwner> invoking_owner();

} // namespace vantrel
