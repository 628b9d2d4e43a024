// crash_at: runs a program and kills it (SIGKILL) as it enters its Nth chosen system call,
// so a test can stop a command between any two of its writes without timing luck. It
// traces the program and its threads, not the processes it spawns (hooks, git).
//
//   crash_at [--on CLASSES] [--at N] [--count-file FILE] -- PROGRAM ARGS...
//
// CLASSES, comma-separated (default: all of them):
//   write   write, pwrite64, writev, pwritev, pwritev2
//   rename  rename, renameat, renameat2
//   sync    fsync, fdatasync, syncfs, sync_file_range
//   remove  unlink, unlinkat, rmdir
//   mkdir   mkdir, mkdirat
//   create  open, openat, creat with O_CREAT
//   meta    ftruncate, fallocate, link, linkat, symlink, symlinkat, fchmod, fchmodat
// Without --at nothing is killed. --count-file gets the number of chosen calls entered
// (the kill point included), so a test can run once to count and then kill at 1..count.
// Exit status: the program's own, or 137 when it was killed here (or by another signal:
// 128 + the signal); 77 when this system does not allow tracing.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kWrite = 1, kRename = 2, kSync = 4, kRemove = 8, kMkdir = 16, kCreate = 32, kMeta = 64 };

static int class_of(const struct __ptrace_syscall_info* info) {
  const uint64_t* a = info->entry.args;
  switch (info->entry.nr) {
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
      return kWrite;
    case SYS_rename: case SYS_renameat: case SYS_renameat2:
      return kRename;
    case SYS_fsync: case SYS_fdatasync: case SYS_syncfs: case SYS_sync_file_range:
      return kSync;
    case SYS_unlink: case SYS_unlinkat: case SYS_rmdir:
      return kRemove;
    case SYS_mkdir: case SYS_mkdirat:
      return kMkdir;
    case SYS_creat:
      return kCreate;
    case SYS_open:
      return (a[1] & O_CREAT) ? kCreate : 0;
    case SYS_openat:
      return (a[2] & O_CREAT) ? kCreate : 0;
    case SYS_ftruncate: case SYS_fallocate: case SYS_link: case SYS_linkat: case SYS_symlink:
    case SYS_symlinkat: case SYS_fchmod: case SYS_fchmodat:
      return kMeta;
    default:
      return 0;
  }
}

static int parse_classes(const char* text) {
  static const struct { const char* name; int bit; } names[] = {
      {"write", kWrite}, {"rename", kRename}, {"sync", kSync}, {"remove", kRemove},
      {"mkdir", kMkdir}, {"create", kCreate}, {"meta", kMeta}};
  int mask = 0;
  char* copy = strdup(text);
  for (char* tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
    int found = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
      if (strcmp(tok, names[i].name) == 0) mask |= names[i].bit, found = 1;
    if (!found) {
      fprintf(stderr, "crash_at: unknown class %s\n", tok);
      exit(2);
    }
  }
  free(copy);
  return mask;
}

int main(int argc, char** argv) {
  int mask = kWrite | kRename | kSync | kRemove | kMkdir | kCreate | kMeta;
  long at = 0;
  const char* count_file = NULL;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) { ++i; break; }
    if (i + 1 >= argc) break;
    if (strcmp(argv[i], "--on") == 0) mask = parse_classes(argv[++i]);
    else if (strcmp(argv[i], "--at") == 0) at = atol(argv[++i]);
    else if (strcmp(argv[i], "--count-file") == 0) count_file = argv[++i];
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: crash_at [--on CLASSES] [--at N] [--count-file FILE] -- PROGRAM ARGS...\n");
    return 2;
  }

  pid_t child = fork();
  if (child < 0) { perror("crash_at: fork"); return 2; }
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) {
      perror("crash_at: ptrace");  // tracing is not allowed here (e.g. a seccomp policy)
      _exit(77);
    }
    raise(SIGSTOP);
    execvp(argv[i], argv + i);
    perror("crash_at: exec");
    _exit(127);
  }
  int status;
  if (waitpid(child, &status, 0) < 0 || !WIFSTOPPED(status)) { perror("crash_at: wait"); return 2; }
  // Threads are traced (their writes count); spawned processes are not. EXITKILL: the
  // program never outlives its tracer.
  if (ptrace(PTRACE_SETOPTIONS, child, 0,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
    perror("crash_at: ptrace");
    kill(child, SIGKILL);
    return 2;
  }
  ptrace(PTRACE_SYSCALL, child, 0, 0);

  long count = 0;
  int killed = 0, result = 0;
  for (;;) {
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no traced process left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == child) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (killed) result = 137;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info;
      if (!killed && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && (class_of(&info) & mask)) {
        ++count;
        if (at > 0 && count == at) {
          killed = 1;
          kill(child, SIGKILL);  // the whole thread group goes, before this call runs
          continue;
        }
      }
    } else if (sig == SIGTRAP && (status >> 16) != 0) {
      // a clone or exec event: a new thread is traced and resumed on its own stop
    } else if (sig == SIGSTOP && (status >> 16) == PTRACE_EVENT_STOP) {
    } else if (sig != SIGSTOP || pid == child) {
      deliver = sig;
    }
    ptrace(PTRACE_SYSCALL, pid, 0, deliver);
  }
  if (count_file) {
    FILE* f = fopen(count_file, "w");
    if (f) {
      fprintf(f, "%ld\n", count);
      fclose(f);
    }
  }
  return result;
}
