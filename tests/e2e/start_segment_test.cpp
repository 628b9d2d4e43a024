// The program linked whole makes every page of its writable segment its own before its
// relocations are applied: a running `vek` holds each of those pages as a private copy, resident
// (none is still the file's page, to be copied at its first write), the relocated tables are
// read-only again once relocated, and the tables work (TLS through OpenSSL's, whose tables are
// most of the relocated pages).
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

struct Mapping {
  std::uintptr_t from = 0, to = 0;
  std::string perms;
  std::uintptr_t offset = 0;
  std::string path;
};

std::vector<Mapping> mappings_of(pid_t pid) {
  std::vector<Mapping> out;
  std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    std::string range, dev, inode;
    Mapping m;
    fields >> range >> m.perms >> std::hex >> m.offset >> dev >> inode;
    std::getline(fields >> std::ws, m.path);
    const auto dash = range.find('-');
    m.from = std::stoull(range.substr(0, dash), nullptr, 16);
    m.to = std::stoull(range.substr(dash + 1), nullptr, 16);
    out.push_back(m);
  }
  return out;
}

// Each mapping's start address with its size and its anonymous (private copy) kilobytes.
struct Held {
  std::uintptr_t from = 0;
  std::uint64_t size_kb = 0, anonymous_kb = 0;
};

std::vector<Held> held_of(pid_t pid) {
  std::vector<Held> out;
  std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/smaps"));
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Size:") fields >> out.back().size_kb;
    else if (key == "Anonymous:") fields >> out.back().anonymous_kb;
    else if (key.find('-') != std::string::npos && key.back() != ':')
      out.push_back({std::stoull(key.substr(0, key.find('-')), nullptr, 16)});
  }
  return out;
}

struct Segments {
  std::uintptr_t writable_from = 0, writable_to = 0;  // page-rounded, relative to the load address
  std::uintptr_t relro_from = 0, relro_to = 0;
  bool interpreter = false;
};

Segments segments_of(const std::string& program) {
  const std::string bytes = read_file(program);
  Segments s;
  Elf64_Ehdr eh{};
  if (bytes.size() < sizeof eh) return s;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (eh.e_phoff + (i + 1) * sizeof ph > bytes.size()) break;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    const auto down = [](std::uintptr_t v) { return v & ~std::uintptr_t{4095}; };
    const auto up = [](std::uintptr_t v) { return (v + 4095) & ~std::uintptr_t{4095}; };
    if (ph.p_type == PT_INTERP) s.interpreter = true;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
      s.writable_from = down(ph.p_vaddr);
      s.writable_to = up(ph.p_vaddr + ph.p_memsz);
    }
    // The loader makes read-only the whole pages inside the range.
    if (ph.p_type == PT_GNU_RELRO) {
      s.relro_from = down(ph.p_vaddr);
      s.relro_to = down(ph.p_vaddr + ph.p_memsz);
    }
  }
  return s;
}

TEST_F(ServeTest, WritableSegmentIsCopiedWholeAndItsRelocatedTablesStayReadOnly) {
#ifndef VEK_MOVES_WRITABLE_SEGMENT
  GTEST_SKIP() << "this build links `vek` with the shared C library";
#endif
  const std::string program = std::filesystem::canonical(VEK_BIN).string();
  const Segments seg = segments_of(program);
  ASSERT_FALSE(seg.interpreter);
  ASSERT_LT(seg.writable_from, seg.writable_to);
  ASSERT_LT(seg.relro_from, seg.relro_to);

  auto certs = make_test_certs(scratch);
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  // The two files are read one after the other while the server may still be starting its
  // threads (each a new stack mapping): read again until they list the same mappings.
  auto same_starts = [](const std::vector<Mapping>& m, const std::vector<Held>& h) {
    return m.size() == h.size() &&
           std::equal(m.begin(), m.end(), h.begin(), [](const Mapping& a, const Held& b) { return a.from == b.from; });
  };
  auto maps = mappings_of(server->pid());
  auto held = held_of(server->pid());
  for (int tries = 0; tries < 100 && !same_starts(maps, held); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    maps = mappings_of(server->pid());
    held = held_of(server->pid());
  }
  ASSERT_EQ(held.size(), maps.size());

  std::uintptr_t load = 0;
  bool found = false;
  for (const auto& m : maps) {
    if (m.path != program) continue;
    if (m.offset == 0 && !found) load = m.from, found = true;
  }
  ASSERT_TRUE(found) << read_file("/proc/" + std::to_string(server->pid()) + "/maps");

  // Every page of the writable segment is a private copy, resident, read-only where it holds
  // the relocated tables and writable after them; no other mapping of the file is writable.
  std::uintptr_t covered = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& m = maps[i];
    const std::uintptr_t from = std::max(m.from, load + seg.writable_from);
    const std::uintptr_t to = std::min(m.to, load + seg.writable_to);
    if (from >= to) {
      if (m.path == program) {
        EXPECT_EQ(m.perms.find('w'), std::string::npos) << std::hex << m.from << " " << m.perms;
      }
      continue;
    }
    covered += to - from;
    EXPECT_TRUE(m.path.empty() || m.path == program) << std::hex << m.from << " " << m.path;
    EXPECT_EQ(m.from, from) << "a mapping straddles the segment's start";
    EXPECT_EQ(m.to, to) << "a mapping straddles the segment's end";
    ASSERT_EQ(held[i].from, m.from);
    EXPECT_EQ(held[i].anonymous_kb, held[i].size_kb) << std::hex << m.from << ": pages still the file's";
    const bool relro = from >= load + seg.relro_from && to <= load + seg.relro_to;
    const bool data = from >= load + seg.relro_to;
    EXPECT_TRUE(relro || data) << std::hex << m.from << "-" << m.to << " straddles the read-only tables' end";
    EXPECT_EQ(m.perms, relro ? "r--p" : "rw-p") << std::hex << m.from;
  }
  EXPECT_EQ(covered, seg.writable_to - seg.writable_from);

  auto reply = curl({"--cacert", certs.ca}, base("https") + "/site/vek/v1/capabilities", scratch);
  EXPECT_EQ(reply.status, 200) << server->err();
}

}  // namespace
}  // namespace vek::e2e
