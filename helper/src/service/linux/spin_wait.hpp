#pragma once

#include <chrono>

// The bench builds the helper without the worker's spin to measure what it earns
// (bench/CMakeLists.txt); the product always has it.
#ifndef VANTREL_WORKER_HOP_SPIN
#define VANTREL_WORKER_HOP_SPIN 1
#endif

namespace vantrel {

// The helper's one short spin: a worker thread that will likely have work within microseconds
// looks for it before it sleeps, so neither it nor the thread that makes the work pays for a
// sleep and a wake-up. It spins only while a hop of its own is out, never while idle. What it
// earns, measured against a build without it, is in bench/results/2027-01-04-spins.md.

// A worker thread that awaits a hop to the blocking pool polls its context this long for the
// result: a ping's work on the pool takes a few microseconds, less than the worker's sleep in
// the reactor and its wake-up.
inline constexpr std::chrono::microseconds WORKER_HOP_SPIN{50};

// Calls `look` until it returns true or `length` has passed since the first call; `look` is
// called at least once. True when it returned true.
template <class Look>
bool spin_for(std::chrono::microseconds length, Look look) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (!look()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return true;
}

} // namespace vantrel
