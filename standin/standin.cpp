#include "standin/standin.h"

#include <errno.h>

namespace vorta {

int vendor_request_standin(const standin_context* context, int fd, unsigned long request,
                           void* record) {
    switch (request) {
        case EXT4_IOC_GET_DEFRAG_RANGE:
        case EXT4_IOC_ALLOC_DONOR:
        case EXT4_IOC_DECRYPT_FNAME:
            break;
        default:
            errno = ENOTTY;
            return -1;
    }
    if (context == nullptr) {
        errno = EINVAL;
        return -1;
    }
    switch (request) {
        case EXT4_IOC_GET_DEFRAG_RANGE:
            return standin_get_defrag_range(*context, fd, static_cast<ext4_defrag_range*>(record));
        case EXT4_IOC_ALLOC_DONOR:
            return standin_alloc_donor(*context, fd, static_cast<ext4_donor_alloc*>(record));
        case EXT4_IOC_DECRYPT_FNAME:
            return standin_decrypt_fname(*context, fd, static_cast<ext4_encrypt_fname*>(record));
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace vorta
