// Inodes to paths. The filesystem keeps no link from an inode to its names,
// so every directory is read, groups of earlier finds first, until each
// owner has been met in a directory entry; the directory's own path comes
// from climbing ".." to the root, with names of encrypted directories
// decrypted on the way.
#include "lookup/ncheck.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "logging/log.h"
#include "lookup/fscrypt.h"
#include "lookup/group_owners.h"
#include "lookup/group_scan.h"
#include "lookup/live_metadata.h"
#include "run/shared/ext2_error.h"
#include "run/shared/partition_path.h"
#include "run/shared/run_state.h"

using android::base::make_scope_guard;

namespace vorta {

uint64_t totalNcheckNum = 0;
uint64_t ncheckHitNum = 0;
uint64_t ncheckLeftNum = 0;
uint64_t ncheckRightNum = 0;
uint64_t ncheckCacheHitNum = 0;
uint64_t g_ncheck_names_kept_used = 0;
uint64_t g_ncheck_scans = 0;

// How many directories above a directory its path names; higher ones are
// shown as "...", which also ends ".." loops of a damaged filesystem.
static const int kPathnameMaxDepth = 32;

namespace {

// A stored (encrypted) name as it may be logged: its length and a short
// digest of its bytes, which tell two names apart and say nothing of the
// plain name.
std::string stored_name_for_log(const fscrypt_str& stored) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (uint32_t i = 0; i < stored.len && i < sizeof(stored.name); i++)
        h = (h ^ stored.name[i]) * 16777619u;
    char buf[48];
    snprintf(buf, sizeof(buf), "<%u bytes, #%08x>", stored.len, h);
    return buf;
}

struct ncheck_state {
    swap_block_info* table;
    int count;
    ext2_ino_t dir;
    dgrp_t dir_group;
    int names_left;  // may step below zero when one entry matches several
    int position;
    char* dir_path;
    int dir_path_failed;
    // The directory as the mounted filesystem shows it, opened at the first
    // decrypted name that needs checking: 0 not yet, 1 open, -1 not found.
    int mounted_dir_state;
    android::base::unique_fd mounted_dir;
    dev_t mounted_dev;
    // Table entries named in the directory being read, so a read of it that
    // came back torn can be made again from scratch.
    std::vector<int> named;
    // Other files whose names are wanted (the owners of the group being
    // compacted): met on the way, their names are kept for later lookups.
    const std::unordered_set<ext2_ino_t>* wanted;
    size_t wanted_left;
    kept_names* kept;                     // the names kept for later lookups; nullptr: none
    const std::vector<bool>* from_known;  // entries named from names kept earlier
};

struct get_pathname_struct {
    ext2_ino_t search_ino;
    ext2_ino_t parent;
    ext2_ino_t dir;
    char* name;
    errcode_t errcode;
};

// How many names are kept at most: enough for the owners of a few groups,
// bounded so a huge partition cannot grow the run's memory.
const size_t kKnownNamesMax = 65536;

void keep_name(kept_names* kept, ext2_ino_t ino, const char* path, dgrp_t dir_group,
               bool path_private) {
    if (!kept) return;
    if (kept->known.size() >= kKnownNamesMax) kept->known.clear();
    kept->known[ino] = known_name{path, dir_group, path_private};
}

// Whether `path` below the partition still names inode `ino`.
bool path_still_names(const std::string& path, ext2_ino_t ino) {
    if (!partition_path_is_clean(path.c_str())) return false;
    std::string full = std::string(g_partition_path) + path;
    struct stat st;
    return fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_ino == (ino_t)ino;
}

// The most the entry map holds, entries and names together: on a partition
// with more files, the entries read up to the bound are kept, and owners
// beyond them are named by reading the directories, as without a map.
const size_t kEntryMapBytesMax = 4u << 20;

bool ref_by_ino(const dir_entry_ref& a, const dir_entry_ref& b) {
    return a.ino < b.ino || (a.ino == b.ino && a.dir < b.dir);
}

bool map_holds(const dir_entry_map& m, ext2_ino_t ino) {
    dir_entry_ref key = {ino, 0, 0, 0};
    auto it = std::lower_bound(m.refs.begin(), m.refs.end(), key, ref_by_ino);
    return it != m.refs.end() && it->ino == ino;
}

// The owners of the group being compacted whose names are not known yet,
// once per time the owners are made known: the first lookup after that
// reads on until it met them all (or every directory), later ones only
// look for their own.
const std::unordered_set<ext2_ino_t>* wanted_names(const owners_hint* hint, kept_names* kept) {
    const group_owners* owners = hint ? hint->owners : nullptr;
    if (!kept || !owners || hint->generation == kept->wanted_generation) return nullptr;
    kept->wanted_generation = hint->generation;
    kept->wanted.clear();
    for (const owned_extent& e : owners->extents)
        if (e.kind == OWNER_MOVABLE && !kept->known.count(e.ino) &&
            !map_holds(kept->entries, e.ino))
            kept->wanted.insert(e.ino);
    return &kept->wanted;
}

bool names_still_wanted(const ncheck_state* st) { return st->wanted && st->wanted_left > 0; }

}  // namespace

