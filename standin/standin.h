// Stand-ins for the vendor ext4 requests on a stock kernel, which answers
// them with ENOTTY. Each answers as the vendor kernel would, with what
// upstream ext4 offers, from the context the run hands over (never from the
// run's globals); they return 0 or more on success, or -1 with errno.
// Their one entry from outside is vendor_request_standin
// (platform/ext4_requests.h); these are the requests it dispatches to.
#pragma once

#include "platform/ext4_requests.h"

namespace vorta {

int standin_get_defrag_range(const standin_context& ctx, int dir_fd, ext4_defrag_range* range);
int standin_alloc_donor(const standin_context& ctx, int donor_fd, ext4_donor_alloc* alloc);
int standin_decrypt_fname(const standin_context& ctx, int donor_fd, ext4_encrypt_fname* fname);

}  // namespace vorta
