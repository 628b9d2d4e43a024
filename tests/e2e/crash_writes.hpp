#pragma once
// Every call that changes a file or a directory: where tests/support/crash_at.c may kill a
// command (VEK_CRASH_ON).

namespace vek::e2e {

inline constexpr const char* kWrites =
    "open,openat,write,pwrite,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,rmdir,ftruncate,"
    "symlink,link";

}  // namespace vek::e2e
