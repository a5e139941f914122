#include "run/shared/ext2_error.h"

#include <et/com_err.h>

#include "logging/log.h"

namespace vorta {

const char* ext2_error_text(errcode_t code) {
    // Without the table com_err answers "Unknown code ext2 146".
    static bool registered = false;
    if (!registered) {
        initialize_ext2_error_table();
        registered = true;
    }
    return error_message(code);
}

void log_ext2_error(int priority, errcode_t code) {
    log.log(priority, "ext2fs error %ld: %s", (long)code, ext2_error_text(code));
}

}  // namespace vorta
