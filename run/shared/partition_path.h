// Paths below the partition's mount point, as the name lookup builds them and
// the extent move opens them. A root process opens these files for writing,
// so a path from a damaged directory, or a directory replaced by a link after
// the lookup, must never lead it anywhere but into the partition.
#pragma once

#include <sys/types.h>

namespace vorta {

// Whether `path` is a clean absolute path from the partition's top: "/" (the
// top itself), or "/" and components joined by single slashes, none of them
// empty, "." or "..". A file in the top directory may begin with two slashes
// ("//name"), the form the name lookup gives it.
bool partition_path_is_clean(const char* path);

// Opens the directory `dir` (a clean path, "/" for the top) below the mount
// point `partition` one component at a time: no symbolic link is followed and
// no component may lie on another filesystem than the mount point. Answers an
// O_PATH descriptor, or -1 with errno (EINVAL for a path that is not clean,
// ENOTDIR for a link or a non-directory, EXDEV for another filesystem).
int open_partition_dir(const char* partition, const char* dir);

// The same walk from the directory open at `from` (a descriptor of a
// directory of the partition) down `dir` (a clean path, "/" for `from`
// itself), every component on device `dev`.
int open_partition_dir_at(int from, dev_t dev, const char* dir);

}  // namespace vorta
