// The fragmentation report of --frag-info: the free-extent histogram of the
// data partition, a survey of its file tree, filesystem statistics, storage
// wear estimates and a few properties, as one line of JSON.
#pragma once

#include <stdint.h>

#include <string>

namespace vorta {

#define FREE_FRAG_CLASSES 16

struct free_blocks_info {
    uint64_t extent_nr[FREE_FRAG_CLASSES];
    uint64_t block_nr[FREE_FRAG_CLASSES];
};

int getFreeFrag(free_blocks_info& info);
std::string getFragInfo();
void printFragInfo();

}  // namespace vorta
