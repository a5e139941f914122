// TODO: stand-in on a stock kernel.
#include <errno.h>

#include "platform/vendor_ext4.h"

namespace vorta {

int standin_alloc_donor(int, ext4_donor_alloc*) {
    errno = ENOTTY;
    return -1;
}

}  // namespace vorta
