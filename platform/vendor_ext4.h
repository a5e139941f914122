// Stand-ins for the vendor ext4 requests on a stock kernel, which answers
// them with ENOTTY. Each answers as the vendor kernel would, with what
// upstream ext4 offers; they return 0 or more on success, or -1 with errno.
#pragma once

#include "compact/ext4_requests.h"

namespace vorta {

// Called only after the kernel refused `request` with ENOTTY.
int vendor_request_standin(int fd, unsigned long request, void* record);

int standin_get_defrag_range(int dir_fd, ext4_defrag_range* range);
int standin_alloc_donor(int donor_fd, ext4_donor_alloc* alloc);
int standin_decrypt_fname(int donor_fd, ext4_encrypt_fname* fname);

}  // namespace vorta
