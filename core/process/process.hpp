#pragma once
// Running a child program through posix_spawn: working directory, environment, standard
// input written whole, standard output and error drained together, exit code told apart
// from a signal. The child gets default signal dispositions, an empty signal mask and no
// descriptors of ours besides its three pipes.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/util/bytes.hpp"

namespace vek::process {

struct Command {
  std::filesystem::path program;  // run as given: no search of PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::filesystem::path cwd;      // empty: the caller's
  // "NAME=value" entries, the whole environment of the child.
  std::vector<std::string> env;
  Bytes input;                          // written to standard input, which is then closed
  std::size_t max_output = 16u << 20;   // per stream; more is read and dropped
};

struct Outcome {
  Bytes out;
  Bytes err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  int signal = 0;  // the signal that ended it, when not `exited`
  bool input_complete = false;  // the child took all of the input (it may close early)
  int input_error = 0;          // errno of the write that stopped the input early (EPIPE: it closed)

  bool success() const { return exited && code == 0; }
};

enum class FailureKind : std::uint8_t { Start, Wait };

struct Failure {
  FailureKind kind;
  IoError io;  // the operating system's error
};

// Starts the program and waits for it. Writing to a child that closed its input early is
// not a failure and raises no SIGPIPE.
[[nodiscard]] std::expected<Outcome, Failure> run(const Command& command);

// The caller's environment as "NAME=value" entries, without the named variables (and
// without repeated names: the first one wins, as getenv sees it).
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// The first executable regular file named `name` in the directories of PATH (a name with a
// "/" is taken as it is); none when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts `command` with the given descriptors as its standard streams (`err_fd` below 0: standard
// error to /dev/null), every other descriptor closed, default signal handling; posix_spawn's
// result (0 or an errno value).
[[nodiscard]] int spawn_with_streams(const Command& command, int in_fd, int out_fd, int err_fd, pid_t* pid);

}  // namespace vek::process
