// The persistent property store: values outlive the process, are never seen
// torn, and bad keys or values are refused.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/properties.h"
#include "test_support.h"

using vorta_test::TempDir;

namespace {

class PropertiesTest : public ::testing::Test {
  protected:
    TempDir dir{"vorta-props"};
    void SetUp() override { setenv("VORTA_PROPERTY_DIR", (dir.path() + "/store").c_str(), 1); }
    void TearDown() override { unsetenv("VORTA_PROPERTY_DIR"); }
    std::string get(const char* key, const char* def = "") {
        char v[PROPERTY_VALUE_MAX];
        property_get(key, v, def);
        return v;
    }
};

TEST_F(PropertiesTest, UnsetGivesDefault) {
    EXPECT_EQ("0", get("persist.sys.mem_clast_group", "0"));
    EXPECT_EQ("", get("persist.sys.mem_clast_group"));
    EXPECT_EQ(17, property_get_int32("persist.sys.mem_log_level", 17));
}

TEST_F(PropertiesTest, ValueSurvivesTheProcess) {
    pid_t pid = fork();
    if (pid == 0) _exit(property_set("persist.sys.mem_clast_group", "5") == 0 ? 0 : 1);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("5", get("persist.sys.mem_clast_group", "0"));
    EXPECT_EQ(5, property_get_int32("persist.sys.mem_clast_group", 0));
}

TEST_F(PropertiesTest, LengthLimitAndBadKeys) {
    std::string max(PROPERTY_VALUE_MAX - 1, 'v');
    EXPECT_EQ(0, property_set("ro.build.fingerprint", max.c_str()));
    EXPECT_EQ(max, get("ro.build.fingerprint"));
    std::string over(PROPERTY_VALUE_MAX, 'v');
    EXPECT_EQ(-1, property_set("ro.build.fingerprint", over.c_str()));
    EXPECT_EQ(max, get("ro.build.fingerprint"));

    for (const char* bad : {"", "../escape", "a/b", ".hidden", "sp ace"}) {
        EXPECT_EQ(-1, property_set(bad, "1")) << bad;
        EXPECT_EQ("d", get(bad, "d")) << bad;
    }
    struct stat st;
    EXPECT_NE(0, stat((dir.path() + "/escape").c_str(), &st));

    // Keys up to a file name's length are stored, one byte more is refused.
    std::string longest(255, 'k');
    EXPECT_EQ(0, property_set(longest.c_str(), "long"));
    EXPECT_EQ("long", get(longest.c_str()));
    std::string too_long(256, 'k');
    EXPECT_EQ(-1, property_set(too_long.c_str(), "long"));
}

TEST_F(PropertiesTest, IntegerParsing) {
    struct Case {
        const char* stored;
        int32_t expected;
    };
    const Case cases[] = {{"42", 42}, {"-3", -3}, {"4x", 9}, {"", 9}, {"2147483648", 9}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, property_set("persist.sys.mem_log_level", c.stored));
        EXPECT_EQ(c.expected, property_get_int32("persist.sys.mem_log_level", 9)) << c.stored;
    }
}

TEST_F(PropertiesTest, ConcurrentReaderNeverSeesTornValue) {
    const std::string a(90, 'a'), b(90, 'b');
    ASSERT_EQ(0, property_set("persist.test.torn", a.c_str()));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            std::string v = get("persist.test.torn");
            if (v != a && v != b) bad++;
            reads++;
        }
    });
    // The writes go on until the reader has read a good many times among
    // them, however the two threads are scheduled.
    for (int i = 0; i < 2000 || reads < 2000; i++)
        property_set("persist.test.torn", (i % 2 ? a : b).c_str());
    done = true;
    reader.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace

namespace {

class PropertyFilesTest : public PropertiesTest {
  protected:
    std::string store() { return dir.path() + "/store"; }
    void SetUp() override {
        PropertiesTest::SetUp();
        ASSERT_EQ(0, mkdir(store().c_str(), 0755));
    }
};

// Keys of up to 255 characters name a file of their own; the temporary file
// of a write must not need a longer name.
TEST_F(PropertyFilesTest, LongestKeysCanBeWritten) {
    for (size_t len : {200u, 244u, 250u, 255u}) {
        std::string key = "persist." + std::string(len - 8, 'k');
        ASSERT_EQ(len, key.size());
        EXPECT_EQ(0, property_set(key.c_str(), "v")) << len;
        EXPECT_EQ("v", get(key.c_str(), "d")) << len;
    }
    std::string over = "persist." + std::string(248, 'k');
    EXPECT_EQ(-1, property_set(over.c_str(), "v"));
}

// A value written by hand with echo ends in a newline, which Android's
// property values never hold: one is dropped, nothing else.
TEST_F(PropertyFilesTest, OneTrailingNewlineIsNotPartOfTheValue) {
    struct Case {
        const char* stored;
        const char* value;
        int32_t number;
    };
    const Case cases[] = {
            {"6\n", "6", 6}, {"6", "6", 6},         {"6\n\n", "6\n", 9},
            {"\n", "d", 9},  {"28\r\n", "28\r", 9}, {" 6\n", " 6", 6},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(vorta_test::write_file(store() + "/persist.sys.mem_log_level", c.stored));
        EXPECT_EQ(c.value, get("persist.sys.mem_log_level", "d")) << c.stored;
        EXPECT_EQ(c.number, property_get_int32("persist.sys.mem_log_level", 9)) << c.stored;
    }
    // The longest value with its newline still fits.
    std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    ASSERT_TRUE(vorta_test::write_file(store() + "/ro.build.fingerprint", longest + "\n"));
    EXPECT_EQ(longest, get("ro.build.fingerprint"));
}

// Anything but a regular file in the store is no value: a FIFO would block
// the read, a device could do anything when opened, a link leads elsewhere.
TEST_F(PropertyFilesTest, OnlyRegularFilesHoldValues) {
    VORTA_REQUIRE_ROOT();
    std::string target = dir.path() + "/elsewhere";
    ASSERT_TRUE(vorta_test::write_file(target, "5"));
    ASSERT_EQ(0, mkfifo((store() + "/persist.fifo").c_str(), 0644));
    ASSERT_EQ(0, mknod((store() + "/persist.dev").c_str(), S_IFCHR | 0644, makedev(1, 5)));
    ASSERT_EQ(0, symlink(target.c_str(), (store() + "/persist.link").c_str()));
    ASSERT_EQ(0, mkdir((store() + "/persist.dir").c_str(), 0755));
    for (const char* key : {"persist.fifo", "persist.dev", "persist.link", "persist.dir"}) {
        // Each is answered at once, in a child, so that a read that blocks
        // shows as a failure instead of a hung suite.
        pid_t pid = fork();
        if (pid == 0) {
            alarm(vorta_test::kRunLimitSeconds);
            char v[PROPERTY_VALUE_MAX];
            property_get(key, v, "d");
            bool ok = std::string(v) == "d" && property_get_int32(key, 9) == 9;
            _exit(ok ? 0 : 1);
        }
        int status;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << key << " status " << status;
    }
}

}  // namespace
