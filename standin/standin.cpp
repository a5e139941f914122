#include "standin/standin.h"

#include <errno.h>

namespace vorta {

namespace {

const standin_context& context_of(void* owner) {
    return *static_cast<const standin_context*>(owner);
}

int table_get_defrag_range(void* owner, int dir_fd, ext4_defrag_range* range) {
    return standin_get_defrag_range(context_of(owner), dir_fd, range);
}

int table_alloc_donor(void* owner, int donor_fd, ext4_donor_alloc* alloc) {
    return standin_alloc_donor(context_of(owner), donor_fd, alloc);
}

int table_decrypt_fname(void* owner, int donor_fd, ext4_encrypt_fname* fname) {
    return standin_decrypt_fname(context_of(owner), donor_fd, fname);
}

void table_move_refused(void* owner, uint32_t group, uint32_t ino) {
    standin_move_refused(&context_of(owner), group, ino);
}

}  // namespace

int vendor_request_standin(const standin_context* context, int fd, unsigned long request,
                           void* record) {
    const vendor_request_table table = {const_cast<standin_context*>(context),
                                        table_get_defrag_range, table_alloc_donor,
                                        table_decrypt_fname, table_move_refused};
    // A null context passes no table, so context_of never dereferences a null owner here.
    return answer_with_table(context ? &table : nullptr, fd, request, record);
}

// The table holds the context as its owner: the request entry only hands it
// back, never reads it.
standin_requests::standin_requests(const standin_context* context)
    : table_{const_cast<standin_context*>(context), table_get_defrag_range, table_alloc_donor,
             table_decrypt_fname, table_move_refused} {
    // The member's own address is installed, so the object must stay where it was built.
    set_vendor_request_table(&table_);
}

standin_requests::~standin_requests() {
    // The table is withdrawn first, so that no later request reaches a context whose reservations
    // are already released.
    set_vendor_request_table(nullptr);
    standin_context_ended(static_cast<const standin_context*>(table_.owner));
}

}  // namespace vorta
