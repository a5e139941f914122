#include "ncheck_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "logging/compact_logger.h"
#include "run/run_state.h"

namespace vorta_test {

RunFilesystem::RunFilesystem(const std::string& image) {
    saved_fs_ = vorta::g_fs;
    saved_donor_fd_ = vorta::g_donor_fd;
    errcode_t retval = ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs_);
    if (retval) {
        ADD_FAILURE() << "ext2fs_open " << image << ": " << retval;
        fs_ = nullptr;
        return;
    }
    char donor[] = "/tmp/vorta-donor-XXXXXX";
    donor_fd_ = mkstemp(donor);
    if (donor_fd_ >= 0) unlink(donor);
    vorta::g_fs = fs_;
    vorta::g_donor_fd = donor_fd_;
}

RunFilesystem::~RunFilesystem() {
    vorta::g_fs = saved_fs_;
    vorta::g_donor_fd = saved_donor_fd_;
    if (fs_) ext2fs_close_free(&fs_);
    if (donor_fd_ >= 0) close(donor_fd_);
}

ext2_ino_t RunFilesystem::ino(const std::string& path) const {
    ext2_ino_t ino = 0;
    if (ext2fs_namei(fs_, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino)) return 0;
    return ino;
}

dgrp_t RunFilesystem::group_of(ext2_ino_t ino) const {
    return (ino - 1) / fs_->super->s_inodes_per_group;
}

LookupTable::LookupTable() : entries(SWAP_BLOCKS_INFO_MAX) {
    memset(entries.data(), 0, entries.size() * sizeof(entries[0]));
}

vorta::swap_block_info& LookupTable::add(uint32_t ino, uint32_t ino_group) {
    vorta::swap_block_info& e = entries.at(count);
    e.ino = ino;
    e.ino_group = ino_group;
    e.pblk = 1000 + count;
    e.lblk = count;
    e.len = count + 1;
    count++;
    return e;
}

static std::vector<std::string> all_messages() {
    std::vector<std::string> out;
    for (const auto& e : vorta::log.getFirstLogs()) out.push_back(e.message);
    for (const auto& e : vorta::log.getLastLogs()) out.push_back(e.message);
    return out;
}

size_t log_mark() { return all_messages().size(); }

std::vector<std::string> logged_since(size_t mark) {
    std::vector<std::string> all = all_messages();
    if (mark > all.size()) mark = all.size();
    return std::vector<std::string>(all.begin() + mark, all.end());
}

bool logged_since(size_t mark, const std::string& message) {
    std::vector<std::string> since = logged_since(mark);
    return std::find(since.begin(), since.end(), message) != since.end();
}

}  // namespace vorta_test