// The name of `dirent` in `dir` as it can be opened: the stored bytes, or
// their decryption in an encrypted directory. `stored` receives the stored
// form. Answers 0, or -1 after logging why the name could not be decrypted.
static int dirent_plain_name(ext2_ino_t dir, const struct ext2_dir_entry* dirent,
                             fscrypt_str* stored, fscrypt_str* plain, int* encrypted) {
    unsigned name_len = ext2fs_dirent_name_len(dirent);
    memset(stored, 0, sizeof(*stored));
    memcpy(stored->name, dirent->name, name_len);
    stored->len = name_len;

    *encrypted = ext2fs_is_dir_encrypted(dir);
    if (!*encrypted) {
        *plain = *stored;
        return 0;
    }
    memset(plain, 0, sizeof(*plain));
    int ret = ext2fs_decrypt_fname(dir, stored, plain);
    if (ret) {
        log.log(LOG_PRIO_ERROR, "ext4_decrypt_fname failed, ret is %d", ret);
        return -1;
    }
    return 0;
}

// Whether `name` can be one component of a path: an empty name, a dot entry,
// or one holding a slash or a NUL (a damaged directory, a wrong key) would
// make the path name another file, or one outside the partition. Stored and
// decrypted names get the same test.
static bool file_name_is_valid(const fscrypt_str& name) {
    const unsigned char* n = name.name;
    size_t len = name.len;
    if (len == 0 || len >= sizeof(name.name)) return false;
    if ((len == 1 && n[0] == '.') || (len == 2 && n[0] == '.' && n[1] == '.')) return false;
    return !memchr(n, '/', len) && !memchr(n, '\0', len);
}

static void log_invalid_name(ext2_ino_t ino, ext2_ino_t dir) {
    log.log(LOG_PRIO_ERROR, "name of inode %u in dir %u is not a valid file name", ino, dir);
}

static int get_pathname_proc(struct ext2_dir_entry* dirent, int, int, char*, void* priv_data) {
    get_pathname_struct* gp = static_cast<get_pathname_struct*>(priv_data);
    unsigned name_len = ext2fs_dirent_name_len(dirent);

    if (name_len == 2 && !strncmp(dirent->name, "..", 2)) {
        gp->parent = dirent->inode;
        // Only the parent wanted: ".." leads the first block, and the rest
        // of a large directory need not be read.
        if (gp->search_ino == 0) return DIRENT_ABORT;
    }
    if (dirent->inode != gp->search_ino) return 0;

    fscrypt_str stored, plain;
    int encrypted = 0;
    if (dirent_plain_name(gp->dir, dirent, &stored, &plain, &encrypted)) {
        // A component that cannot be named leaves no path to build: a made-up
        // one could name another file.
        gp->errcode = EXT2_ET_FILE_NOT_FOUND;
        return DIRENT_ABORT;
    }
    if (!file_name_is_valid(plain)) {
        log_invalid_name(dirent->inode, gp->dir);
        gp->errcode = EXT2_ET_DIR_CORRUPTED;
        return DIRENT_ABORT;
    }
    // Sized from the plain name, which may be longer than the stored one.
    errcode_t retval = ext2fs_get_mem(plain.len + 1, &gp->name);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "ext2fs_get_mem failed, retval is %ld", (long)EXT2_ET_NO_MEMORY);
        log_ext2_error(LOG_PRIO_ERROR, EXT2_ET_NO_MEMORY);
        gp->errcode = EXT2_ET_NO_MEMORY;
        return DIRENT_ABORT;
    }
    memcpy(gp->name, plain.name, plain.len);
    gp->name[plain.len] = '\0';
    return DIRENT_ABORT;
}

