// TODO: stand-in on a stock kernel.
#include <errno.h>

#include "platform/vendor_ext4.h"

namespace vorta {

int standin_get_defrag_range(int, ext4_defrag_range*) {
    errno = ENOTTY;
    return -1;
}

}  // namespace vorta
