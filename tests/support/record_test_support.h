// Helpers of the run record and log directory tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace vorta_test {

// A logger named "compact" whose own CSV part is the one line "inner,1",
// quiet on standard error, with its run start open to the test.
class DirLogger : public vorta::LoggerBase {
  public:
    DirLogger() : LoggerBase("compact", 4) { logLevel = 100; }
    void saveCsvInner(std::ofstream& out) override { out << "inner,1\n"; }
    using LoggerBase::beginRealTime;
};

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vorta_test
