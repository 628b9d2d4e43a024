// I/O failures as people read them: the file once, the system's reason once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/error/report.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store_error.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::TempDir;
using testing::write_text;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The failure of a call, or none when it worked.
template <class T>
std::optional<IoError> failure_of(const fs::IoResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(IoErrorText, NamesThePathOnceAndTheReasonOnce) {
  TempDir t;
  write_text(t.path() / "file", "x");
  const std::string missing = (t.path() / "missing").string();
  const std::string dir = t.path().string();
  struct Case {
    const char* what;
    std::function<std::optional<IoError>()> fail;
    std::string line;  // the whole "error:" line's text
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"missing file", [&] { return failure_of(fs::posix().read_file(missing)); },
       "io: open " + missing + ": No such file or directory (os error 2)", missing, ENOENT},
      {"directory read as a file", [&] { return failure_of(fs::posix().read_file(dir)); },
       "io: read " + dir + ": Is a directory (os error 21)", dir, EISDIR},
      {"full disk",
       [&]() -> std::optional<IoError> {
         auto f = fs::posix().create("/dev/full", 0644, false);
         if (!f) return f.error();
         return failure_of((*f)->append(as_bytes(std::string_view("data"))));
       },
       "io: write /dev/full: No space left on device (os error 28)", "/dev/full", ENOSPC},
      {"removing what is not there", [&] { return failure_of(fs::posix().remove_file(missing)); },
       "io: remove " + missing + ": No such file or directory (os error 2)", missing, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<IoError> failed = c.fail();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, c.code);
    const std::string reason = IoError::from_errno(c.code).message;
    // As the core's error, and inside a store error, the line is the same.
    for (const Error& e : {Error::from_io(*failed), Error::from_store(StoreError::from_io(*failed))}) {
      const std::string line = Report::from(e).line();
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(count_of(line, c.path), 1u) << line;
      EXPECT_EQ(count_of(line, reason), 1u) << line;
    }
    // A caller's own context names the file in its terms, in place of the file system's.
    EXPECT_EQ(fs::with_context(*failed, "load the settings").message, "load the settings: " + reason);
  }
}

}  // namespace
}  // namespace vek
