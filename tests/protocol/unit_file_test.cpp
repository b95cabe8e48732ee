/*
 * Pins down the text of the helper's systemd unit and the rules for the executable path in it.
 * unit_contents() renders the file from a path and two IDs, quoted_unit_argument() escapes a path
 * for ExecStart, unit_path_refusal() gives the reason a path cannot be used, and
 * is_unit_contents() tells whether a text is exactly what the writer produces for a path. A change
 * to the template therefore also changes which existing files are recognised.
 */
#include "protocol/unit_file.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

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
        "Delegate=yes\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    EXPECT_EQ(unit_contents("/opt/app/helper", 1000, 1001), expected);
}

TEST(UnitContents, WritesIdsInPlainDecimal) {
    // The largest 32-bit ID; printed through a signed type it would come out as -1. The line
    // breaks around each expected line make sure that the whole line matches, so "Group=1" cannot
    // be met by "Group=1001".
    const std::string text = unit_contents("/h", 4294967295u, 1);
    EXPECT_NE(text.find("\nGroup=1\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_UID=4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_GID=1\n"), std::string::npos);
}

// A percent sign is doubled, while quotes and backslashes get a backslash in front. Bytes that are
// not UTF-8 are replaced, not escaped: \xFF and the cut-off \xC3 each become one U+FFFD, so such a
// path cannot be read back.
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
    // Follows every refusal that names a character; the one for text that is not UTF-8 ends
    // without it.
    const std::string advice = ", which systemd does not accept in the path of a program; move the helper to a "
                               "directory whose path has none";
    struct Case {
        std::string path;
        // Empty means that the path is accepted.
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

// Only the file the helper writes, byte for byte, counts as its own text.
TEST(UnitContents, RecognisesItsOwnTextExactly) {
    const std::string executable = "/opt/it\"s/helper";
    const std::string own = unit_contents(executable, 1000, 1001);
    EXPECT_TRUE(is_unit_contents(own, executable));
    // The IDs are not passed in, so any pair counts as long as the text is what the writer gives
    // for it.
    EXPECT_TRUE(is_unit_contents(unit_contents(executable, 4294967295U, 1), executable));
    std::string crlf = own;
    // Changes only the first line ending; a single extra byte is enough to disown the file.
    crlf.insert(crlf.find('\n'), "\r");
    std::string other_gid = own;
    // Group now says 1002 while QUORVEX_HELPER_OWNER_GID still says 1001. The writer puts one ID
    // in both places, so no call could have produced this text.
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
