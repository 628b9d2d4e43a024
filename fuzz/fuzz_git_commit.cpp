// Raw Git commit objects: whatever the bytes, parsing ends with fields or an error; the fields
// keep the shape Git gives them, the message is the object's own tail, and a commit written
// back from the fields reads as the same fields.
#include <string>
#include <string_view>

#include "core/ops/git/commit_object.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto commit = vek::git::parse_commit_object("0", raw);
  if (!commit) {
    FUZZ_CHECK(commit.error().to_string().find("is malformed: ") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(vek::git::is_object_name(commit->tree));
  for (const auto& p : commit->parents) FUZZ_CHECK(vek::git::is_object_name(p));
  FUZZ_CHECK(commit->author_name.find_first_of(std::string_view("<\n\0", 3)) == std::string::npos);
  FUZZ_CHECK(commit->author_email.find_first_of(std::string_view(">\n\0", 3)) == std::string::npos);
  FUZZ_CHECK(commit->encoding.find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
  FUZZ_CHECK(raw.ends_with(commit->message));

  std::string again = "tree " + commit->tree + "\n";
  for (const auto& p : commit->parents) again += "parent " + p + "\n";
  again += "author " + commit->author_name + " <" + commit->author_email + "> " +
           std::to_string(commit->author_time) + " +0000\ncommitter c <c> 0 +0000\n";
  if (!commit->encoding.empty()) again += "encoding " + commit->encoding + "\n";
  again += "\n" + commit->message;
  auto round = vek::git::parse_commit_object("0", again);
  FUZZ_CHECK(round);
  FUZZ_CHECK(round->tree == commit->tree && round->parents == commit->parents);
  FUZZ_CHECK(round->author_name == commit->author_name && round->author_email == commit->author_email);
  FUZZ_CHECK(round->author_time == commit->author_time);
  FUZZ_CHECK(round->encoding == commit->encoding && round->message == commit->message);
  return 0;
}
