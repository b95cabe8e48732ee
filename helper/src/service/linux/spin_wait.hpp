#pragma once

#include <chrono>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The bench builds the helper without one spin or the other to measure what each earns
// (bench/CMakeLists.txt); the product always has both.
#ifndef VANTREL_WORKER_HOP_SPIN
#define VANTREL_WORKER_HOP_SPIN 1
#endif
#ifndef VANTREL_POOL_TASK_SPIN
#define VANTREL_POOL_TASK_SPIN 1
#endif

namespace vantrel {

// The helper's two short spins: where a thread that will likely have work within microseconds
// looks for it before it sleeps, so neither it nor the thread that makes the work pays for a
// sleep and a wake-up. Both spin only right after work of their own, never while idle.
//
// Figures: no bench run measured either spin on its own. Both came in with one worker thread,
// connections without a strand and a cheaper hop to the pool; the bench tables before and after
// those changes (bench/results/2026-12-14-go-peer.md, then 2026-12-14.md) show GET ping x 1 go
// from 11,314 to 19,362 requests/s and from 5.36 to 1.09 context switches of the helper per
// request (8 clients: 14,909 to 30,675 requests/s, 3.18 to 1.11 switches). The switches saved
// are the sleeps and wake-ups the spins avoid, but the table does not tell how much of the gain
// is theirs.

// A worker thread that awaits a hop to the blocking pool polls its context this long for the
// result: a ping's work on the pool takes a few microseconds, less than the worker's sleep in
// the reactor and its wake-up.
inline constexpr std::chrono::microseconds WORKER_HOP_SPIN{50};

// A pool thread that finished a task watches the queue this long for the next one: requests
// often come in quick succession (a client pings, reads the reply, pings again), and the next
// task then finds the thread awake.
inline constexpr std::chrono::microseconds POOL_TASK_SPIN{50};

// Lets a sibling hyper-thread run while this one spins.
inline void relax_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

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
