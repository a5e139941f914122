/*
 * Wraps the unix I/O manager of libext2fs so that chosen reads return one altered byte. torn_open
 * opens the real channel and hides it in the private_data of a second one, and the other callbacks
 * forward to it through inner(). After a successful read, the buffer is checked against g_tears, a
 * table shared by every channel in the process, so the data on disk stays unchanged. Tests arm
 * that table with tear_block and read the hit count back.
 */
#include "torn_io.h"

#include <stdlib.h>
#include <string.h>

#include <map>

namespace vorta_test {

namespace {

struct Tear {
    unsigned offset;
    int times;
};

std::map<unsigned long long, Tear> g_tears;
int g_served = 0;

io_channel inner(io_channel channel) { return static_cast<io_channel>(channel->private_data); }

// Declared early because g_manager lists torn_open, which itself needs the address of g_manager.
errcode_t torn_open(const char* name, int flags, io_channel* channel);

errcode_t torn_close(io_channel channel) {
    // Only the last reference closes the inner channel and frees the wrapper.
    if (--channel->refcount > 0) return 0;
    errcode_t err = io_channel_close(inner(channel));
    free(channel->name);
    free(channel);
    return err;
}

errcode_t torn_set_blksize(io_channel channel, int blksize) {
    errcode_t err = io_channel_set_blksize(inner(channel), blksize);
    // The wrapper's copy must follow the inner size, since apply_tears turns block numbers into
    // buffer positions with it.
    if (!err) channel->block_size = blksize;
    return err;
}

void apply_tears(io_channel channel, unsigned long long block, int count, void* data) {
    // A negative count is a length in bytes, rounded up to whole blocks: -1000 with 1024-byte
    // blocks gives (1000 + 1023) / 1024 = 1.
    unsigned long long blocks =
            count < 0 ? ((unsigned long long)-count + channel->block_size - 1) / channel->block_size
                      : (unsigned long long)count;
    for (auto& [b, tear] : g_tears) {
        if (tear.times <= 0 || b < block || b >= block + blocks) continue;
        size_t at = (size_t)(b - block) * channel->block_size + tear.offset;
        size_t size = count < 0 ? (size_t)-count : (size_t)count * channel->block_size;
        // A short read may end before the torn byte: offset 1010 lies outside a 1000-byte read, so
        // the tear is not used up.
        if (at >= size) continue;
        static_cast<unsigned char*>(data)[at] ^= 0x5a;
        tear.times--;
        // Counts flipped bytes, so one read covering two armed blocks adds two.
        g_served++;
    }
}

errcode_t torn_read_blk64(io_channel channel, unsigned long long block, int count, void* data) {
    errcode_t err = io_channel_read_blk64(inner(channel), block, count, data);
    if (!err) apply_tears(channel, block, count, data);
    return err;
}

errcode_t torn_read_blk(io_channel channel, unsigned long block, int count, void* data) {
    return torn_read_blk64(channel, block, count, data);
}

errcode_t torn_write_blk64(io_channel channel, unsigned long long block, int count,
                           const void* data) {
    return io_channel_write_blk64(inner(channel), block, count, data);
}

errcode_t torn_write_blk(io_channel channel, unsigned long block, int count, const void* data) {
    return torn_write_blk64(channel, block, count, data);
}

errcode_t torn_flush(io_channel channel) { return io_channel_flush(inner(channel)); }

errcode_t torn_set_option(io_channel channel, const char* option, const char* arg) {
    io_channel in = inner(channel);
    if (!in->manager->set_option) return EXT2_ET_INVALID_ARGUMENT;
    return in->manager->set_option(in, option, arg);
}

// The initializers are positional and must keep the field order of struct_io_manager.
struct struct_io_manager g_manager = {
        EXT2_ET_MAGIC_IO_MANAGER,
        "torn I/O manager",
        torn_open,
        torn_close,
        torn_set_blksize,
        torn_read_blk,
        torn_write_blk,
        torn_flush,
        nullptr,  // write_byte
        torn_set_option,
        nullptr,  // get_stats
        torn_read_blk64,
        torn_write_blk64,
        nullptr,  // discard
        nullptr,  // cache_readahead
        nullptr,  // zeroout
        {},
};

errcode_t torn_open(const char* name, int flags, io_channel* channel) {
    io_channel in = nullptr;
    errcode_t err = unix_io_manager->open(name, flags, &in);
    if (err) return err;
    auto* c = static_cast<io_channel>(calloc(1, sizeof(struct struct_io_channel)));
    if (!c) {
        // No wrapper owns the inner channel yet, so it is closed here or it would leak.
        io_channel_close(in);
        return EXT2_ET_NO_MEMORY;
    }
    c->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    c->manager = &g_manager;
    c->name = strdup(name);
    c->block_size = in->block_size;
    c->refcount = 1;
    c->flags = in->flags;
    c->private_data = in;
    c->align = in->align;
    *channel = c;
    return 0;
}

}  // namespace

io_manager torn_io_manager() { return &g_manager; }

void tear_block(unsigned long long block, unsigned offset, int times) {
    // Arming a block again replaces its earlier offset and remaining count.
    g_tears[block] = {offset, times};
}

void clear_tears() {
    g_tears.clear();
    g_served = 0;
}

int tears_served() { return g_served; }

}  // namespace vorta_test