static errcode_t new_text(const char* text, char** out) {
    size_t len = strlen(text);
    errcode_t retval = ext2fs_get_mem(len + 1, out);
    if (retval) return EXT2_ET_NO_MEMORY;
    memcpy(*out, text, len + 1);
    return 0;
}

static errcode_t ext2fs_get_pathname_int(ext2_filsys fs, ext2_ino_t dir, ext2_ino_t ino,
                                         int maxdepth, char* buf, char** name) {
    if (dir == ino) return new_text(dir == EXT2_ROOT_INO ? "/" : ".", name);
    if (!dir || maxdepth < 0) return new_text("...", name);

    get_pathname_struct gp = {ino, 0, dir, nullptr, 0};
    char* parent_name = nullptr;
    auto release = make_scope_guard([&] {
        ext2fs_free_mem(&parent_name);
        ext2fs_free_mem(&gp.name);
    });

    errcode_t retval = ext2fs_dir_iterate(fs, dir, 0, buf, get_pathname_proc, &gp);
    if (retval == EXT2_ET_NO_DIRECTORY) {
        char tmp[32];
        if (ino)
            snprintf(tmp, sizeof(tmp), "<%u>/<%u>", dir, ino);
        else
            snprintf(tmp, sizeof(tmp), "<%u>", dir);
        return new_text(tmp, name);
    }
    if (retval) return retval;
    if (gp.errcode) return gp.errcode;

    retval = ext2fs_get_pathname_int(fs, gp.parent, dir, maxdepth - 1, buf, &parent_name);
    if (retval) return retval;
    if (!ino) {
        *name = parent_name;
        parent_name = nullptr;
        return 0;
    }

    const char* component = gp.name ? gp.name : "???";
    // "/" and "." are not repeated in front of the separator.
    const char* prefix = parent_name[1] ? parent_name : "";
    size_t size = strlen(prefix) + strlen(component) + 2;
    char* ret = nullptr;
    if (ext2fs_get_mem(size, &ret)) return EXT2_ET_NO_MEMORY;
    snprintf(ret, size, "%s/%s", prefix, component);
    *name = ret;
    return 0;
}

errcode_t ext2fs_get_pathname_ex(ext2_filsys fs, ext2_ino_t dir, ext2_ino_t ino, char** name) {
    if (!fs) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    EXT2_CHECK_MAGIC(fs, EXT2_ET_MAGIC_EXT2FS_FILSYS);

    char* buf = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &buf)) return EXT2_ET_NO_MEMORY;
    if (dir == ino) ino = 0;
    errcode_t retval = ext2fs_get_pathname_int(fs, dir, ino, kPathnameMaxDepth, buf, name);
    ext2fs_free_mem(&buf);
    return retval;
}

// Whether `name`, decrypted in the directory being searched, names inode
// `ino` there on the mounted filesystem. The move opens the file by this
// name, and a version-1 key carries no verifier: a wrong key gives noise
// that can pass every test of the name, which only the mounted filesystem
// tells apart. The directory is reached from the partition's top along its
// own path and must be the directory being searched.
static bool decrypted_name_resolves(ncheck_state* st, const fscrypt_str& name, ext2_ino_t ino) {
    if (st->mounted_dir_state == 0) {
        st->mounted_dir_state = -1;
        struct stat dir_st;
        if (st->dir_path) st->mounted_dir.reset(open_partition_dir(g_partition_path, st->dir_path));
        if (st->mounted_dir >= 0 && fstat(st->mounted_dir.get(), &dir_st) == 0 &&
            dir_st.st_ino == (ino_t)st->dir) {
            st->mounted_dir_state = 1;
            st->mounted_dev = dir_st.st_dev;
        }
    }
    if (st->mounted_dir_state != 1) return false;
    char component[sizeof(name.name) + 1];
    memcpy(component, name.name, name.len);
    component[name.len] = '\0';
    struct stat file_st;
    return fstatat(st->mounted_dir.get(), component, &file_st, AT_SYMLINK_NOFOLLOW) == 0 &&
           file_st.st_ino == (ino_t)ino && file_st.st_dev == st->mounted_dev;
}

