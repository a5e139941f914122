/*
 * Splits captured text into lines with std::getline, keeping empty lines but adding none after a
 * final newline.
 */
#include "record_test_support.h"

#include <sstream>

namespace vorta_test {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace vorta_test
