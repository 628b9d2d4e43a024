// A test-only LD_PRELOAD library that kills the process at a chosen file-system call, to test
// what a command leaves behind when it dies between two of its writes.
//
//   VEK_CRASH_ON=rename,write,fsync  the calls counted, by name, comma separated; "*" counts all
//                                   of: open (open/open64/creat, only with O_CREAT), openat
//                                   (openat/openat64, only with O_CREAT), write, pwrite
//                                   (pwrite/pwrite64), fsync, fdatasync, rename, renameat,
//                                   renameat2, unlink, unlinkat, mkdir, rmdir, ftruncate,
//                                   symlink, link.
//   VEK_CRASH_AT=N                  raise SIGKILL on itself at the Nth counted call (1-based),
//                                   before the call is made; 0 or unset: never.
//   VEK_CRASH_COUNT_FILE=path       at exit, write the number of counted calls there (decimal),
//                                   so a test can run a command once to count, then loop
//                                   N = 1..count.
//
// Only a process whose program is named "vek…" counts; it removes these variables and
// LD_PRELOAD from its own environment, so the hooks and helpers it spawns run plainly.
// A statically linked program ignores LD_PRELOAD: use the dynamically linked build made for
// these tests (vek_dyn). Calls the C library makes inside itself (stdio's writes, fopen) are
// not seen; vek's own calls, and the C++ library's (linked into vek), are. With threads the
// order of the counted calls may vary from run to run, and a run may make a few more or fewer
// (a racy file read again): a loop over N should accept a run that completes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int active;                   // this process counts
static char counted_names[512];      // ",name,name," as given, or "*"
static unsigned long crash_at;       // 0: never
static atomic_ulong calls;
static char count_file[4096];

static int wanted(const char* name) {
  if (!active) return 0;
  if (strcmp(counted_names, "*") == 0) return 1;
  char key[64];
  snprintf(key, sizeof key, ",%s,", name);
  return strstr(counted_names, key) != NULL;
}

static void count(const char* name) {
  if (!wanted(name)) return;
  unsigned long n = atomic_fetch_add(&calls, 1) + 1;
  if (crash_at != 0 && n == crash_at) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

__attribute__((constructor)) static void crash_at_start(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  if (strncmp(base, "vek", 3) != 0) return;  // a shell on the way to vek: leave it all alone
  const char* on = getenv("VEK_CRASH_ON");
  const char* at = getenv("VEK_CRASH_AT");
  const char* file = getenv("VEK_CRASH_COUNT_FILE");
  if (on && strcmp(on, "*") == 0)
    snprintf(counted_names, sizeof counted_names, "*");
  else if (on)
    snprintf(counted_names, sizeof counted_names, ",%s,", on);
  if (at) crash_at = strtoul(at, NULL, 10);
  if (file) snprintf(count_file, sizeof count_file, "%s", file);
  active = on != NULL;
  unsetenv("VEK_CRASH_ON");
  unsetenv("VEK_CRASH_AT");
  unsetenv("VEK_CRASH_COUNT_FILE");
  unsetenv("LD_PRELOAD");
}

static void write_count(void) {
  if (!active || count_file[0] == 0) return;
  char text[32];
  int len = snprintf(text, sizeof text, "%lu\n", (unsigned long)atomic_load(&calls));
  // Straight to the kernel: the counted write must not count itself.
  int fd = (int)syscall(SYS_openat, AT_FDCWD, count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, text, (size_t)len);
  syscall(SYS_close, fd);
}

__attribute__((destructor)) static void crash_at_end(void) { write_count(); }

// vek ends with _Exit, which runs no destructors.
void _exit(int status) {
  write_count();
  syscall(SYS_exit_group, status);
  for (;;) pause();
}

void _Exit(int status) { _exit(status); }

#define NEXT(type, name, args) \
  static type(*next) args;     \
  if (!next) next = (type(*) args)dlsym(RTLD_NEXT, name)

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (flags & O_CREAT) count("open");
  NEXT(int, "open", (const char*, int, ...));
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (flags & O_CREAT) count("open");
  NEXT(int, "open64", (const char*, int, ...));
  return next(path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  count("open");
  NEXT(int, "creat", (const char*, mode_t));
  return next(path, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (flags & O_CREAT) count("openat");
  NEXT(int, "openat", (int, const char*, int, ...));
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (flags & O_CREAT) count("openat");
  NEXT(int, "openat64", (int, const char*, int, ...));
  return next(dir, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t size) {
  count("write");
  NEXT(ssize_t, "write", (int, const void*, size_t));
  return next(fd, buf, size);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t at) {
  count("pwrite");
  NEXT(ssize_t, "pwrite", (int, const void*, size_t, off_t));
  return next(fd, buf, size, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t at) {
  count("pwrite");
  NEXT(ssize_t, "pwrite64", (int, const void*, size_t, off64_t));
  return next(fd, buf, size, at);
}

int fsync(int fd) {
  count("fsync");
  NEXT(int, "fsync", (int));
  return next(fd);
}

int fdatasync(int fd) {
  count("fdatasync");
  NEXT(int, "fdatasync", (int));
  return next(fd);
}

int rename(const char* from, const char* to) {
  count("rename");
  NEXT(int, "rename", (const char*, const char*));
  return next(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  count("renameat");
  NEXT(int, "renameat", (int, const char*, int, const char*));
  return next(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  count("renameat2");
  NEXT(int, "renameat2", (int, const char*, int, const char*, unsigned));
  return next(fromdir, from, todir, to, flags);
}

int unlink(const char* path) {
  count("unlink");
  NEXT(int, "unlink", (const char*));
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  count("unlinkat");
  NEXT(int, "unlinkat", (int, const char*, int));
  return next(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  count("mkdir");
  NEXT(int, "mkdir", (const char*, mode_t));
  return next(path, mode);
}

int rmdir(const char* path) {
  count("rmdir");
  NEXT(int, "rmdir", (const char*));
  return next(path);
}

int ftruncate(int fd, off_t size) {
  count("ftruncate");
  NEXT(int, "ftruncate", (int, off_t));
  return next(fd, size);
}

int ftruncate64(int fd, off64_t size) {
  count("ftruncate");
  NEXT(int, "ftruncate64", (int, off64_t));
  return next(fd, size);
}

int symlink(const char* target, const char* path) {
  count("symlink");
  NEXT(int, "symlink", (const char*, const char*));
  return next(target, path);
}

int link(const char* from, const char* to) {
  count("link");
  NEXT(int, "link", (const char*, const char*));
  return next(from, to);
}
