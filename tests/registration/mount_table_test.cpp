/*
 * Checks, on text written out in the tests, how the kernel's mount table is read and judged.
 * parse_mountinfo turns the text into entries, mounts_on_path follows those entries from the root
 * mount to a given path, and mount_refusal says whether a single mount is acceptable by its
 * options and type. No mount is made or read from the machine, so these tests need no root.
 */
#include "service/linux/registration/mount_table.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Takes its arguments in the order of the struct's members, which lets a table row give an
// expected mount on one line. The two IDs have the same type, so swapping them would compile.
MountEntry entry(std::uint64_t id, std::uint64_t parent_id, std::string mount_point, std::vector<std::string> options,
                 std::string type) {
    return {id, parent_id, std::move(mount_point), std::move(options), std::move(type)};
}

TEST(ParseMountinfo, ReadsTheFieldsAroundOptionalOnesAndDecodesEscapes) {
    struct Case {
        std::string name;
        // A doubled backslash here is a single one in the parsed text. So \040 is octal for 32, a
        // blank, and \011, \012 and \134 give tab, line feed and backslash. In \08b the 8 is no
        // octal digit and \4 is too short, so both stay as written.
        std::string text;
        // Holds only what is kept of a line. From the one with "/mnt1 /mnt2" that is the second
        // path, the options before the separator and the type after it; master:1, shared:7, the
        // device and errors=continue are dropped.
        std::vector<MountEntry> expected;
    };
    const Case cases[] = {
        {"root mount with an outside parent",
         "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n",
         {entry(27, 1, "/", {"rw", "relatime"}, "ext4")}},
        {"optional fields before the separator",
         "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n",
         {entry(36, 35, "/mnt2", {"rw", "noatime"}, "ext3")}},
        {"blank, tab, line feed and backslash escaped in octal",
         "70 27 8:17 / /media/u/My\\040Stick\\011\\012\\134x rw,nosuid,nodev - vfat /dev/sdb1 rw\n",
         {entry(70, 27, "/media/u/My Stick\t\n\\x", {"rw", "nosuid", "nodev"}, "vfat")}},
        {"a backslash not followed by three octal digits is kept",
         "71 27 0:1 / /a\\08b\\4 rw - tmpfs t rw",
         {entry(71, 27, "/a\\08b\\4", {"rw"}, "tmpfs")}},
        {"FUSE with its subtype",
         "80 27 0:50 / /home/u/remote rw,nosuid,nodev - fuse.sshfs u@h: rw\n",
         {entry(80, 27, "/home/u/remote", {"rw", "nosuid", "nodev"}, "fuse.sshfs")}},
        {"several lines, the last without a line feed",
         "21 27 0:20 / /proc rw - proc proc rw\n27 1 254:0 / / rw - ext4 /dev/vda rw",
         {entry(21, 27, "/proc", {"rw"}, "proc"), entry(27, 1, "/", {"rw"}, "ext4")}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mountinfo(c.text);
        ASSERT_TRUE(parsed) << parsed.error().report();
        // Entries must come in the order of the lines, so mount 21 stays ahead of its parent 27.
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ParseMountinfo, RefusesLinesWithoutTheirFields) {
    // Put in front of a bad line, it shows that lines are counted from 1 and that one bad line
    // refuses the whole text, the good entries included.
    const std::string good = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The separator counts only after the six fixed fields, and a type must follow it. In the
    // second case it stands fifth, where the mount point belongs, and is refused although a later
    // field could pass for a type.
    const Case cases[] = {
        {"no separator", good + "28 27 0:1 / /x rw ext4 /dev/vda rw\n", "unexpected line 2 in /proc/self/mountinfo"},
        {"separator among the first six fields", "27 1 254:0 / - rw ext4 /dev/vda rw\n",
         "unexpected line 1 in /proc/self/mountinfo"},
        {"nothing after the separator", "27 1 254:0 / / rw -", "unexpected line 1 in /proc/self/mountinfo"},
        {"an ID that is not a number", "2x 1 254:0 / / rw - ext4 /dev/vda rw",
         "unexpected line 1 in /proc/self/mountinfo"},
        {"a negative parent ID", "27 -1 254:0 / / rw - ext4 /dev/vda rw", "unexpected line 1 in /proc/self/mountinfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mountinfo(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().report(), c.error);
    }
}

TEST(MountsOnPath, FollowsTheMountTreeFromTheRoot) {
    // The lines are out of order on purpose of the cases below: the root mount comes second and
    // /opt/a before the /opt that hides it, so the result has to rest on the parent IDs and not on
    // the position in the table.
    const auto table = parse_mountinfo("21 27 0:20 / /proc rw - proc proc rw\n"
                                       "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                       "40 27 0:40 / /usr rw - ext4 /dev/vdb rw\n"
                                       "41 40 0:41 / /usr/local rw,nosuid - tmpfs tmpfs rw\n"
                                       "50 27 0:50 / /opt/a rw - tmpfs t rw\n"
                                       "51 27 0:51 / /opt rw - tmpfs t rw\n"
                                       "60 27 0:60 / /srv rw - tmpfs t rw\n"
                                       "61 60 0:61 / /srv rw - tmpfs t rw\n"
                                       "70 27 0:70 / /media/u/My\\040Stick rw,nosuid,nodev - vfat /dev/sdb1 rw\n"
                                       "90 27 0:90 / /var/lib/app/helper ro - ext4 /dev/vdc rw\n")
                           .value();
    struct Case {
        std::string path;
        // Depth is the number of components in the mount point: 0 for the root, 1 for /usr, 3 for
        // "/media/u/My Stick". Mount 50 never appears, since the walk moves to 51 at /opt and 50
        // is no child of it. Mount 61 has 60 as its parent on the same point, so /srv gives both
        // at depth 1.
        std::vector<std::pair<std::uint64_t, std::size_t>> crossed; // mount ID, depth
    };
    const Case cases[] = {
        {"/bin/helper", {{27, 0}}},
        {"/", {{27, 0}}},
        {"/usr/bin/helper", {{27, 0}, {40, 1}}},
        {"/usr/local/bin/helper", {{27, 0}, {40, 1}, {41, 2}}},
        // A mount point is a whole component, not a prefix of one.
        {"/usrlocal/helper", {{27, 0}}},
        {"/usr/localbin/helper", {{27, 0}, {40, 1}}},
        // /opt/a was mounted before /opt, which hides it.
        {"/opt/a/helper", {{27, 0}, {51, 1}}},
        {"/srv/helper", {{27, 0}, {60, 1}, {61, 1}}},
        {"/media/u/My Stick/helper", {{27, 0}, {70, 3}}},
        // A file can be a mount point too.
        {"/var/lib/app/helper", {{27, 0}, {90, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto crossings = mounts_on_path(table, c.path);
        ASSERT_TRUE(crossings) << crossings.error().report();
        std::vector<std::pair<std::uint64_t, std::size_t>> crossed;
        for (const MountCrossing& crossing : *crossings) {
            crossed.emplace_back(crossing.mount.id, crossing.depth);
        }
        EXPECT_EQ(crossed, c.crossed);
    }
}

TEST(MountsOnPath, NeedsASingleRootMount) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // In the second case neither parent, 1 or 2, is in the table, so both mounts count as roots.
    // In the third, 2 is a child of 1 and the second 1 a child of 2, so following children by ID
    // would go from 1 to 2 and back without end.
    const Case cases[] = {
        {"no root", "21 27 0:20 / /proc rw - proc proc rw\n", "/proc/self/mountinfo has no single root mount"},
        {"two roots", "27 1 254:0 / / rw - ext4 a rw\n28 2 254:1 / / rw - ext4 b rw\n",
         "/proc/self/mountinfo has no single root mount"},
        {"an ID twice, leading round in a circle",
         "1 0 0:1 / / rw - ext4 a rw\n2 1 0:2 / / rw - ext4 a rw\n"
         "1 2 0:3 / / rw - ext4 a rw\n",
         "/proc/self/mountinfo has a mount ID more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text itself parses, and value() would throw if it did not, so the refusal checked
        // here comes from the walk.
        auto crossings = mounts_on_path(parse_mountinfo(c.text).value(), "/usr/bin/helper");
        ASSERT_FALSE(crossings);
        EXPECT_EQ(crossings.error().report(), c.error);
    }
}

TEST(MountRefusal, RefusesMountsAUserMayControl) {
    struct Case {
        std::vector<std::string> options;
        std::string type;
        // Empty means the mount is accepted. FUSE is told by the type "fuse", "fuseblk" or a
        // "fuse." prefix; testing for "fuse" alone at the start would also catch fusectl.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {{"rw", "relatime"}, "ext4", std::nullopt},
        {{"ro"}, "squashfs", std::nullopt},
        {{"rw", "noexec"}, "tmpfs", std::nullopt},
        {{"rw", "nosuid", "relatime"}, "ext4", "must not be nosuid (as removable media and user mounts are)"},
        {{"rw", "nodev"}, "tmpfs", "must not be nodev (as removable media and user mounts are)"},
        {{"rw"}, "fuse", "must not be a FUSE filesystem (fuse), whose files a user-space server provides"},
        {{"rw"}, "fuseblk", "must not be a FUSE filesystem (fuseblk), whose files a user-space server provides"},
        {{"rw"}, "fuse.sshfs", "must not be a FUSE filesystem (fuse.sshfs), whose files a user-space server provides"},
        // The kernel's control filesystem for FUSE serves no files of a user.
        {{"rw"}, "fusectl", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Only options and type vary between the cases. The IDs and "/x" are fillers, and the
        // expected text does not name the mount point.
        EXPECT_EQ(mount_refusal(entry(2, 1, "/x", c.options, c.type)), c.refusal);
    }
}

} // namespace
} // namespace vantrel
