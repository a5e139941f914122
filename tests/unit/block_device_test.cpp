// Mount point to device resolution over fixture mounts tables.

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run/shared/block_device.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// Writes mounts tables to a temporary file, hands them to get_block_device_from and
// get_mount_options_from, and compares the return code and the text produced. Most tests go
// through the resolve helper, which does both the writing and the call. Plain files in the
// temporary directory stand for devices: they have to exist, since a table path that leads nowhere
// is refused, but need not be block devices. After the matching rules come links, mount options
// and the limits on result and line length.
struct Case {
    const char* name;
    std::string mounts;
    const char* mount_point;
    int result;
    std::string device;
};

class BlockDeviceTest : public ::testing::Test {
  protected:
    TempDir dir{"vorta-bdev"};

    // Replaces the table of the previous call and resolves against the new one. The buffer starts
    // as all NULs, so a refusal that writes nothing gives an empty `device`, as the failing cases
    // of the table test expect. `size` is the buffer's capacity, terminator included.
    int resolve(const std::string& mounts, const char* mount_point, std::string* device,
                size_t size = 4096) {
        std::string path = dir.file("mounts");
        EXPECT_TRUE(write_file(path, mounts));
        std::string buf(size, '\0');
        int r = get_block_device_from(path.c_str(), mount_point, &buf[0], size);
        *device = buf.substr(0, buf.find('\0'));
        return r;
    }
};

TEST_F(BlockDeviceTest, TableOfMountsTexts) {
    std::string real = dir.file("sda17");
    std::string other = dir.file("sda18");
    write_file(real, "");
    write_file(other, "");
    // Where a table names both other and real, both exist, so picking the wrong line shows as a
    // wrong path and not as a refusal.
    const std::vector<Case> cases = {
            {"tmpfs first, real device second",
             "tmpfs /data tmpfs rw 0 0\n" + real + " /data ext4 rw 0 0\n", "/data", 0, real},
            // The mount directory matches whole, never by prefix.
            {"longer directory listed first",
             other + " /mnt/data2 ext4 rw 0 0\n" + real + " /mnt/data ext4 rw 0 0\n", "/mnt/data",
             0, real},
            {"only longer directories",
             real + " /data/media ext4 rw 0 0\n" + real + " /datax ext4 rw 0 0\n", "/data", -1, ""},
            {"root matches the root mount only",
             "tmpfs /dev tmpfs rw 0 0\n" + other + " /mnt ext4 rw 0 0\n" + real +
                     " / ext4 rw 0 0\n",
             "/", 0, real},
            {"trailing slashes of the mount point", real + " /data ext4 rw 0 0\n", "/data//", 0,
             real},
            // Stacked at one directory, the last mount is the one seen there.
            {"last of several lines for the directory",
             other + " /data ext4 rw 0 0\n" + real + " /data ext4 rw 0 0\n", "/data", 0, real},
            {"tmpfs mounted over the device",
             real + " /data ext4 rw 0 0\ntmpfs /data tmpfs rw 0 0\n", "/data", -1, ""},
            {"blank in the directory, escaped by the kernel",
             real + " /mnt/my\\040data ext4 rw 0 0\n", "/mnt/my data", 0, real},
            {"line with fewer than six fields is ignored",
             "/dev/nope /data ext4 rw 0\n" + real + " /data ext4 rw 0 0\n", "/data", 0, real},
            {"no line matches", real + " /system ext4 rw 0 0\n", "/data", -1, ""},
            {"device that does not exist", "/dev/vorta-no-such /data ext4 rw 0 0\n", "/data", -1,
             ""},
            {"empty table", "", "/data", -1, ""},
    };
    for (const auto& c : cases) {
        std::string device;
        EXPECT_EQ(c.result, resolve(c.mounts, c.mount_point, &device)) << c.name;
        EXPECT_EQ(c.device, device) << c.name;
    }
}

