// `vek serve`: binds the listener, resolves the root, says where it serves and warns when that
// is exposed, then hands everything to the sync server until the process is stopped.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "core/fs/fs.hpp"
#include "core/ops/sync/remote.hpp"
#include "server/bind_address.hpp"
#include "server/net/serve.hpp"

namespace vek::cli {

namespace {

// A token with a blank at an end could never be presented (the server trims what it gets),
// and an empty one would let any "Bearer " header through.
bool usable_token(std::string_view t) {
  if (t.empty()) return false;
  // The accepted range runs from '!' (0x21) to '~' (0x7e). It shuts out the space (0x20), control
  // characters, DEL (0x7f) and every byte of non-ASCII text, anywhere in the token and not just at
  // its ends.
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// Merges the tokens from the arguments, the file and the environment, and checks them together at
// the end, so one rule holds for all three. An empty result is valid and means that pushing needs
// no token.
std::expected<std::vector<std::string>, std::string> gather_tokens(const TextList& given, const OptPath& file) {
  std::vector<std::string> tokens(given.begin(), given.end());
  if (file) {
    auto text = fs::posix().read_file(*file);
    if (!text) return std::unexpected("reading " + file->string() + ": " + text.error().message);
    std::string_view rest = as_text(*text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a line feed leaves the rest empty, which ends the loop. Adding 1 to
      // npos would wrap to 0 and read the same line forever.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Blank lines in the file are skipped, so they do not reach the check below, which refuses
      // empty tokens.
      if (!line.empty()) tokens.emplace_back(line);
    }
  }
  // A variable that is set but empty is added as well and then refused below. The server thus
  // stops with an error instead of starting open to everybody.
  if (const char* env = std::getenv("VEK_SERVE_TOKEN")) tokens.emplace_back(env);
  for (const auto& t : tokens)
    if (!usable_token(t))
      return std::unexpected(std::string("a push token must be visible ASCII without blanks, and not empty"));
  return tokens;
}

// Returns a socket that is already listening, and the caller owns it from then on.
std::expected<int, std::string> bind_listener(const std::string& bind) {
  auto context = [&](const std::string& why) { return "binding " + bind + ": " + why; };
  auto parts = server::split_bind(bind);
  // An empty host is accepted and an empty port is not.
  if (!parts || parts->second.empty()) return std::unexpected(context("invalid socket address syntax"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE together with a null host yields the wildcard address, so an empty host listens on
  // all interfaces. AI_NUMERICSERV admits only port numbers and spares a lookup of service names.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // For EAI_SYSTEM the real cause is in errno; the other codes have their text in gai_strerror.
  if (int rc = ::getaddrinfo(parts->first.empty() ? nullptr : parts->first.c_str(), parts->second.c_str(), &hints, &found);
      rc != 0)
    return std::unexpected(context(rc == EAI_SYSTEM ? IoError::from_errno(errno).message : ::gai_strerror(rc)));
  std::string last = "no address to bind";
  int fd = -1;
  // A name can resolve to several addresses: they are tried in order and the first that binds and
  // listens wins. If none does, the error reported is that of the last attempt.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last = IoError::from_errno(errno).message;
      continue;
    }
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 1024) != 0) {
      // The message is taken before the close, which may overwrite errno.
      last = IoError::from_errno(errno).message;
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(context(last));
  return fd;
}

}  // namespace

Outcome serve(const Path& root, const Text& bind, const TextList& token_args, const OptPath& token_file,
              const TlsPair& tls, const ServeLimits& limits) {
  // The tokens are checked before the port is bound, so a bad one fails without opening a socket.
  // From the bind on, an early return has to close the listener, as the root check does.
  auto tokens = gather_tokens(token_args, token_file);
  if (!tokens) return fail(tokens.error());
  auto listener = bind_listener(bind);
  if (!listener) return fail(listener.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  // canonical also succeeds for a plain file, so the directory test is separate and reports
  // through the same error code.
  if (!ec && !std::filesystem::is_directory(canonical)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    ::close(*listener);
    // The path as typed: a bare "No such file or directory" does not say which.
    return fail("serving root " + ui::escape_path(root.string()) + ": " + IoError::from_errno(ec.value()).message);
  }
  const char* scheme = tls ? "https" : "http";
  const char* note = tokens->empty() ? "open: no push tokens configured" : "push requires a token";
  std::printf("Serving repositories under %s on %s://%s/<repo>/vek/v1/ (%s)\n", canonical.c_str(), scheme, bind.c_str(),
              note);
  // Standard output to a pipe or file is buffered in full, and the call to the server below does
  // not return while it serves. Without the flush, whoever started it would not see this line.
  std::fflush(stdout);
  bool local = server::loopback_bind(bind);
  if (!tls && !local)
    std::fprintf(stderr,
                 "warning: serving plain HTTP on a non-loopback address; put a TLS terminator in front or pass "
                 "--tls-cert/--tls-key\n");
  // Plain HTTP and missing tokens are separate risks, so a server exposed with neither TLS nor
  // tokens prints both warnings.
  if (tokens->empty() && !local)
    std::fprintf(stderr,
                 "warning: anybody who reaches this address may push; give push tokens with --token-file or "
                 "VEK_SERVE_TOKEN\n");
  server::ServerConfig config;
  config.root = canonical;
  // The tokens are moved away here, so each test for an empty list has to come before this line.
  config.tokens = std::move(*tokens);
  config.tls = tls;
  config.max_push_bytes = limits.max_push_bytes;
  // A limit of 0 is raised to 1 for both timeouts and for the number of connections. The push size
  // and the reply memory are passed on as given.
  config.read_timeout = std::chrono::seconds(std::max<std::uint64_t>(1, limits.read_timeout));
  config.idle_timeout = std::chrono::seconds(std::max<std::uint64_t>(1, limits.idle_timeout));
  config.max_connections = std::max<std::uint64_t>(1, limits.max_connections);
  config.reply_budget = limits.reply_memory;
  config.repo_options = sync::open_options();
  auto served = server::serve(*listener, std::move(config));
  if (!served) return fail(served.error().message);
  return 0;
}

}  // namespace vek::cli