// Names one table entry from the directory entry that matched it.
// Answers DIRENT_ABORT when the directory must be abandoned.
static int ncheck_name_entry(ncheck_state* st, swap_block_info* entry,
                             const struct ext2_dir_entry* dirent) {
    log.log(LOG_PRIO_VERBOSE, "inode %u is found, its dir ino is %u, corresponding group is %u",
            dirent->inode, st->dir, st->dir_group);

    if (!st->dir_path && !st->dir_path_failed) {
        errcode_t retval = ext2fs_get_pathname_ex(g_fs, st->dir, 0, &st->dir_path);
        if (retval) {
            log.log(LOG_PRIO_ERROR, "error while calling ext2fs_get_pathname_ex for inode #%u",
                    st->dir);
            log_ext2_error(LOG_PRIO_ERROR, retval);
            st->dir_path = nullptr;
            st->dir_path_failed = 1;
        }
    }

    fscrypt_str stored, plain;
    int encrypted = 0;
    if (dirent_plain_name(st->dir, dirent, &stored, &plain, &encrypted)) {
        st->names_left--;
        entry->dir_group = st->dir_group;
        return DIRENT_ABORT;
    }
    // A decrypted name is the user's secret as much as the file's content:
    // only the stored name's digest and the lengths are logged.
    if (encrypted)
        log.log(LOG_PRIO_VERBOSE,
                "ncheck_proc: ext4_decrypt_fname return, encrypt filename is %s, len is %u, "
                "after decrypt filename is not shown, len is %u",
                stored_name_for_log(stored).c_str(), stored.len, plain.len);
    else
        log.log(LOG_PRIO_VERBOSE, "ncheck_proc: dir is not encrypted, filename is %.*s, len is %u",
                (int)plain.len, (const char*)plain.name, plain.len);

    // A name that is no name, a cut path, or a decrypted name the mounted
    // filesystem does not know could all lead the move to another file, so
    // none of them counts: the entry stays to be found through another name.
    if (!file_name_is_valid(plain)) {
        log_invalid_name(dirent->inode, st->dir);
        return 0;
    }
    size_t dir_len = st->dir_path ? strlen(st->dir_path) + 1 : 0;
    if (dir_len + plain.len + 1 > sizeof(entry->path)) {
        log.log(LOG_PRIO_ERROR, "path of inode %u in dir %u is longer than %zu bytes",
                dirent->inode, st->dir, sizeof(entry->path) - 1);
        return 0;
    }
    if (encrypted && !decrypted_name_resolves(st, plain, dirent->inode)) {
        log.log(LOG_PRIO_DEBUG,
                "decrypted name of inode %u in dir %u does not name it on the mounted filesystem",
                dirent->inode, st->dir);
        // A directory path that is no clean path ("..." above the depth the
        // path search climbs) says nothing about the key.
        if (st->dir_path && partition_path_is_clean(st->dir_path))
            fscrypt_report_key_mismatch(st->dir);
        return 0;
    }
    st->names_left--;
    st->named.push_back((int)(entry - st->table));
    entry->dir_group = st->dir_group;
    // Below an encrypted directory every directory is encrypted too, so the
    // path has decrypted names in it exactly when this directory is.
    entry->path_private = encrypted ? 1 : 0;
    char* p = entry->path;
    if (st->dir_path) {
        memcpy(p, st->dir_path, dir_len - 1);
        p[dir_len - 1] = '/';
        p += dir_len;
    }
    memcpy(p, plain.name, plain.len);
    p[plain.len] = '\0';
    return 0;
}

