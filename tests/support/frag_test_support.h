// Helpers of the fragmentation report's tests: status change times set on an
// unmounted image, a time zone held for one test, and calendar days in UTC.
#pragma once

#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace vorta_test {

// Status change times cannot be set through a mount; debugfs sets them on
// the unmounted image. Each pair is (debugfs path or <inode>, epoch seconds).
bool set_inode_ctimes(const std::string& image,
                      const std::vector<std::pair<std::string, long>>& ctimes);

// Sets TZ for the lifetime of the object and restores the old value after.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool had_zone_ = false;
    std::string old_zone_;
};

// The UTC calendar day of `t` as "%Y%m%d".
std::string utc_day(time_t t);

}  // namespace vorta_test
