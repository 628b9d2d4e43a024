#pragma once
// A child that runs alongside us: we write requests to its standard input and read its answers
// from its standard output while it runs (long-lived `git cat-file --batch`, say). Standard
// error goes nowhere. Ending it kills and reaps the child; nothing is left behind on an error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "core/error/io_error.hpp"
#include "core/process/process.hpp"
#include "core/util/bytes.hpp"

namespace vek::process {

// One descriptor read through a buffer of 8192 bytes.
class BufferedReader {
 public:
  explicit BufferedReader(int fd = -1) : fd_(fd) {}
  // Appends bytes up to and including `delim` (or up to the end of the stream) to `out`;
  // false at the end of the stream when nothing was read.
  [[nodiscard]] std::expected<bool, IoError> read_until(std::uint8_t delim, Bytes& out);
  // Exactly `n` bytes, else an error (a short read is "unexpected end of stream").
  [[nodiscard]] std::expected<void, IoError> read_exact(std::size_t n, Bytes& out);

 private:
  [[nodiscard]] std::expected<bool, IoError> fill();
  int fd_;
  std::uint8_t buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  // Starts the command with its standard input and output piped; its input field is ignored.
  [[nodiscard]] static std::expected<Child, IoError> start(const Command& command);

  // Writes all of the bytes to the child's standard input; a child that has gone is EPIPE,
  // never a signal.
  [[nodiscard]] std::expected<void, IoError> write_all(ByteView bytes);
  // Hands the standard input over (for a writer thread); the caller closes it.
  int take_input();
  BufferedReader& output() { return *reader_; }
  // Kills the child, reaps it and closes the pipes; errors are ignored. Safe to call twice.
  void end();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::unique_ptr<BufferedReader> reader_;
};

// Writes all of the bytes to a pipe with SIGPIPE held off in this thread: a reader that has
// gone gives EPIPE.
[[nodiscard]] std::expected<void, IoError> write_pipe(int fd, ByteView bytes);

}  // namespace vek::process