// Keeps the name of a wanted file met while looking for the table's: the
// same checks as a table entry's name, and only a clean path.
static void keep_wanted_name(ncheck_state* st, const struct ext2_dir_entry* dirent) {
    if (!st->dir_path && !st->dir_path_failed) {
        if (ext2fs_get_pathname_ex(g_fs, st->dir, 0, &st->dir_path)) {
            st->dir_path = nullptr;
            st->dir_path_failed = 1;
        }
    }
    if (!st->dir_path || !partition_path_is_clean(st->dir_path)) return;
    fscrypt_str stored, plain;
    int encrypted = 0;
    if (dirent_plain_name(st->dir, dirent, &stored, &plain, &encrypted)) return;
    if (!file_name_is_valid(plain)) return;
    if (encrypted && !decrypted_name_resolves(st, plain, dirent->inode)) return;
    // The top directory's files get two slashes, as table entries do.
    std::string path =
            std::string(st->dir_path) + "/" + std::string((const char*)plain.name, plain.len);
    if (path.size() >= PATH_MAX) return;
    keep_name(st->kept, dirent->inode, path.c_str(), st->dir_group, encrypted != 0);
    if (st->wanted_left > 0) st->wanted_left--;
}

static int ncheck_proc(struct ext2_dir_entry* dirent, int, int, char*, void* priv_data) {
    ncheck_state* st = static_cast<ncheck_state*>(priv_data);

    // The first two entries of a directory are "." and "..".
    if (st->position++ < 2) return 0;

    bool in_table = false;
    for (int i = 0; i < st->count; i++) {
        swap_block_info* entry = &st->table[i];
        if (entry->ino != dirent->inode) continue;
        in_table = true;
        // Named already from a name kept earlier.
        if (st->from_known && (*st->from_known)[i]) continue;
        if (ncheck_name_entry(st, entry, dirent) == DIRENT_ABORT) return DIRENT_ABORT;
    }
    if (!in_table && st->wanted && st->wanted->count(dirent->inode) &&
        !st->kept->known.count(dirent->inode))
        keep_wanted_name(st, dirent);
    return st->names_left == 0 && !names_still_wanted(st) ? DIRENT_ABORT : 0;
}

static void ncheck_count_statistics(const swap_block_info* table, int count) {
    for (int i = 0; i < count; i++) {
        const swap_block_info& e = table[i];
        totalNcheckNum++;
        if (e.dir_group == e.ino_group)
            ncheckHitNum++;
        else if (e.dir_group < e.ino_group)
            ncheckLeftNum++;
        else
            ncheckRightNum++;
        if (ncheck_is_group_cached(e.dir_group)) ncheckCacheHitNum++;
    }
    for (int i = 0; i < count; i++) ncheck_cache_add(table[i].dir_group);
}

// Names every entry from the names kept earlier that the mounted filesystem
// still confirms; answers how many it named. Only while a compaction has
// made its group's owners known: a lookup on its own always reads the
// directories.
static int name_from_known(kept_names* kept, swap_block_info* table, int count,
                           const owners_hint* hint, std::vector<bool>* from_known) {
    from_known->assign(count, false);
    if (!kept || !hint || !hint->owners) return 0;
    int named = 0;
    for (int i = 0; i < count; i++) {
        auto it = kept->known.find(table[i].ino);
        if (it == kept->known.end()) continue;
        if (!path_still_names(it->second.path, table[i].ino)) {
            kept->known.erase(it);
            continue;
        }
        memcpy(table[i].path, it->second.path.c_str(), it->second.path.size() + 1);
        table[i].dir_group = it->second.dir_group;
        table[i].path_private = it->second.path_private ? 1 : 0;
        (*from_known)[i] = true;
        named++;
    }
    return named;
}

