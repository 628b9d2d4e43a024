// Letting go of a mapping's pages keeps its bytes (they come back from the file), and leaves
// bytes that were read, not mapped, alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs/resident.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 4096) % 251 + 1);
  return b;
}

TEST(Resident, LettingGoOfPagesKeepsTheBytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const Bytes want = pattern(5 * page + 123);
  const stdfs::path dir = stdfs::temp_directory_path() / ("vek-resident-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "f";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(want.data()), static_cast<std::streamsize>(want.size()));
  }
  auto mapped = fs::posix().map_file(file, 1);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_TRUE(mapped->is_mapped());
  fs::FileBytes read = fs::FileBytes::from_bytes(want);
  ASSERT_FALSE(read.is_mapped());

  struct Case {
    const char* what;
    std::size_t from, size;  // a part; size 0: the whole
  };
  const Case cases[] = {
      {"a part across pages, not aligned", page / 2, 3 * page},
      {"a part inside one page", page + 10, 100},
      {"the last pages and the tail", 3 * page, 2 * page + 123},
      {"the whole", 0, 0},
  };
  for (const fs::FileBytes* bytes : {&*mapped, &read}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (bytes->is_mapped() ? ", mapped" : ", read"));
      fs::let_go_of_pages(*bytes, c.size == 0 ? bytes->view() : bytes->view().subspan(c.from, c.size));
      EXPECT_TRUE(std::equal(bytes->view().begin(), bytes->view().end(), want.begin(), want.end()));
    }
  }
  // A part that is not the mapping's own is passed over.
  fs::let_go_of_pages(*mapped, ByteView(read.view()));
  EXPECT_TRUE(std::equal(read.view().begin(), read.view().end(), want.begin(), want.end()));
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace vek::testing
