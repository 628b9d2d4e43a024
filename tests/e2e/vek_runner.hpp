#pragma once
// Runs the built `vek` as a child process with chosen arguments, environment, standard input,
// working directory and kind of standard output, and collects what it wrote and how it ended.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek::e2e {

enum class StdoutKind { File, Terminal, DevFull, ClosedPipe };

struct RunOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set, or unset when nullopt
  std::string stdin_data;
  std::string cwd;
  StdoutKind stdout_kind = StdoutKind::File;
  std::string program;  // the program to run; empty: the built `vek`
};

struct RunResult {
  int code = -1;   // exit status, or -1 when killed
  int signal = 0;  // the signal that ended it, if any
  std::string out, err;
  long max_rss_kb = 0;  // the child's peak resident memory, in KiB
};

RunResult run_vek(const std::vector<std::string>& args, const RunOptions& opt = {});

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace vek::e2e
