#pragma once

#include <mutex>

namespace vantrel {

// Takes `mutex` even when an earlier holder failed while holding it. A holder that fails by
// throwing releases the lock while unwinding, so the lock is never left unusable; the data is
// then used as that holder left it.
[[nodiscard]] inline std::unique_lock<std::mutex> lock_surviving_poison(std::mutex& mutex) {
    return std::unique_lock<std::mutex>(mutex);
}

} // namespace vantrel
