// TODO: the report.
#include "fraginfo/frag_info.h"

#include <iostream>

namespace vorta {

int getFreeFrag(free_blocks_info&) { return 999; }
std::string getFragInfo() { return "{}"; }
void printFragInfo() { std::cout << getFragInfo() << std::endl; }

}  // namespace vorta
