/*
 * Checks two routes to a helper owner's user and group IDs: reading both from dedicated
 * environment variables, and taking the user from PKEXEC_UID or SUDO_UID and then asking id -g for
 * the group. The fixtures clear the relevant variables first, and each test layers its own
 * ScopedEnv values on top. For the second route, a shell script placed first on PATH answers as
 * id. Failures are compared whole, message and causes together, so a change of wording fails these
 * tests just as a change of behaviour does.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error.hpp"
#include "failure.hpp"
#include "service/hub/owner.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using testing::Failure;
using testing::failure_of;
using testing::ScopedEnv;
using testing::TempDir;

// The test process's own environment is the input; each test starts without the owner variables.
class OwnerEnv : public ::testing::Test {
protected:
    // A null value unsets the variable, which differs from setting it to an empty string: the
    // first is reported as not set, the second as not usable.
    ScopedEnv uid_{"QUORVEX_HELPER_OWNER_UID", nullptr};
    ScopedEnv gid_{"QUORVEX_HELPER_OWNER_GID", nullptr};
};

TEST_F(OwnerEnv, ReadsBothIds) {
    ScopedEnv uid("QUORVEX_HELPER_OWNER_UID", "1000");
    // Surrounding whitespace and a leading plus sign are accepted, so this value reads as 1001.
    ScopedEnv gid("QUORVEX_HELPER_OWNER_GID", " +1001\n");
    auto owner = owner_from_env();
    ASSERT_TRUE(owner) << owner.error().report();
    EXPECT_EQ(*owner, (HelperOwner{1000, 1001}));
    EXPECT_EQ(read_id_env("QUORVEX_HELPER_OWNER_UID"), 1000u);
}

TEST_F(OwnerEnv, ReportsMissingAndUnusableVariables) {
    EXPECT_EQ(failure_of(read_id_env("QUORVEX_HELPER_OWNER_GID")),
              (Failure{"QUORVEX_HELPER_OWNER_GID is not set", {"environment variable not found"}}));

    struct Case {
        const char* value;
        Failure expected;
    };
    // The UTF-8 check comes before trimming and parsing, so "1" followed by a cut-off sequence is
    // "not set" rather than a bad digit. Two spaces trim down to the empty string and fail like
    // it. 4294967296 is 2^32, one past the largest 32-bit ID. In the last case the valid pair C3
    // A9 is kept as it is, and only the stray C0 is escaped. The literal "ab\xFF" "c" is split
    // because the hex escape would otherwise take in the c.
    const std::vector<Case> cases = {
        // Empty is set, not missing.
        {"",
         {"QUORVEX_HELPER_OWNER_UID is not a usable ID",
          {"expected an unsigned ID", "cannot parse integer from empty string"}}},
        {"  ",
         {"QUORVEX_HELPER_OWNER_UID is not a usable ID",
          {"expected an unsigned ID", "cannot parse integer from empty string"}}},
        {"abc",
         {"QUORVEX_HELPER_OWNER_UID is not a usable ID", {"expected an unsigned ID", "invalid digit found in string"}}},
        {"4294967296",
         {"QUORVEX_HELPER_OWNER_UID is not a usable ID",
          {"expected an unsigned ID", "number too large to fit in target type"}}},
        {"0", {"QUORVEX_HELPER_OWNER_UID is not a usable ID", {"expected a non-root ID"}}},
        // Not UTF-8: counts as not set, and the value is shown as a literal with \x escapes.
        {"ab\xFF"
         "c",
         {"QUORVEX_HELPER_OWNER_UID is not set", {"environment variable was not valid unicode: \"ab\\xFFc\""}}},
        {"1\xE2\x82",
         {"QUORVEX_HELPER_OWNER_UID is not set", {"environment variable was not valid unicode: \"1\\xE2\\x82\""}}},
        {"\"q\"\\\t\n\xC3\xA9\xC0",
         {"QUORVEX_HELPER_OWNER_UID is not set",
          {"environment variable was not valid unicode: \"\\\"q\\\"\\\\\\t\\n\xC3\xA9\\xC0\""}}},
    };
    for (const auto& c : cases) {
        ScopedEnv uid("QUORVEX_HELPER_OWNER_UID", c.value);
        EXPECT_EQ(failure_of(read_id_env("QUORVEX_HELPER_OWNER_UID")), c.expected)
            << ::testing::PrintToString(std::string(c.value));
    }
}

TEST_F(OwnerEnv, UserVariableIsReadFirstAndAloneWhenUnusable) {
    // The group variable is unset here too, so getting only the user's failure shows that the user
    // is read first and ends the attempt.
    ScopedEnv uid("QUORVEX_HELPER_OWNER_UID", "root");
    EXPECT_EQ(failure_of(owner_from_env()), (Failure{"QUORVEX_HELPER_OWNER_UID is not a usable ID",
                                                     {"expected an unsigned ID", "invalid digit found in string"}}));
}

TEST_F(OwnerEnv, GroupOfRootIsRefused) {
    ScopedEnv uid("QUORVEX_HELPER_OWNER_UID", "1000");
    ScopedEnv gid("QUORVEX_HELPER_OWNER_GID", "0");
    EXPECT_EQ(failure_of(owner_from_env()),
              (Failure{"QUORVEX_HELPER_OWNER_GID is not a usable ID", {"expected a non-root ID"}}));
    ScopedEnv gid_unset("QUORVEX_HELPER_OWNER_GID", nullptr);
    EXPECT_EQ(failure_of(owner_from_env()),
              (Failure{"QUORVEX_HELPER_OWNER_GID is not set", {"environment variable not found"}}));
}

// invoking_owner with a fake `id` first on the search path. The fake checks its arguments and
// its standard input, then prints what the test asks for.
class InvokingOwner : public ::testing::Test {
protected:
    // A failed check exits with 64 or 65, which then shows up in the reported failure. The noise
    // on standard error must not reach the parsed ID. The body runs last, so its output and exit
    // status decide the outcome.
    void fake_id(const std::string& body) {
        bin_.write_script("id", "[ \"$#\" = 2 ] && [ \"$1\" = -g ] || exit 64\n"
                                "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 65\n"
                                "echo noise >&2\n" +
                                    body);
    }

    // Must stay declared before path_, whose initializer uses this directory.
    TempDir bin_;
    // The system directories stay on the path because the fake script itself needs readlink.
    ScopedEnv path_{"PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str()};
    ScopedEnv pkexec_{"PKEXEC_UID", nullptr};
    ScopedEnv sudo_{"SUDO_UID", nullptr};
};

TEST_F(InvokingOwner, AsksIdForTheGroupOfTheUserFromPkexec) {
    // Exit 66 catches a wrong user, such as the 2000 from SUDO_UID.
    fake_id("[ \"$2\" = 1000 ] || exit 66\nprintf ' 1001\\n'");
    ScopedEnv pkexec("PKEXEC_UID", "1000");
    ScopedEnv sudo("SUDO_UID", "2000");
    auto owner = invoking_owner();
    ASSERT_TRUE(owner) << owner.error().report();
    EXPECT_EQ(*owner, (HelperOwner{1000, 1001}));
}

TEST_F(InvokingOwner, FallsBackToSudoAndPassesTheIdInPlainDecimal) {
    // The octal escapes print U+2000 before the number and U+00A0 after it, so trimming has to
    // cover Unicode spaces as well as ASCII ones. The script compares text, so " +0002000 " must
    // arrive as exactly 2000.
    fake_id("[ \"$2\" = 2000 ] || exit 66\nprintf '\\342\\200\\200 2002 \\302\\240'");
    ScopedEnv sudo("SUDO_UID", " +0002000 ");
    auto owner = invoking_owner();
    ASSERT_TRUE(owner) << owner.error().report();
    EXPECT_EQ(*owner, (HelperOwner{2000, 2002}));

    // A PKEXEC_UID that is not UTF-8 counts as unset.
    ScopedEnv pkexec("PKEXEC_UID", "10\xFF");
    owner = invoking_owner();
    ASSERT_TRUE(owner) << owner.error().report();
    EXPECT_EQ(*owner, (HelperOwner{2000, 2002}));
}

TEST_F(InvokingOwner, UnusablePkexecIdEndsTheSearch) {
    // Both id and SUDO_UID would give a usable answer, so a failure proves that neither was used
    // to get past the bad PKEXEC_UID.
    fake_id("echo 1001");
    ScopedEnv pkexec("PKEXEC_UID", "abc");
    ScopedEnv sudo("SUDO_UID", "1000");
    EXPECT_EQ(failure_of(invoking_owner()), (Failure{"the invoking user ID is not usable",
                                                     {"expected an unsigned ID", "invalid digit found in string"}}));
    ScopedEnv root("PKEXEC_UID", "0");
    EXPECT_EQ(failure_of(invoking_owner()),
              (Failure{"the invoking user ID is not usable", {"expected a non-root ID"}}));
}

TEST_F(InvokingOwner, NeedsPkexecOrSudo) {
    fake_id("echo 1001");
    EXPECT_EQ(failure_of(invoking_owner()),
              (Failure{"neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec", {}}));
}

TEST_F(InvokingOwner, ReportsWhatWentWrongWithId) {
    ScopedEnv pkexec("PKEXEC_UID", "1000");
    struct Case {
        std::string body;
        Failure expected;
    };
    // A nonzero exit wins over usable output, as with 1001 and exit 3. Octal escapes take at most
    // three digits, so '10\37701' is 1, 0, the byte FF, then 01, which puts the bad byte at index
    // 2. E2 82 after 1001 starts a three-byte sequence that never ends, hence incomplete from
    // index 4. U+3000 counts as whitespace, leaving nothing, while the space inside "1001 1002" is
    // not trimmed and fails as a digit.
    const std::vector<Case> cases = {
        {"echo 'id: 1000: no such user' >&2; exit 1", {"id -g 1000 failed with exit status: 1", {}}},
        {"echo 1001; exit 3", {"id -g 1000 failed with exit status: 3", {}}},
        {"kill -KILL $$", {"id -g 1000 failed with signal: 9 (SIGKILL)", {}}},
        {"printf '10\\37701'", {"id returned invalid UTF-8", {"invalid utf-8 sequence of 1 bytes from index 2"}}},
        {"printf '1001\\342\\202'", {"id returned invalid UTF-8", {"incomplete utf-8 byte sequence from index 4"}}},
        {"true", {"id -g 1000 returned nothing", {}}},
        {"printf ' \\n\\t\\343\\200\\200\\n'", {"id -g 1000 returned nothing", {}}},
        {"echo 0", {"the invoking group is not usable", {"expected a non-root ID"}}},
        {"echo 1001 1002",
         {"the invoking group is not usable", {"expected an unsigned ID", "invalid digit found in string"}}},
        {"echo 4294967296",
         {"the invoking group is not usable", {"expected an unsigned ID", "number too large to fit in target type"}}},
    };
    for (const auto& c : cases) {
        fake_id(c.body);
        EXPECT_EQ(failure_of(invoking_owner()), c.expected) << c.body;
    }
}

TEST_F(InvokingOwner, IdMissingFromSearchPath) {
    // No fake has been written in this test, and the system directories are left out, so the
    // search finds no id at all.
    ScopedEnv path("PATH", bin_.path().string().c_str());
    ScopedEnv sudo("SUDO_UID", "1000");
    auto owner = invoking_owner();
    EXPECT_EQ(failure_of(owner), (Failure{"query the invoking user", {os_error_text(ENOENT)}}));
}

} // namespace
} // namespace vantrel
