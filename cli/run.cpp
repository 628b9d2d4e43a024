#include "cli/run.hpp"

#include <malloc.h>
#include <unistd.h>

#include <ext/stdio_sync_filebuf.h>
#include <iostream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args/help.hpp"
#include "cli/args/parser.hpp"
#include "cli/dispatch.hpp"
#include "cli/records.hpp"
#include "cli/tree/tree.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/output_mode.hpp"
#include "cli/ui/style.hpp"
#include "core/error/io_error.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/timings/timings.hpp"
#include "core/util/warnings.hpp"

namespace vek::cli {
namespace {

void write_all(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// The first error of a write to standard output. A failure inside an automatic buffer flush would
// otherwise be noticed only later, with its cause lost.
int g_stdout_errno = 0;

ssize_t write_stdout(void*, const char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (g_stdout_errno == 0) g_stdout_errno = errno;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Routes stdio's and iostream's standard output through write_stdout.
void install_stdout() {
  cookie_io_functions_t io{nullptr, write_stdout, nullptr, nullptr};
  std::FILE* f = fopencookie(nullptr, "w", io);
  if (!f) return;
  std::setvbuf(f, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  std::fflush(stdout);
  stdout = f;
  static __gnu_cxx::stdio_sync_filebuf<char> buf(f);
  std::cout.rdbuf(&buf);
}

// Standard output must reach its destination: a full disk is an error, not a silent success.
std::optional<Report> flush_stdout() {
  std::cout.flush();
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || g_stdout_errno != 0;
  if (!failed) return std::nullopt;
  int err = g_stdout_errno ? g_stdout_errno : EIO;
  return Report::msg(IoError::from_errno(err).to_string()).context("writing to standard output");
}

[[noreturn]] void exit_after_report(const Report& r) {
  ui::init_output_mode(false);
  std::string line = error_line(r);
  write_all(stderr, line);
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void exit_with_text(const args::ParseExit& e) {
  write_all(e.to_stderr ? stderr : stdout, e.text);
  std::fflush(stderr);
  if (auto err = flush_stdout()) exit_after_report(*err);
  std::_Exit(e.code);
}

}  // namespace

int exit_status(int code) { return code >= 0 && code <= 255 ? code : 1; }

// The message may quote a peer's text or a file's bytes: controls are shown, never obeyed.
std::string error_line(const Report& report) {
  return ui::red_bold("error:") + " " + ui::escape_controls(report.line()) + "\n";
}

Outcome run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Only the commands the words name are built in full: the rest of the tree is never looked at.
  args::CommandDef tree = build_cli_for(words);
  auto parsed = args::parse(tree, words);
  if (auto* e = std::get_if<args::ParseExit>(&parsed)) exit_with_text(*e);
  auto cli = cli_from_matches(std::get<args::Matches>(parsed));
  parsed = args::ParseExit{};
  if (!cli) {
    args::Level top{&tree, tree.name, {}, true};
    exit_with_text({2, args::render_usage_error(cli.error().message, {}, {}, args::usage_line(top)), true});
  }
  ui::init_output_mode(cli->plain);
  return dispatch(std::move(cli->command));
}

void main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  install_stdout();
  // Lazy blobs and nested repositories reach their remotes through the sync layer.
  sync::install_sync_services();
  Outcome outcome = run(argc, argv);
  // What the core set right along the way (a damaged cache rebuilt), told once the command is done.
  for (const std::string& w : util::take_warnings())
    write_all(stderr, ui::yellow("warning:") + " " + ui::escape_controls(w) + "\n");
  timings::print_memory_report();
  if (auto err = flush_stdout()) exit_after_report(*err);
  if (!outcome) exit_after_report(outcome.error());
  std::_Exit(exit_status(*outcome));
}

}  // namespace vek::cli