// Reads one directory for the lookup, again when a block of it came back
// torn; what a torn read named is taken back first.
static errcode_t iterate_directory(ncheck_state* st) {
    st->named.clear();
    const int names_left = st->names_left;
    const size_t wanted_left = st->wanted_left;
    auto attempt = [&]() -> errcode_t {
        for (int i : st->named) {
            st->table[i].path[0] = '\0';
            st->table[i].dir_group = 0;
        }
        st->named.clear();
        st->names_left = names_left;
        st->wanted_left = wanted_left;
        st->position = 0;
        ext2fs_free_mem(&st->dir_path);
        st->dir_path = nullptr;
        st->dir_path_failed = 0;
        st->mounted_dir_state = 0;
        st->mounted_dir.reset();
        return ext2fs_dir_iterate(g_fs, st->dir, 0, nullptr, ncheck_proc, st);
    };
    errcode_t retval = attempt();
    if (is_torn_read(retval)) retval = retry_torn_read(g_fs, attempt);
    ext2fs_free_mem(&st->dir_path);
    st->mounted_dir.reset();
    return retval;
}

// Names the entries from the directories the owner index listed; true once
// every entry is named (the wanted names met on the way are kept; the
// listed directories are every directory the index knows). Only an entry
// whose name is in none of them leaves it false. A file's inode is put in
// its directory's group while that has room, so the directories in the
// groups of the inodes looked for, and in those of the name cache, are read
// first: what is read then depends on where the owners are, not on how many
// directories the partition has.
static bool name_from_listed(ncheck_state* st, const std::vector<ext2_ino_t>& dirs) {
    std::vector<bool> near(g_fs->group_desc_count, false);
    auto mark = [&](ext2_ino_t ino) {
        if (ino == 0) return;
        dgrp_t g = ext2fs_group_of_ino(g_fs, ino);
        if (g < near.size()) near[g] = true;
    };
    for (int i = 0; i < st->count; i++) mark(st->table[i].ino);
    if (st->wanted)
        for (ext2_ino_t ino : *st->wanted) mark(ino);
    for (dgrp_t g = 0; g < g_fs->group_desc_count; g++)
        if (ncheck_is_group_cached(g)) near[g] = true;
    ext2fs_flush_icache(g_fs);
    for (int pass = 0; pass < 2; pass++)
        for (ext2_ino_t dir : dirs) {
            dgrp_t group = ext2fs_group_of_ino(g_fs, dir);
            if (group >= near.size() || near[group] != (pass == 0)) continue;
            struct ext2_inode inode;
            errcode_t retval = retry_torn_read(
                    g_fs, [&] { return ext2fs_read_inode_full(g_fs, dir, &inode, sizeof(inode)); });
            if (retval || !inode.i_links_count || inode.i_dtime ||
                (inode.i_mode & S_IFMT) != S_IFDIR)
                continue;
            st->dir = dir;
            st->dir_group = group;
            if (iterate_directory(st) == 0 && st->names_left == 0 && !names_still_wanted(st))
                return true;
        }
    return st->names_left == 0;
}

struct entry_read_state {
    dir_entry_map* map;
    ext2_ino_t dir;
    bool full;
};

// Records the directory's regular files; the dot entries and every other
// kind of file are no owner of movable data.
static int record_entry_proc(struct ext2_dir_entry* dirent, int, int, char*, void* priv_data) {
    entry_read_state* st = static_cast<entry_read_state*>(priv_data);
    unsigned len = ext2fs_dirent_name_len(dirent);
    if (dirent->inode == 0 || len == 0 || dirent->inode > g_fs->super->s_inodes_count) return 0;
    if (!ext2fs_has_feature_filetype(g_fs->super) ||
        ext2fs_dirent_file_type(dirent) != EXT2_FT_REG_FILE)
        return 0;
    dir_entry_map* m = st->map;
    if ((m->refs.size() + 1) * sizeof(dir_entry_ref) + m->names.size() + len > kEntryMapBytesMax) {
        st->full = true;
        return DIRENT_ABORT;
    }
    m->refs.push_back({dirent->inode, st->dir, (uint32_t)m->names.size(), (uint8_t)len});
    m->names.append(dirent->name, len);
    return 0;
}

