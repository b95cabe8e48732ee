#include "protocol/unit_file.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel {
namespace {

// What a failure looks like: its message and its causes, in order.
struct Failure {
    std::string message;
    std::vector<std::string> causes;

    bool operator==(const Failure&) const = default;
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << ::testing::PrintToString(failure.message) << " causes " << ::testing::PrintToString(failure.causes);
}

template <class T>
std::optional<Failure> failure_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return Failure{result.error().message(), result.error().causes()};
}

TEST(UnitContents, RendersTheWholeFileByteForByte) {
    const std::string expected =
        "[Unit]\n"
        "Description=Vantrel Helper starts the Vantrel Core with the privileges TUN mode needs.\n"
        "After=nftables.service iptables.service\n"
        "StartLimitIntervalSec=60\n"
        "StartLimitBurst=5\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=\"/opt/app/helper\"\n"
        "Group=1001\n"
        "Environment=QUORVEX_HELPER_OWNER_UID=1000\n"
        "Environment=QUORVEX_HELPER_OWNER_GID=1001\n"
        "RuntimeDirectory=vantrel\n"
        "RuntimeDirectoryMode=0755\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    EXPECT_EQ(unit_contents("/opt/app/helper", 1000, 1001), expected);
}

TEST(UnitContents, WritesIdsInPlainDecimal) {
    const std::string text = unit_contents("/h", 4294967295u, 1);
    EXPECT_NE(text.find("\nGroup=1\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_UID=4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_GID=1\n"), std::string::npos);
}

TEST(QuotedUnitArgument, EscapesOnlyQuotesBackslashesAndPercentSigns) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/opt/app/helper", "\"/opt/app/helper\""},
        {"/opt/my app/helper", "\"/opt/my app/helper\""},
        {"/opt/100%/helper", "\"/opt/100%%/helper\""},
        {"/opt/a\"b/helper", "\"/opt/a\\\"b/helper\""},
        {"/opt/a\\b/helper", "\"/opt/a\\\\b/helper\""},
        {"/opt/\tx/helper", "\"/opt/\tx/helper\""},
        {"/opt/\xC3\xA9t\xC3\xA9/helper", "\"/opt/\xC3\xA9t\xC3\xA9/helper\""},
        {"/opt/\xFF\xC3/helper", "\"/opt/\xEF\xBF\xBD\xEF\xBF\xBD/helper\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_unit_argument(c.path), c.expected) << c.path;
    }
}

// Exactly what systemd 252 refuses in an ExecStart program ("Executable name contains special
// characters"), and what the UTF-8 unit file cannot hold, is refused, naming the character;
// everything the quoting carries through unchanged is accepted.
TEST(UnitPathRefusal, RefusesWhatSystemdRejectsAndNamesTheCharacter) {
    const std::string cannot = "helper executable path cannot be represented safely in a systemd unit: ";
    const std::string advice = ", which systemd does not accept in the path of a program; move the helper to a "
                               "directory whose path has none";
    struct Case {
        std::string path;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"/opt/it\"s/helper", cannot + "it holds a double quote (\")" + advice},
        {"/opt/it's/helper", cannot + "it holds a single quote (')" + advice},
        {"/opt/a\\b/helper", cannot + "it holds a backslash (\\)" + advice},
        {"/opt/a\tb/helper", cannot + "it holds a tab" + advice},
        {"/opt/a\nb/helper", cannot + "it holds a line feed" + advice},
        {"/opt/a\rb/helper", cannot + "it holds a carriage return" + advice},
        {"/opt/a\x7F/helper", cannot + "it holds a control character (U+007F)" + advice},
        {"/opt/a\x01/helper", cannot + "it holds a control character (U+0001)" + advice},
        {"/opt/a\x1F/helper", cannot + "it holds a control character (U+001F)" + advice},
        {"/opt/a\xFF/helper", cannot + "it is not UTF-8"},
        {"/opt/a b;c/helper", std::nullopt},
        {"/opt/100%/$HOME/{x}/`y`/helper", std::nullopt},
        {"/opt/\u00E4\u00F6\u00FC \u2028/helper", std::nullopt},
        {"/usr/lib/vantrel/helper", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unit_path_refusal(c.path), c.refusal) << c.path;
    }
}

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
        "/usr/lib/vantrel/helper",      "\"/usr/lib/vantrel/helper",   "\"/usr/lib/vantrel/helper\" --x",
        "\"/opt/100%/helper\"",         "\"/opt/a\\b/helper\"",        "\"/opt/a\"b/helper\"",
        "\"/opt/a\\\"",                 "\"/opt/\xFF/helper\"",        "\"",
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

// Only the file the helper writes, byte for byte, counts as its own text.
TEST(UnitContents, RecognisesItsOwnTextExactly) {
    const std::string executable = "/opt/it\"s/helper";
    const std::string own = unit_contents(executable, 1000, 1001);
    EXPECT_TRUE(is_unit_contents(own, executable));
    EXPECT_TRUE(is_unit_contents(unit_contents(executable, 4294967295U, 1), executable));
    std::string crlf = own;
    crlf.insert(crlf.find('\n'), "\r");
    std::string other_gid = own;
    other_gid.replace(other_gid.find("Group=1001"), 10, "Group=1002");
    const std::string not_own[] = {
        own + "ExecStartPre=/bin/true\n",
        own.substr(0, own.size() - 1),
        "# edited\n" + own,
        crlf,
        other_gid,
        unit_contents("/opt/other/helper", 1000, 1001),
        "",
    };
    for (const std::string& text : not_own) {
        EXPECT_FALSE(is_unit_contents(text, executable)) << text;
    }
}

} // namespace
} // namespace vantrel
