// The per-request cost and the idle wake-ups come from these readings of /proc: a misread line
// or a thread forgotten when it ends would turn into a wrong figure in every table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "task_stats.hpp"

namespace vantrel::bench {
namespace {

TEST(ParseContextSwitches, SumsBothCountsAndRefusesWhatIsMissing) {
    struct Case {
        std::string status;
        std::optional<std::uint64_t> switches;
    };
    const std::vector<Case> cases{
        {"Name:\tx\nvoluntary_ctxt_switches:\t12\nnonvoluntary_ctxt_switches:\t3\n", 15},
        // The involuntary line first, and no final newline.
        {"nonvoluntary_ctxt_switches:\t7\nvoluntary_ctxt_switches:\t0", 7},
        // "voluntary_ctxt_switches" is also the tail of the other label, so only the involuntary
        // count is there, not two.
        {"Name:\tx\nnonvoluntary_ctxt_switches:\t7\n", std::nullopt},
        {"voluntary_ctxt_switches:\t12\n", std::nullopt},
        {"voluntary_ctxt_switches:\tx\nnonvoluntary_ctxt_switches:\t3\n", std::nullopt},
        {"voluntary_ctxt_switches:\t18446744073709551615\nnonvoluntary_ctxt_switches:\t0\n", 18446744073709551615ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(parse_context_switches(c.status), c.switches);
    }
}

TEST(ParseSchedstatRuntime, TakesTheFirstField) {
    EXPECT_EQ(parse_schedstat_runtime("7786132 23397090 4\n"), 7786132u);
    EXPECT_EQ(parse_schedstat_runtime("0 0 0\n"), 0u);
    EXPECT_EQ(parse_schedstat_runtime(""), std::nullopt);
    EXPECT_EQ(parse_schedstat_runtime("12"), std::nullopt);
    EXPECT_EQ(parse_schedstat_runtime("-3 1 1\n"), std::nullopt);
}

// A thread that sleeps a number of times and ends inside the window still counts, with its name.
TEST(TaskWatch, KeepsWhatAThreadThatEndedHadAtTheLastSample) {
    TaskWatch watch({::getpid()});
    std::atomic<bool> slept{false};
    std::atomic<bool> release{false};
    std::thread sleeper([&] {
        ::pthread_setname_np(::pthread_self(), "watched-sleeper");
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        slept = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    while (!slept) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    watch.sample();
    release = true;
    sleeper.join();
    watch.sample();

    bool found = false;
    for (const auto& named : watch.by_name()) {
        if (named.name == "watched-sleeper") {
            found = true;
            EXPECT_EQ(named.threads, 1u);
            EXPECT_GE(named.switches, 20u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_GE(watch.total().switches, 20u);
    EXPECT_GT(watch.total().cpu_ns, 0u);
}

// What happened before the first sample is not the window's.
TEST(TaskWatch, CountsFromTheFirstSampleForThreadsAlreadyRunning) {
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    TaskWatch watch({::getpid()});
    watch.sample();
    EXPECT_LT(watch.total().switches, 20u);
}

} // namespace
} // namespace vantrel::bench
