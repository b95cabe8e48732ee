#include "service/linux/registration/owned_unit.hpp"

#include <gtest/gtest.h>

#include "protocol/unit_file.hpp"

namespace vantrel {
namespace {

constexpr std::string_view EXECUTABLE = "/opt/vantrel/helper";
const std::string FOREIGN = "vantrel-helper belongs to another or unknown installation; refusing to change it";
const std::string NO_OWNER = "existing helper unit has no unique owner";

// Changes the first match and leaves later ones. A pattern that is absent fails the check, and the
// replace at npos then throws out_of_range, so a case cannot go on with an unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(OwnedUnitText, AcceptsTheHelpersOwnUnit) {
    const std::string own = unit_contents(EXECUTABLE, 1000, 1001);
    const std::string with_spaces = unit_contents("/opt/my 100% \"odd\" dir/helper", 1000, 1001);
    struct Case {
        std::string name;
        std::string text;
        std::string_view executable;
        std::optional<std::uint32_t> owner;
    };
    // Because replaced edits one match, the CR LF case mixes line ends: the first line and the
    // owner line get CR LF, the others may keep a plain LF. An indented owner line does not count,
    // so the added UID 5 neither replaces 1000 nor makes it ambiguous.
    const Case cases[] = {
        {"same owner", own, EXECUTABLE, 1000},
        {"owner not compared", own, EXECUTABLE, std::nullopt},
        {"quoted path", with_spaces, "/opt/my 100% \"odd\" dir/helper", 1000},
        {"CR LF line ends", replaced(replaced(own, "\n", "\r\n"), "UID=1000\n", "UID=1000\r\n"), EXECUTABLE, 1000},
        {"owner value with white space and plus", replaced(own, "UID=1000", "UID= +1000 "), EXECUTABLE, 1000},
        {"other lines may differ", replaced(own, "Group=1001", "Group=0\nUser=root"), EXECUTABLE, 1000},
        {"indented owner line besides the real one", own + " Environment=QUORVEX_HELPER_OWNER_UID=5\n", EXECUTABLE,
         1000},
        {"no final line feed", own.substr(0, own.size() - 1), EXECUTABLE, 1000},
    };
    for (const auto& c : cases) {
        auto checked = check_owned_unit_text(c.text, c.executable, c.owner);
        EXPECT_TRUE(checked) << c.name << ": " << checked.error().report();
    }
}

TEST(OwnedUnitText, RefusesForeignOrAmbiguousUnits) {
    const std::string own = unit_contents(EXECUTABLE, 1000, 1001);
    // Must equal the line unit_contents writes, quotes and line feed included, or the replacements
    // below find nothing.
    const std::string exec_line = "ExecStart=\"/opt/vantrel/helper\"\n";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::uint32_t> owner;
        std::string message;
    };
    // Indentation is treated differently by key: an extra ExecStart line counts even behind a tab
    // or no-break space, whereas an indented owner line counts as absent. With two CRs, one
    // belongs to the line end and the other stays in the line, which then no longer matches. The
    // no-break space literal is split because \xA0 followed by the E of ExecStart would be read as
    // one longer hex escape.
    const Case cases[] = {
        {"another executable", unit_contents("/opt/other/helper", 1000, 1001), 1000, FOREIGN},
        {"no ExecStart", replaced(own, exec_line, ""), 1000, FOREIGN},
        {"unquoted path", replaced(own, exec_line, "ExecStart=/opt/vantrel/helper\n"), 1000, FOREIGN},
        {"an argument", replaced(own, exec_line, "ExecStart=\"/opt/vantrel/helper\" --x\n"), 1000, FOREIGN},
        {"empty ExecStart added", own + "ExecStart=\n", 1000, FOREIGN},
        {"ExecStart indented by a tab added", own + "\tExecStart=\"/opt/vantrel/helper\"\n", 1000, FOREIGN},
        {"ExecStart indented by a no-break space added",
         own + "\xC2\xA0"
               "ExecStart=\n",
         1000, FOREIGN},
        {"own ExecStart indented", replaced(own, exec_line, " " + exec_line), 1000, FOREIGN},
        {"CR left inside the ExecStart line", replaced(own, exec_line, "ExecStart=\"/opt/vantrel/helper\"\r\r\n"), 1000,
         FOREIGN},
        {"no owner line", replaced(own, "Environment=QUORVEX_HELPER_OWNER_UID=1000\n", ""), 1000, NO_OWNER},
        {"only an indented owner line",
         replaced(own, "Environment=QUORVEX_HELPER_OWNER_UID=1000", " Environment=QUORVEX_HELPER_OWNER_UID=1000"), 1000,
         NO_OWNER},
        {"owner 0", replaced(own, "UID=1000", "UID=0"), 1000, NO_OWNER},
        {"owner with letters", replaced(own, "UID=1000", "UID=10x0"), 1000, NO_OWNER},
        {"owner repeated with the same value", own + "Environment=QUORVEX_HELPER_OWNER_UID=1000\n", 1000, NO_OWNER},
        {"another owner", own, 1002, "the Helper is already installed for UID 1000; uninstall it as that user first"},
        // ExecStart is judged before the owner.
        {"foreign and ownerless", replaced(unit_contents("/x", 1, 1), "UID=1", "UID=0"), 1000, FOREIGN},
    };
    for (const auto& c : cases) {
        auto checked = check_owned_unit_text(c.text, EXECUTABLE, c.owner);
        // Stops the test here, since error() below needs a failed result.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().report(), c.message) << c.name;
    }
}

} // namespace
} // namespace vantrel
