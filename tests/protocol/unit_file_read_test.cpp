// Reading a unit file back: the owner ID, the quoted path and the lines that name them.
#include "protocol/unit_file.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "failure.hpp"

namespace vantrel {
namespace {

using testing::Failure;
using testing::failure_of;

TEST(ParseOwnerId, AcceptsDecimalIdsWithSignZerosAndWhiteSpace) {
    struct Case {
        std::string text;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"1000", 1000},
        {" 1000\n", 1000},
        {"+1000", 1000},
        {"0001000", 1000},
        {"\t\r\n1\r\n", 1},
        {"\xC2\xA0"
         "1000\xE3\x80\x80",
         1000},
        {"4294967295", 4294967295u},
        {"+004294967295", 4294967295u},
    };
    for (const auto& c : cases) {
        auto id = parse_owner_id(c.text);
        ASSERT_TRUE(id) << ::testing::PrintToString(c.text) << ": " << id.error().report();
        EXPECT_EQ(*id, c.expected) << ::testing::PrintToString(c.text);
    }
}

TEST(ParseOwnerId, RefusesWithTheParseCause) {
    const std::string unsigned_id = "expected an unsigned ID";
    struct Case {
        std::string text;
        Failure expected;
    };
    const std::vector<Case> cases = {
        {"", {unsigned_id, {"cannot parse integer from empty string"}}},
        {" \t\n\xC2\xA0", {unsigned_id, {"cannot parse integer from empty string"}}},
        {"-1000", {unsigned_id, {"invalid digit found in string"}}},
        {"+", {unsigned_id, {"invalid digit found in string"}}},
        {"-", {unsigned_id, {"invalid digit found in string"}}},
        {"++1", {unsigned_id, {"invalid digit found in string"}}},
        {"+ 1", {unsigned_id, {"invalid digit found in string"}}},
        {"abc", {unsigned_id, {"invalid digit found in string"}}},
        {"10 00", {unsigned_id, {"invalid digit found in string"}}},
        {"1000x", {unsigned_id, {"invalid digit found in string"}}},
        {"0x10", {unsigned_id, {"invalid digit found in string"}}},
        {"\xD9\xA1", {unsigned_id, {"invalid digit found in string"}}}, // ARABIC-INDIC DIGIT ONE
        {"4294967296", {unsigned_id, {"number too large to fit in target type"}}},
        {"99999999999999999999999", {unsigned_id, {"number too large to fit in target type"}}},
        // The overflow is found before a later bad character, as the digits are read in order.
        {"42949672960x", {unsigned_id, {"number too large to fit in target type"}}},
        {"0", {"expected a non-root ID", {}}},
        {"+000", {"expected a non-root ID", {}}},
        {" 0 ", {"expected a non-root ID", {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(parse_owner_id(c.text)), c.expected) << ::testing::PrintToString(c.text);
    }
}

// Every path install accepts reads back from its word; a word the writer would not have written
// names no path, whatever it might mean to systemd.
TEST(UnquotedUnitArgument, ReadsBackExactlyWhatTheQuotingWrote) {
    for (const std::string path : {"/opt/app/helper", "/opt/my app/100%/helper", "/opt/a\"b\\c/%%/helper",
                                   "/opt/\xC3\xA9t\xC3\xA9/helper", ""}) {
        EXPECT_EQ(unquoted_unit_argument(quoted_unit_argument(path)), path) << path;
    }
    const std::string not_written[] = {
        "/usr/lib/vantrel/helper",
        "\"/usr/lib/vantrel/helper",
        "\"/usr/lib/vantrel/helper\" --x",
        "\"/opt/100%/helper\"",
        "\"/opt/a\\b/helper\"",
        "\"/opt/a\"b/helper\"",
        "\"/opt/a\\\"",
        "\"/opt/\xFF/helper\"",
        "\"",
        "'/usr/lib/vantrel/helper'",
    };
    for (const std::string& word : not_written) {
        EXPECT_EQ(unquoted_unit_argument(word), std::nullopt) << word;
    }
}

// The executable and the owner are read only where the unit names each once, as the helper
// writes it; CR line endings and White_Space around the ID are read as the helper reads them.
TEST(UnitLines, NameTheExecutableAndTheOwnerOnlyWhenTheUnitSaysEachOnce) {
    const std::string exec = "ExecStart=\"/opt/a b/helper\"\n";
    const std::string owner = "Environment=QUORVEX_HELPER_OWNER_UID=1000\n";
    struct Case {
        std::string text;
        std::optional<std::string> executable;
        std::optional<std::uint32_t> owner;
    };
    const Case cases[] = {
        {unit_contents("/opt/a b/helper", 1000, 1001), "/opt/a b/helper", 1000u},
        {"[Service]\r\nExecStart=\"/opt/a b/helper\"\r\nEnvironment=QUORVEX_HELPER_OWNER_UID=1000\r\n",
         "/opt/a b/helper", 1000u},
        {exec + "Environment=QUORVEX_HELPER_OWNER_UID= +1000 \n", "/opt/a b/helper", 1000u},
        {"", std::nullopt, std::nullopt},
        {exec + exec + owner + owner, std::nullopt, std::nullopt},
        {exec + "  ExecStart=\"/opt/other\"\n" + owner, std::nullopt, 1000u},
        {"  " + exec + owner, std::nullopt, 1000u},
        {"ExecStart=/opt/a\n" + owner + "Environment=QUORVEX_HELPER_OWNER_UID=1001\n", std::nullopt, std::nullopt},
        {exec + "Environment=QUORVEX_HELPER_OWNER_UID=0\n", "/opt/a b/helper", std::nullopt},
        {exec + "Environment=QUORVEX_HELPER_OWNER_UID=12x\n", "/opt/a b/helper", std::nullopt},
        // Only the line that sets the variable itself names the owner.
        {exec + "Environment=\"QUORVEX_HELPER_OWNER_UID=1000\"\nEnvironment=QUORVEX_HELPER_OWNER_GID=1000\n",
         "/opt/a b/helper", std::nullopt},
    };
    for (const Case& c : cases) {
        const UnitLines lines = unit_lines(c.text);
        EXPECT_EQ(unit_executable(lines), c.executable) << c.text;
        EXPECT_EQ(unit_owner(lines), c.owner) << c.text;
    }
}

} // namespace
} // namespace vantrel
