/*
 * Runs a child process with pipes on its standard input and output, for an exchange of requests
 * and answers while it lives. Child owns the process and both pipe ends; its BufferedReader only
 * borrows the output descriptor and never closes it. Data goes out through write_pipe and comes
 * back through the reader's buffer, which both read methods share, so they can be mixed freely.
 * After end() or a move from it, a Child holds nothing.
 */
#include "core/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vek::process {

namespace {

std::unexpected<IoError> io_fail(int err) { return std::unexpected(IoError::from_errno(err)); }

}  // namespace

// Overwrites the buffer from its start, so it may be called only when pos_ has reached len_. At
// the end of the stream or on an error both stay as they were, and the next call reads again.
std::expected<bool, IoError> BufferedReader::fill() {
  while (true) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) return io_fail(errno);
  }
}

std::expected<bool, IoError> BufferedReader::read_until(std::uint8_t delim, Bytes& out) {
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return any;
    }
    const std::uint8_t* start = buf_ + pos_;
    const void* hit = std::memchr(start, delim, len_ - pos_);
    // With "ab\ncd" in the buffer and a newline as delimiter, three bytes are taken and "cd" stays
    // for the next call. Without a hit the whole rest is taken and the loop refills.
    std::size_t take = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - start) + 1 : len_ - pos_;
    out.insert(out.end(), start, start + take);
    pos_ += take;
    any = true;
    if (hit) return true;
  }
}

std::expected<void, IoError> BufferedReader::read_exact(std::size_t n, Bytes& out) {
  out.reserve(out.size() + n);
  while (n > 0) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(IoError::other("unexpected end of stream"));
    }
    std::size_t take = std::min(n, len_ - pos_);
    out.insert(out.end(), buf_ + pos_, buf_ + pos_ + take);
    pos_ += take;
    n -= take;
  }
  return {};
}

std::expected<void, IoError> write_pipe(int fd, ByteView bytes) {
  sigset_t set, old, pending;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending before our write belongs to someone else. Pending signals of this
  // kind do not queue, so taking it afterwards would lose theirs.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; it becomes EIO, so the loop cannot spin without
    // progress.
    err = w < 0 ? errno : EIO;
    break;
  }
  if (err == EPIPE && !was_pending) {
    // The SIGPIPE our write raised is taken here, so it never reaches the process.
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The mask is restored only after the signal was taken; the other way round it would be
  // delivered at this point.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return io_fail(err);
  return {};
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      reader_(std::move(o.reader_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far must be ended first, or its pid and descriptors would be lost when
    // overwritten.
    end();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    reader_ = std::move(o.reader_);
  }
  return *this;
}

std::expected<Child, IoError> Child::start(const Command& command) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return io_fail(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return io_fail(e);
  }
  pid_t pid;
  // Our copies of the child's ends are closed right after this, whether it worked or not. While we
  // held out[1], reading would never see the end of the stream.
  int rc = spawn_with_streams(command, in[0], out[1], -1, &pid);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return io_fail(rc);
  }
  Child child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.reader_ = std::make_unique<BufferedReader>(child.out_);
  return child;
}

std::expected<void, IoError> Child::write_all(ByteView bytes) {
  if (in_ < 0) return io_fail(EPIPE);
  return write_pipe(in_, bytes);
}

// With in_ at -1, write_all gives EPIPE from then on and end() leaves the handed-over descriptor
// alone.
int Child::take_input() { return std::exchange(in_, -1); }

void Child::end() {
  // The test also guards kill: a pid of -1 would address every process we may signal. SIGKILL
  // cannot be caught, so the wait below does not depend on the child's cooperation.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  for (int* fd : {&in_, &out_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  // The reader refers to a descriptor that is now closed, so it goes too; output() must not be
  // called after this.
  reader_.reset();
}

}  // namespace vek::process
