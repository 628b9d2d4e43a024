// Before the C library applies the program's relocations, every page of the program's writable
// segment (the relocated tables, the data and the zeroed data) is made the process's own in one
// system call. Left to the relocations, their writes touch some 150 pages of it one at a time,
// each first write a fault and a page copied from the file: on a virtual machine that cost as
// much as the rest of a small command's start. Moving the segment into a huge page instead (as
// this once did) had the kernel find and zero 2 MiB first: where the host takes freed memory
// back, a huge page is rarely at hand backed, and that took milliseconds.
//
// This runs before anything is set up: it may use no relocated pointer, no library call, no
// thread-local storage and no stack protector. When the call is refused (kernels before 5.14),
// the start goes on as before, the pages faulted in as written.

#if !defined(__x86_64__)
#error "the start-up population of the writable segment is written for x86-64"
#endif

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <cstdint>

extern "C" {
// The program's own ELF header, placed by the linker; hidden, so it is reached relative to the
// code and needs no relocation.
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));
void __real__dl_relocate_static_pie();
void __wrap__dl_relocate_static_pie();
}

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr long kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which older headers lack

[[gnu::always_inline]] inline long sys(long n, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}

[[gnu::always_inline]] inline std::uintptr_t down(std::uintptr_t v, std::uintptr_t a) { return v & ~(a - 1); }
[[gnu::always_inline]] inline std::uintptr_t up(std::uintptr_t v, std::uintptr_t a) { return (v + a - 1) & ~(a - 1); }

[[gnu::noinline, gnu::no_stack_protector]] void populate_writable_segment() {
  const ElfW(Ehdr)& header = __ehdr_start;
  const auto base = reinterpret_cast<std::uintptr_t>(&header);
  if (header.e_phentsize != sizeof(ElfW(Phdr))) return;
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + header.e_phoff);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_offset == 0 && ph[i].p_vaddr != 0) return;  // the header is not at the load address
    if ((ph[i].p_flags & PF_W) == 0 || ph[i].p_memsz == 0) continue;
    const std::uintptr_t start = down(base + ph[i].p_vaddr, kPage);
    const std::uintptr_t end = up(base + ph[i].p_vaddr + ph[i].p_memsz, kPage);
    (void)sys(SYS_madvise, static_cast<long>(start), static_cast<long>(end - start), kPopulateWrite);
  }
}

}  // namespace

// The C library's start calls this in place of its own relocation of a static
// position-independent program (the link option --wrap names it).
extern "C" [[gnu::no_stack_protector]] void __wrap__dl_relocate_static_pie() {
  populate_writable_segment();
  __real__dl_relocate_static_pie();
}
