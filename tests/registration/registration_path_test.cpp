/*
 * Checks ensure_secure_registration_path against real directories made below a fresh temporary
 * one. A table pairs each path with a privacy level and the expected verdict, and a last check
 * covers a path that does not exist. Root is needed because directories that should pass must
 * belong to root.
 */
#include "service/linux/registration/registration_lock.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(SecureRegistrationPath, ChecksTypeOwnerAndPermissionBits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the directories";
    }
    char pattern[] = "/tmp/secure-path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    const std::string unsafe_suffix = " must be a safe root-owned directory without symlinks";
    // Sets the mode in a second step because creation is subject to the umask: under 022, a
    // directory meant to be 0775 would come out as 0755 and its case would test nothing.
    auto directory = [&](const std::string& name, unsigned mode) {
        const fs::path path = base / name;
        fs::create_directory(path);
        fs::permissions(path, fs::perms(mode));
        return path.string();
    };
    struct Case {
        std::string path;
        DirectoryPrivacy privacy;
        bool passes;
    };
    const std::string shared = directory("shared", 0755);
    const std::string sticky = directory("sticky", 01755);
    const std::string private_dir = directory("private", 0700);
    const std::string group_writable = directory("group-writable", 0775);
    const std::string group_readable = directory("group-readable", 0740);
    const std::string link = (base / "link").string();
    fs::create_directory_symlink(private_dir, link);
    // Mode 0740 separates the two levels: the group may read but not write, so NoSharedWrite
    // passes and PrivateOnly fails. Mode 0775 has the group write bit and fails even the milder
    // level. The link leads to a directory that passes by itself, so the link alone causes the
    // refusal.
    const Case cases[] = {
        {shared, DirectoryPrivacy::NoSharedWrite, true},
        {shared, DirectoryPrivacy::PrivateOnly, false},
        {sticky, DirectoryPrivacy::NoSharedWrite, true},
        {private_dir, DirectoryPrivacy::PrivateOnly, true},
        {group_writable, DirectoryPrivacy::NoSharedWrite, false},
        {group_readable, DirectoryPrivacy::NoSharedWrite, true},
        {group_readable, DirectoryPrivacy::PrivateOnly, false},
        {link, DirectoryPrivacy::NoSharedWrite, false},
    };
    for (const auto& c : cases) {
        auto checked = ensure_secure_registration_path(c.path, c.privacy);
        EXPECT_EQ(checked.has_value(), c.passes) << c.path;
        if (!checked) {
            EXPECT_EQ(checked.error().report(), c.path + unsafe_suffix);
        }
    }
    // A missing path gives an error of its own with the system's cause. The byte FF is not valid
    // UTF-8 and appears in the report as the replacement character, EF BF BD.
    auto missing = ensure_secure_registration_path((base / "missing\xFF").string(), DirectoryPrivacy::NoSharedWrite);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(), "inspect " + base.string() +
                                            "/missing\xEF\xBF\xBD\n\nCaused by:\n    No such "
                                            "file or directory (os error 2)");
    fs::remove_all(base);
}

} // namespace
} // namespace vantrel
