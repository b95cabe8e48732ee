/*
 * Checks the systemd unit text that unit_contents builds and the quoting that quoted_unit_argument
 * gives a path. Expected values are written out as literals, so any change to the wording, order
 * or escaping of the output has to be repeated here.
 */
#include "service/linux/registration/unit_file.hpp"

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
    // The ids differ so that a swap shows: 1000 may appear only as the owner UID, while 1001 fills
    // both Group and the owner GID.
    EXPECT_EQ(unit_contents("/opt/app/helper", 1000, 1001), expected);
}

TEST(UnitContents, WritesIdsInPlainDecimal) {
    // 4294967295 is the largest 32-bit unsigned value; formatted through a signed int it would
    // come out as -1.
    const std::string text = unit_contents("/h", 4294967295u, 1);
    // The newlines on both sides pin the whole line, so Group=10 would not pass for Group=1.
    EXPECT_NE(text.find("\nGroup=1\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_UID=4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=QUORVEX_HELPER_OWNER_GID=1\n"), std::string::npos);
}

TEST(QuotedUnitArgument, EscapesOnlyQuotesBackslashesAndPercentSigns) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // Spaces, tabs and valid UTF-8 pass through unchanged. Bytes that are not valid UTF-8 each
    // become U+FFFD: \xFF, then a \xC3 with no continuation byte, give two.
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

} // namespace
} // namespace vantrel