// Reads every directory the owner index listed once and keeps the entries
// of their regular files. Encrypted directories are left out: their names
// are stored encrypted, and their files are named by reading them, which
// decrypts and checks each name.
static void read_entry_map(dir_entry_map* m, const owner_index& index) {
    m->refs.clear();
    m->names.clear();
    m->dir_paths.clear();
    m->partial = false;
    ext2fs_flush_icache(g_fs);
    for (ext2_ino_t dir : index.directories) {
        struct ext2_inode inode;
        errcode_t retval = retry_torn_read(
                g_fs, [&] { return ext2fs_read_inode_full(g_fs, dir, &inode, sizeof(inode)); });
        if (retval || !inode.i_links_count || inode.i_dtime || (inode.i_mode & S_IFMT) != S_IFDIR ||
            ext2fs_is_dir_encrypted(dir))
            continue;
        entry_read_state st = {m, dir, false};
        const size_t refs_before = m->refs.size(), names_before = m->names.size();
        retval = retry_torn_read(g_fs, [&]() -> errcode_t {
            m->refs.resize(refs_before);
            m->names.resize(names_before);
            st.full = false;
            return ext2fs_dir_iterate(g_fs, dir, 0, nullptr, record_entry_proc, &st);
        });
        if (st.full) {
            m->partial = true;
            break;
        }
        // A directory that cannot be read leaves nothing half-read behind.
        if (retval) {
            m->refs.resize(refs_before);
            m->names.resize(names_before);
        }
    }
    std::sort(m->refs.begin(), m->refs.end(), ref_by_ino);
    m->refs.shrink_to_fit();
    m->names.shrink_to_fit();
    m->built = true;
    m->index_pass = index.passes;
    log.log(LOG_PRIO_DEBUG, "names: %zu entries of %zu directories kept%s", m->refs.size(),
            index.directories.size(), m->partial ? " (the memory bound was reached)" : "");
}

// The path of directory `dir` below the partition, found once per directory
// and map; "" when it has no clean path.
static const std::string& entry_dir_path(dir_entry_map* m, ext2_ino_t dir) {
    auto it = m->dir_paths.find(dir);
    if (it != m->dir_paths.end()) return it->second;
    std::string path;
    char* found = nullptr;
    if (ext2fs_get_pathname_ex(g_fs, dir, 0, &found) == 0 && found &&
        partition_path_is_clean(found))
        path = found;
    ext2fs_free_mem(&found);
    return m->dir_paths.emplace(dir, path).first->second;
}

// Names the entries not named yet from the entry map, each name confirmed
// on the mounted filesystem; answers how many it named.
static int name_from_map(dir_entry_map* m, swap_block_info* table, int count,
                         std::vector<bool>* from_known) {
    int named = 0;
    for (int i = 0; i < count; i++) {
        swap_block_info* entry = &table[i];
        if ((*from_known)[i]) continue;
        dir_entry_ref key = {entry->ino, 0, 0, 0};
        for (auto it = std::lower_bound(m->refs.begin(), m->refs.end(), key, ref_by_ino);
             it != m->refs.end() && it->ino == entry->ino; ++it) {
            fscrypt_str name;
            memset(&name, 0, sizeof(name));
            name.len = it->name_len;
            memcpy(name.name, m->names.data() + it->name_at, it->name_len);
            if (!file_name_is_valid(name)) continue;
            const std::string& dir_path = entry_dir_path(m, it->dir);
            if (dir_path.empty()) continue;
            // The top directory's files get two slashes, as every lookup
            // gives them.
            std::string path = dir_path + "/" + std::string((const char*)name.name, name.len);
            if (path.size() >= sizeof(entry->path) || !path_still_names(path, entry->ino)) continue;
            memcpy(entry->path, path.c_str(), path.size() + 1);
            entry->dir_group = ext2fs_group_of_ino(g_fs, it->dir);
            entry->path_private = 0;
            (*from_known)[i] = true;
            named++;
            break;
        }
    }
    return named;
}

// Keeps the names found during a compaction for its later lookups.
static void keep_table_names(const swap_block_info* table, int count, const owners_hint* hint,
                             kept_names* kept) {
    if (!kept || !hint || !hint->owners) return;
    for (int i = 0; i < count; i++)
        if (table[i].path[0])
            keep_name(kept, table[i].ino, table[i].path, table[i].dir_group,
                      table[i].path_private != 0);
}

