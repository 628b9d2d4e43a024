/*
 * Starts the server binary as a child process and gives tests the means to talk to it and inspect
 * it. The fixture first builds a repository, then serve() picks a port and constructs a process
 * object, which returns once the banner shows up in the captured output. Curl calls, certificates
 * and output captures all pass through files in directories the caller names. The port chosen last
 * is kept in the fixture, and base() builds its URLs from it.
 */
#include "tests/e2e/serve_fixture.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vek::e2e {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname reads back into the same
  // structure.
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

ServeProcess::ServeProcess(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, const std::string& io_dir) {
  static int counter = 0;
  // Process id and counter keep the captures of several servers apart: the second one started by
  // process 4321 writes serve-out-4321-2.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = io_dir + "/serve-out-" + tag;
  err_path_ = io_dir + "/serve-err-" + tag;
  std::vector<std::string> argv_s{VEK_BIN, "serve"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, so that vector must not change until execve has run; the
  // same holds for envp and env_s.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // A token in the tester's own environment must not reach the server; one given in env is added
    // below.
    if (kv.starts_with("VEK_SERVE_TOKEN=")) continue;
    env_s.push_back(kv);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // fork and exec rather than posix_spawn: the server is told to die with the test, so a test
  // stopped by a time-out leaves no server behind.
  pid_t parent = ::getpid();
  // Every string and array is built before the fork, so the child has only system calls to make
  // before execve.
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(VEK_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  // The wait lasts about 10 s, 2000 rounds of 5 ms. If no banner appears by then, the constructor
  // returns with the child still counted as running.
  pid_ = pid;
  // The banner comes after the listener is bound, so connecting then succeeds.
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // 127 means the child failed before or at execve, unless the server itself exits with it; -1
      // stands for death by a signal. The child is reaped here, so pid_ is cleared to keep stop()
      // from signalling a reused id.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return;
    }
    if (out().find("Serving repositories") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServeProcess::~ServeProcess() { stop(); }

void ServeProcess::stop() {
  // Makes a second call harmless, so the destructor can follow an explicit stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the server has ended and reaps it. The exit status is dropped: code_ only tells
  // of an exit during start-up.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServeProcess::out() const { return read_file(out_path_); }
std::string ServeProcess::err() const { return read_file(err_path_); }

namespace {
// Finds the line that starts with the field and lets stol skip the blanks and stop at the unit:
// "VmRSS:   5120 kB" gives 5120. Returns -1 when the file or the line is absent, as for a stopped
// server.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
}  // namespace

long ServeProcess::rss_kb() const { return status_kb(pid_, "VmRSS:"); }

long ServeProcess::peak_rss_kb() const { return status_kb(pid_, "VmHWM:"); }

CurlResult curl(const std::vector<std::string>& args, const std::string& url, const std::string& scratch_dir) {
  // Atomic, so calls from several threads get files of their own.
  static std::atomic<int> counter{0};
  std::string tag = std::to_string(++counter);
  std::string body_path = scratch_dir + "/curl-body-" + tag, head_path = scratch_dir + "/curl-head-" + tag,
              info_path = scratch_dir + "/curl-info-" + tag;
  // Each argument is wrapped in single quotes for the shell, so none may contain a single quote
  // itself.
  std::string cmd = "curl -s --max-time 60 -o '" + body_path + "' -D '" + head_path + "' -w '%{http_code} %{http_version}'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " '" + url + "' > '" + info_path + "' 2>/dev/null";
  // The exit code is not needed: without an HTTP reply curl writes 000 as the code, which becomes
  // status 0.
  [[maybe_unused]] int rc = std::system(cmd.c_str());
  CurlResult r;
  std::string info = read_file(info_path);
  auto blank = info.find(' ');
  // The -w output splits at its blank: "200 1.1" gives status 200 and version "1.1".
  if (blank != std::string::npos) {
    r.status = std::atoi(info.substr(0, blank).c_str());
    r.version = info.substr(blank + 1);
  }
  r.body = read_file(body_path);
  r.headers = read_file(head_path);
  return r;
}

// The steps depend on each other: the CA signs the server's request, so its key and certificate
// come first, then the request and the extension file. A failing command throws and ends the
// sequence.
TestCerts make_test_certs(const std::string& dir) {
  auto run = [](const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  };
  const std::string d = dir + "/";
  // -nodes leaves the key without a passphrase, so nothing stops to prompt for one.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vek-serve-ca -keyout " +
      d + "ca.key -out " + d + "ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
      "server.key -out " + d + "server.csr");
  // Written here, not by the shell: run() sends the command's output to /dev/null. The
  // certificate must name the address: a client checks an address against these names only.
  std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  // The temporary stream above is closed at the end of its statement, so the extension file is
  // complete when openssl reads it.
  run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -days 2 " +
      "-extfile " + d + "ext.cnf -out " + d + "server.pem");
  return {d + "ca.pem", d + "server.pem", d + "server.key"};
}

void ServeTest::SetUp() {
  std::filesystem::create_directories(scratch);
  make_repo("site");
  // The temporary stream closes here too, which puts the content on file before the commit reads
  // it.
  std::ofstream(root + "/site/hello.txt") << "hello\n";
  auto r = vek_in(root + "/site", {"commit", "-m", "first"});
  ASSERT_EQ(r.code, 0) << r.err;
}

RunResult ServeTest::vek_in(const std::string& cwd, const std::vector<std::string>& args) {
  RunOptions opt;
  opt.cwd = cwd;
  opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"VEK_SERVE_TOKEN", std::nullopt}};
  return run_vek(args, opt);
}

void ServeTest::make_repo(const std::string& name) {
  std::filesystem::create_directories(root + "/" + name);
  auto r = vek_in(root + "/" + name, {"init"});
  ASSERT_EQ(r.code, 0) << r.err;
}

std::unique_ptr<ServeProcess> ServeTest::serve(std::vector<std::string> extra,
                                               std::vector<std::pair<std::string, std::string>> env) {
  // Another process may take the port between the probe and the bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Stored in the fixture so that base() matches the server returned.
    port = free_port();
    std::vector<std::string> args{"--root", root, "--bind", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ServeProcess>(args, env, scratch);
    // Only a taken port leads to another attempt. A server that failed for another reason is
    // returned as well, so the test can read its code() and err(); null means five attempts all
    // lost their port.
    if (p->running() || p->err().find("Address already in use") == std::string::npos) return p;
  }
  return nullptr;
}

// Meaningful only after serve() has set the port; until then it is 0.
std::string ServeTest::base(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace vek::e2e
