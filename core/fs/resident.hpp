#pragma once
// Handing a mapped file's pages back: the pages stay in the system's page cache, and any that
// are read again are faulted back in from it. Bytes read into memory are left alone.
#include "core/fs/fs.hpp"

namespace vek::fs {

// Drops the whole pages of `part`, a range of the mapping's bytes, from the process's resident
// memory; its contents stay as they are (the file is only ever replaced by a rename, never
// rewritten). Nothing when `bytes` is no mapping or `part` lies outside it.
void let_go_of_pages(const FileBytes& bytes, ByteView part);

}  // namespace vek::fs