int enhance_ncheck(swap_block_info* table, int count, const owners_hint* hint, kept_names* kept) {
    log.log(LOG_PRIO_VERBOSE, "enhance_ncheck enter");

    ncheck_state st = {};
    st.table = table;
    st.count = count;
    st.names_left = count;
    st.kept = kept;
    std::vector<bool> from_known;
    int known = name_from_known(kept, table, count, hint, &from_known);
    if (known < count && kept && hint && hint->owners && hint->index && hint->index->built) {
        // The directories are read once per index pass, not once per visit:
        // what a visit reads then does not grow with the partition's files.
        if (!kept->entries.built || kept->entries.index_pass != hint->index->passes)
            read_entry_map(&kept->entries, *hint->index);
        known += name_from_map(&kept->entries, table, count, &from_known);
    }
    g_ncheck_names_kept_used += (uint64_t)known;
    if (known == count) {
        ncheck_count_statistics(table, count);
        return 0;
    }
    // The entries named from what was kept are not looked for again.
    st.from_known = &from_known;
    st.names_left = count - known;
    st.wanted = wanted_names(hint, kept);
    st.wanted_left = st.wanted ? st.wanted->size() : 0;
    // The table's own owners are named as entries, not as wanted names:
    // counted among those left, they would keep every first lookup of a
    // visit reading to the last directory.
    if (st.wanted) {
        std::unordered_set<ext2_ino_t> in_table;
        for (int i = 0; i < count; i++)
            if (st.wanted->count(table[i].ino) && in_table.insert(table[i].ino).second &&
                st.wanted_left > 0)
                st.wanted_left--;
    }

    if (hint && hint->index && hint->index->built) {
        if (name_from_listed(&st, hint->index->directories)) {
            keep_table_names(table, count, hint, kept);
            ncheck_count_statistics(table, count);
            return 0;
        }
        // A name in a directory made since the index was built: every
        // inode table is read, from the start.
        for (int i = 0; i < count; i++)
            if (!from_known[i]) {
                table[i].path[0] = '\0';
                table[i].dir_group = 0;
            }
        st.names_left = count - known;
        st.wanted = nullptr;
        st.wanted_left = 0;
    }

    // Directories made since the last lookup are in the groups' inode
    // counts only once the descriptors are read again.
    errcode_t retval = refresh_group_desc(g_fs);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while reading group descriptors, retval is %ld",
                (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        return -1;
    }

    g_ncheck_scans++;
    print_block_group_cache(g_ncheck_cache);
    ext2_inode_scan_ex_t scan = nullptr;
    retval = ext2fs_open_inode_scan_ex(g_fs, 0, 0, g_ncheck_cache, &scan);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while opening inode scan, retval is %ld", (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        return -1;
    }
    auto close_scan = make_scope_guard([&] { ext2fs_close_inode_scan_ex(scan); });

    ext2_ino_t ino = 0;
    dgrp_t group = 0;
    struct ext2_inode inode;
    bool torn = false;
    for (bool first = true;; first = false) {
        retval = get_next_live_inode(scan, &ino, &inode, &group, &torn);
        if (retval) {
            log_inode_scan_error(first, retval);
            return -1;
        }
        if (!ino) break;
        if (inode.i_links_count && !inode.i_dtime && (inode.i_mode & S_IFMT) == S_IFDIR) {
            st.dir = ino;
            st.dir_group = group;
            retval = iterate_directory(&st);
            if (retval) {
                log.log(LOG_PRIO_ERROR, "error while calling ext2_dir_iterate, retval is %ld",
                        (long)retval);
                log_ext2_error(LOG_PRIO_ERROR, retval);
            } else if (st.names_left == 0 && !names_still_wanted(&st)) {
                break;
            }
        }
    }
    if (st.names_left != 0) {
        log.log(LOG_PRIO_ERROR, "some inode is not found");
        return -1;
    }
    keep_table_names(table, count, hint, kept);
    ncheck_count_statistics(table, count);
    return 0;
}

}  // namespace vorta
