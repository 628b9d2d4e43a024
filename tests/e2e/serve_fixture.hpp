#pragma once
// `vek serve` run by a test: started on 127.0.0.1 at a free port with a root of repositories made
// in a temporary directory, reached with curl or the HTTP transport, stopped at the end.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {

// A port on 127.0.0.1 nothing listens on at the moment.
int free_port();

class ServeProcess {
 public:
  // Starts `vek serve ARGS` (ARGS name the bind address) and waits for its banner; on an early
  // exit `running()` is false and `code()` tells how it ended.
  ServeProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& io_dir);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool running() const { return pid_ > 0; }
  int code() const { return code_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Resident memory of the server now, in KiB.
  long rss_kb() const;
  // The most resident memory the server has had so far, in KiB.
  long peak_rss_kb() const;
  void stop();

 private:
  pid_t pid_ = -1;
  int code_ = -1;
  std::string out_path_, err_path_;
};

struct CurlResult {
  int status = 0;  // 0: no HTTP reply
  std::string version;
  std::string body;
  std::string headers;  // the reply's head as received (-D)
};

// `curl -s ARGS URL`: the last reply's status, HTTP version, body and head.
CurlResult curl(const std::vector<std::string>& args, const std::string& url, const std::string& scratch_dir);

// A private CA and a server certificate for 127.0.0.1 and localhost, made by the openssl program.
struct TestCerts {
  std::string ca, cert, key;
};
TestCerts make_test_certs(const std::string& dir);

// A fixture with a root directory holding the repository "site" (one commit) and a place for
// scratch files.
class ServeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir.path() + "/root";
  std::string home = dir.path() + "/home";
  std::string scratch = dir.path() + "/scratch";
  int port = 0;

  void SetUp() override;
  RunResult vek_in(const std::string& cwd, const std::vector<std::string>& args);
  // Serves `root` on 127.0.0.1 at a fresh port with the extra options.
  std::unique_ptr<ServeProcess> serve(std::vector<std::string> extra = {},
                                      std::vector<std::pair<std::string, std::string>> env = {});
  std::string base(const std::string& scheme = "http") const;
  // Makes another repository under root: "vek init" in root/NAME.
  void make_repo(const std::string& name);
};

}  // namespace vek::e2e
