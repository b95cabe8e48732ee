#pragma once

#include <string>

#include "base/result.hpp"
#include "service/hub/core_verification.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

// Starts the verified Core with `address` as its only argument, in its own directory, with the
// owner's real user and group IDs and root's effective and saved ones, as the leader of a new
// process group, and starts the thread that follows its standard error. The Core inherits
// descriptors 0, 1 and 2 only. An error from the new process before the exec carries its errno.
//
// `owner` is the very reading the start checked the address against, so the Core runs as the
// user whose socket it is handed.
Result<ManagedCore> launch(const VerifiedCore& verified, const HelperOwner& owner, const std::string& address,
                           const std::string& session_id);

} // namespace vantrel
