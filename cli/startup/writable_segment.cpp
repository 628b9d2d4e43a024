// Before the C library applies the program's relocations, the program's writable segment (the
// relocated tables, the data and the zeroed data) is moved into fresh memory that the kernel can
// hand over as one huge page. Left where the loader mapped it, the relocations write to some 130
// pages of it one at a time, each first write a fault and a page copied from the file: on a
// virtual machine that cost as much as the rest of a small command's start. The program stays
// position-independent, and no byte it sees changes: the segment is copied whole, at the same
// addresses, before anything reads it relocated.
//
// This runs before anything is set up: it may use no relocated pointer, no library call (memcpy
// itself is picked at run time), no thread-local storage and no stack protector. Each step that
// fails leaves the segment where it was, and the start goes on as before.

#if !defined(__x86_64__)
#error "the start-up move of the writable segment is written for x86-64"
#endif

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <cstddef>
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
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
// Kernels before 5.14 refuse these; the copy below then faults the pages in itself.
constexpr long kPopulateRead = 22;
constexpr long kPopulateWrite = 23;

[[gnu::always_inline]] inline long sys(long n, long a, long b, long c, long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

[[gnu::always_inline]] inline bool failed(long ret) { return ret < 0 && ret > -4096; }

[[gnu::always_inline]] inline long at(std::uintptr_t address) { return static_cast<long>(address); }

[[gnu::always_inline]] inline std::uintptr_t down(std::uintptr_t v, std::uintptr_t a) { return v & ~(a - 1); }
[[gnu::always_inline]] inline std::uintptr_t up(std::uintptr_t v, std::uintptr_t a) { return (v + a - 1) & ~(a - 1); }

// Whole pages, eight bytes a step: written out so that the compiler makes no call of memcpy.
[[gnu::always_inline]] inline void copy_words(std::uintptr_t to, std::uintptr_t from, std::size_t bytes) {
  std::size_t words = bytes / 8;
  __asm__ volatile("rep movsq" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
}

[[gnu::noinline, gnu::no_stack_protector]] void move_writable_segment() {
  const ElfW(Ehdr)& header = __ehdr_start;
  const auto base = reinterpret_cast<std::uintptr_t>(&header);
  if (header.e_phentsize != sizeof(ElfW(Phdr))) return;
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + header.e_phoff);
  const ElfW(Phdr)* writable = nullptr;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_offset == 0 && ph[i].p_vaddr != 0) return;  // the header is not at the load address
    if ((ph[i].p_flags & PF_W) == 0) continue;
    if (writable != nullptr) return;
    writable = &ph[i];
  }
  if (writable == nullptr || writable->p_memsz == 0) return;
  const std::uintptr_t start = down(base + writable->p_vaddr, kPage);
  const std::uintptr_t end = up(base + writable->p_vaddr + writable->p_memsz, kPage);
  // The move takes whole pages: none of them may hold another segment's bytes.
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD || &ph[i] == writable) continue;
    const std::uintptr_t s = down(base + ph[i].p_vaddr, kPage);
    const std::uintptr_t e = up(base + ph[i].p_vaddr + ph[i].p_memsz, kPage);
    if (s < end && start < e) return;
  }
  const std::uintptr_t size = end - start;
  const std::uintptr_t huge = up(size, kHuge);
  const long mapped = sys(SYS_mmap, 0, at(huge + kHuge), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (failed(mapped)) return;
  const auto region = static_cast<std::uintptr_t>(mapped);
  const std::uintptr_t region_end = region + huge + kHuge;
  const std::uintptr_t copy = up(region, kHuge);
  (void)sys(SYS_madvise, at(copy), at(huge), MADV_HUGEPAGE);
  (void)sys(SYS_madvise, at(copy), at(size), kPopulateWrite);
  // The C library has written to the zeroed data already (where the program headers are, the
  // tunables): the segment is copied whole, not only its bytes from the file.
  (void)sys(SYS_madvise, at(start), at(size), kPopulateRead);
  copy_words(copy, start, size);
  if (failed(sys(SYS_mremap, at(copy), at(size), at(size), MREMAP_MAYMOVE | MREMAP_FIXED, at(start)))) {
    (void)sys(SYS_munmap, at(region), at(region_end - region), 0);
    return;
  }
  if (copy > region) (void)sys(SYS_munmap, at(region), at(copy - region), 0);
  if (region_end > copy + size) (void)sys(SYS_munmap, at(copy + size), at(region_end - copy - size), 0);
}

}  // namespace

// The C library's start calls this in place of its own relocation of a static
// position-independent program (the link option --wrap names it).
extern "C" [[gnu::no_stack_protector]] void __wrap__dl_relocate_static_pie() {
  move_writable_segment();
  __real__dl_relocate_static_pie();
}
