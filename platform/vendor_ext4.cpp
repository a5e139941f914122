#include "platform/vendor_ext4.h"

#include <errno.h>

namespace vorta {

int vendor_request_standin(int fd, unsigned long request, void* record) {
    switch (request) {
        case EXT4_IOC_GET_DEFRAG_RANGE:
            return standin_get_defrag_range(fd, static_cast<ext4_defrag_range*>(record));
        case EXT4_IOC_ALLOC_DONOR:
            return standin_alloc_donor(fd, static_cast<ext4_donor_alloc*>(record));
        case EXT4_IOC_DECRYPT_FNAME:
            return standin_decrypt_fname(fd, static_cast<ext4_encrypt_fname*>(record));
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace vorta
