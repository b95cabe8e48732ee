#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/logs.hpp"

namespace vantrel {
namespace {

// The log is process-wide and never cleared. The test runner starts every test in its own
// process; tests that need a known content overwrite the whole ring first.
void fill_ring(const std::string& prefix) {
    for (std::size_t i = 0; i < MAX_LOG_LINES; ++i) {
        log_message(prefix + std::to_string(i));
    }
}

TEST(HelperLog, StartsEmpty) {
    EXPECT_TRUE(snapshot_logs().empty());
    EXPECT_EQ(joined_logs(), "");
}

TEST(HelperLog, KeepsTheNewestHundredLinesInOrder) {
    fill_ring("old ");
    std::vector<std::string> expected;
    for (int i = 1; i <= 100; ++i) {
        log_message("line " + std::to_string(i));
        expected.push_back("line " + std::to_string(i));
    }
    EXPECT_EQ(snapshot_logs(), expected);

    log_message("line 101");
    expected.erase(expected.begin());
    expected.push_back("line 101");
    EXPECT_EQ(snapshot_logs(), expected);
    EXPECT_EQ(snapshot_logs().front(), "line 2");
}

TEST(HelperLog, StoresLinesVerbatim) {
    fill_ring("old ");
    const std::vector<std::string> lines = {"a", "", "b", "two\nlines", "a", "trailing\n", "Core: \xE2\x82\xAC"};
    for (const auto& line : lines) {
        log_message(line);
    }
    std::vector<std::string> snapshot = snapshot_logs();
    ASSERT_EQ(snapshot.size(), MAX_LOG_LINES);
    snapshot.erase(snapshot.begin(), snapshot.end() - static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(snapshot, lines);
    EXPECT_TRUE(joined_logs().ends_with("\na\n\nb\ntwo\nlines\na\ntrailing\n\nCore: \xE2\x82\xAC"));
}

// No line is kept longer than MAX_CORE_LINE bytes: a longer one keeps its head, cut at the
// start of a character, and says how many bytes were cut, counting those its reader dropped.
TEST(HelperLog, LongLinesAreCutAtACharacterWithAMarker) {
    fill_ring("old ");
    const std::string euro = "\xE2\x82\xAC";
    const std::string exact(MAX_CORE_LINE, 'a');
    // The euro sign straddles the limit, so all of it goes.
    const std::string straddling = std::string(MAX_CORE_LINE - 1, 'b') + euro + "tail";
    struct Case {
        std::string line;
        std::uint64_t dropped;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {exact, 0, exact},
        {exact + "z", 0, exact + cut_marker(1)},
        {straddling, 0, std::string(MAX_CORE_LINE - 1, 'b') + cut_marker(3 + 4)},
        {exact, 1048576, exact + cut_marker(1048576)},
        {"short", 10, "short" + cut_marker(10)},
    };
    for (const Case& c : cases) {
        log_core_line(c.line, 1234, c.dropped);
        EXPECT_EQ(snapshot_logs().back(), c.expected) << c.line.size() << " + " << c.dropped;
    }
    EXPECT_EQ(cut_marker(1048576), " \xE2\x80\xA6 [cut 1048576 bytes]");
    // The service's own lines are held to the same limit.
    log_message(exact + exact);
    EXPECT_EQ(snapshot_logs().back(), exact + cut_marker(MAX_CORE_LINE));
}

// Every reader between two changes gets the very same list of lines, and the next version
// refers to the lines it keeps of the last one: nobody gets a copy of a line of their own.
TEST(HelperLog, ReadersShareTheLinesOfEveryVersion) {
    fill_ring("line ");
    const auto first = shared_logs();
    EXPECT_EQ(shared_logs().get(), first.get());
    log_message("next");
    const auto second = shared_logs();
    ASSERT_NE(second.get(), first.get());
    ASSERT_EQ(first->lines.size(), MAX_LOG_LINES);
    ASSERT_EQ(second->lines.size(), MAX_LOG_LINES);
    EXPECT_EQ(*second->lines.back(), "next");
    for (std::size_t i = 1; i < MAX_LOG_LINES; ++i) {
        EXPECT_EQ(second->lines[i - 1].get(), first->lines[i].get()) << i;
    }
    EXPECT_EQ(*first->lines.back(), "line 99") << "a version once handed out never changes";
    EXPECT_EQ(ReplyText(second).str(), joined_logs());
    EXPECT_EQ(second->size, joined_logs().size());
}

TEST(HelperLog, JoinsWithoutTrailingNewline) {
    fill_ring("x");
    std::string expected;
    for (std::size_t i = 0; i < MAX_LOG_LINES; ++i) {
        expected += (i ? "\nx" : "x") + std::to_string(i);
    }
    EXPECT_EQ(joined_logs(), expected);
}

// The joined body is kept between requests; a line of the same length as the one it evicts
// leaves the body's size unchanged, so only a real check for change notices it.
TEST(HelperLog, JoinedBodyFollowsEveryAppend) {
    fill_ring("line ");
    std::string before = joined_logs();
    EXPECT_EQ(joined_logs(), before);
    for (const std::string next : {"next 1", "next 2", "next 2"}) {
        log_message(next);
        const std::string after = joined_logs();
        EXPECT_EQ(after.size(), before.size()) << next;
        EXPECT_TRUE(after.ends_with("\n" + next)) << next;
        EXPECT_NE(after, before) << next;
        EXPECT_EQ(joined_logs(), after);
        before = after;
    }
}

TEST(HelperLog, ConcurrentAppendsLoseNothingButEvictedLines) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::thread> writers;
    std::atomic<bool> go = false;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, &go] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < per_thread; ++i) {
                log_message("w" + std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    std::vector<std::vector<std::string>> snapshots;
    go = true;
    for (int i = 0; i < 50; ++i) {
        snapshots.push_back(snapshot_logs());
    }
    for (auto& writer : writers) {
        writer.join();
    }
    snapshots.push_back(snapshot_logs());

    // Eviction is oldest-first, so a writer's lines in a snapshot are consecutive, and a
    // writer seen at the end is seen up to its last line.
    auto last_index_by_writer = [](const std::vector<std::string>& snapshot) {
        std::map<std::string, int> last;
        for (const auto& line : snapshot) {
            const auto blank = line.find(' ');
            if (line.empty() || line.front() != 'w' || blank == std::string::npos) {
                continue; // left over from before the writers
            }
            const std::string writer = line.substr(0, blank);
            const int index = std::stoi(line.substr(blank + 1));
            auto it = last.find(writer);
            EXPECT_TRUE(it == last.end() || index == it->second + 1) << line;
            last[writer] = index;
        }
        return last;
    };
    for (const auto& snapshot : snapshots) {
        ASSERT_LE(snapshot.size(), MAX_LOG_LINES);
        last_index_by_writer(snapshot);
    }
    ASSERT_EQ(snapshots.back().size(), MAX_LOG_LINES);
    const auto last = last_index_by_writer(snapshots.back());
    ASSERT_FALSE(last.empty());
    for (const auto& [writer, index] : last) {
        EXPECT_EQ(index, per_thread - 1) << writer;
    }
}

} // namespace
} // namespace vantrel
