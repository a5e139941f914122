// TODO: stand-in on a stock kernel.
#include <errno.h>

#include "platform/vendor_ext4.h"

namespace vorta {

int standin_decrypt_fname(int, ext4_encrypt_fname*) {
    errno = ENOTTY;
    return -1;
}

}  // namespace vorta
