/*
 * Sets change times through a generated debugfs command file, holds TZ for a scope, and formats
 * days with gmtime_r, which does not depend on that TZ.
 */
#include "frag_test_support.h"

#include <stdlib.h>

#include "test_support.h"

namespace vorta_test {

bool set_inode_ctimes(const std::string& image,
                      const std::vector<std::pair<std::string, long>>& ctimes) {
    TempDir dir("vorta-ctimes");
    std::string cmds;
    for (const auto& c : ctimes)
        cmds += "set_inode_field " + c.first + " ctime @" + std::to_string(c.second) + "\n";
    std::string file = dir.file("ctimes.cmds");
    if (!write_file(file, cmds)) return false;
    RunResult r = run_command({"debugfs", "-w", "-f", file, image});
    // debugfs answers 0 even when a path is missing; its complaint is the sign.
    return r.status == 0 && r.err.find("not found") == std::string::npos;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_zone_ = old != nullptr;
    // Copied now, because the setenv below may invalidate the pointer getenv returned.
    if (had_zone_) old_zone_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // An empty TZ and an unset TZ mean different things, so the flag, not the string, decides how
    // to restore.
    if (had_zone_)
        setenv("TZ", old_zone_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::string utc_day(time_t t) {
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return "";
    char day[16];
    strftime(day, sizeof(day), "%Y%m%d", &tm);
    return day;
}

}  // namespace vorta_test