TEST_F(BlockDeviceTest, LinkIsResolvedOneLevel) {
    std::string target = dir.file("sda17");
    write_file(target, "");
    std::string abs_link = dir.file("userdata");
    ASSERT_EQ(0, symlink(target.c_str(), abs_link.c_str()));
    ASSERT_EQ(0, mkdir(dir.file("mapper").c_str(), 0755));
    std::string rel_link = dir.file("mapper/userdata");
    ASSERT_EQ(0, symlink("../sda17", rel_link.c_str()));

    std::string device;
    EXPECT_EQ(0, resolve(abs_link + " /data ext4 rw 0 0\n", "/data", &device));
    EXPECT_EQ(target, device);
    // A relative target names a place relative to the link's own directory
    // (/dev/mapper/userdata -> ../dm-0), not to the current one.
    EXPECT_EQ(0, resolve(rel_link + " /data ext4 rw 0 0\n", "/data", &device));
    // The link's directory and its target are joined as text, with the .. left in place.
    EXPECT_EQ(dir.file("mapper/../sda17"), device);
    // The path must lead to the same file from another directory too, which shows that it does not
    // depend on the current one.
    ASSERT_EQ(0, chdir("/"));
    struct stat a, b;
    ASSERT_EQ(0, stat(device.c_str(), &a));
    ASSERT_EQ(0, stat(target.c_str(), &b));
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(BlockDeviceTest, MountOptions) {
    std::string real = dir.file("sda17");
    write_file(real, "");
    std::string path = dir.file("mounts");
    // Two mounts on /data with different options: the later line wins, as it does for the device,
    // and its options come back as one unsplit string.
    ASSERT_TRUE(write_file(path, real + " /data ext4 rw,data=ordered 0 0\n" + real +
                                         " /data ext4 rw,noatime,data=journal 0 0\n"));
    std::string options;
    EXPECT_EQ(0, get_mount_options_from(path.c_str(), "/data", &options));
    EXPECT_EQ("rw,noatime,data=journal", options);
    EXPECT_EQ(-1, get_mount_options_from(path.c_str(), "/mnt", &options));
}

TEST_F(BlockDeviceTest, ResultThatDoesNotFitIsRefused) {
    std::string target = dir.file("sda17");
    write_file(target, "");
    std::string device;
    // The closing NUL needs room too: a buffer of exactly the path's length is refused, and one
    // byte more is enough.
    EXPECT_EQ(-1, resolve(target + " /data ext4 rw 0 0\n", "/data", &device, target.size()));
    EXPECT_EQ(0, resolve(target + " /data ext4 rw 0 0\n", "/data", &device, target.size() + 1));
    EXPECT_EQ(target, device);

    // A link target longer than the smallest caller's buffer.
    std::string long_target = "/" + std::string(300, 'x');
    std::string link = dir.file("longlink");
    ASSERT_EQ(0, symlink(long_target.c_str(), link.c_str()));
    // The target has 301 characters, too many for 256 bytes but not for 1024. Nothing exists at
    // that path, yet the larger buffer succeeds: the target of a link is not required to exist.
    EXPECT_EQ(-1, resolve(link + " /data ext4 rw 0 0\n", "/data", &device, 256));
    EXPECT_EQ(0, resolve(link + " /data ext4 rw 0 0\n", "/data", &device, 1024));
    EXPECT_EQ(long_target, device);
}

TEST_F(BlockDeviceTest, OverLongLineIsSkippedWhole) {
    std::string target = dir.file("sda17");
    write_file(target, "");
    // A line of `length` characters (newline not counted) that names the
    // device, its options padded out.
    auto line = [&](size_t length) {
        std::string head = target + " /data ext4 ";
        // The 4 is the length of " 0 0". `length` must be at least head.size() + 4, or the
        // unsigned subtraction wraps round.
        return head + std::string(length - head.size() - 4, 'o') + " 0 0\n";
    };
    // Hides the outer Case: the tables here are all asked for /data, and the return code alone
    // tells whether a line was accepted.
    struct Case {
        const char* name;
        std::string mounts;
        int result;
    };
    // The tail of a line longer than the line buffer must not be read as a
    // line of its own, also when a NUL inside the line hides its length: the
    // tail here begins where a 1024-byte line buffer ends.
    auto over_long = [&](const std::string& start) {
        // After 1023 characters and a terminator the buffer is full, so a plain next read would
        // start at the blank before target, and that tail would pass for a good /data line.
        return start + std::string(1023 - start.size(), 'o') + " " + target +
               " /data ext4 rw 0 0\n";
    };
    // With newline and terminator, 1022 characters take exactly 1024 bytes and 1023 take one too
    // many. In the last case the explicit length 19 keeps the NUL in the string; strlen would see
    // only 18 characters of that line.
    const std::vector<Case> cases = {
            {"a line of 1022 characters is read", line(1022), 0},
            {"a line of 1023 characters is skipped", line(1023), -1},
            {"the tail of an over-long line is no line", over_long("/dev/x /mnt ext4 "), -1},
            {"nor with a NUL inside", over_long(std::string("/dev/x /mnt ext4 o\0", 19)), -1},
    };
    for (const auto& c : cases) {
        std::string device;
        EXPECT_EQ(c.result, resolve(c.mounts, "/data", &device)) << c.name;
    }
}

}  // namespace
