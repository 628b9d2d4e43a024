// Two clones into one destination at the same time: the second refuses while the first runs,
// and leaves the first one's unfinished repository alone; once the first is gone (killed),
// the next clone starts over as after any killed clone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/protocol/messages.hpp"
#include "tests/e2e/repo_fixture.hpp"
#include "tests/e2e/rude_server.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// `vek ARGS` started in `cwd` and left running; killed when the object goes.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env) {
    std::vector<std::string> argv_s{VEK_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(VEK_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Running() { kill(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class CloneTogether : public E2eRepoTest {};

TEST_F(CloneTogether, TheSecondRefusesWhileTheFirstRunsAndTheNextStartsOver) {
  // A server that tells its repository id, then never answers what the clone asks next: the
  // first clone waits there with its repository made and marked unfinished.
  const Bytes capabilities = protocol::encode_capabilities(RepoId::random());
  RudeServer server([&](int fd, const std::string& head) {
    if (head.find("/capabilities") != std::string::npos) {
      RudeServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/vek-cbor\r\nContent-Length: " +
                                   std::to_string(capabilities.size()) + "\r\n\r\n" +
                                   std::string(capabilities.begin(), capabilities.end()));
      return;
    }
    while (!server.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  const std::string url = server.base() + "/repo";
  const std::string dest = dir.path() + "/dest";
  const std::string marker = dest + "/.vek/clone-unfinished";

  Running first({"clone", url, "dest"}, dir.path(),
                {"VEK_HOME=" + home, "NO_COLOR=1", "LANG=C", "VEK_HTTP_TIMEOUT=120"});
  ASSERT_TRUE(first.started());
  for (int i = 0; i < 600 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(marker));

  auto second = vek_in(dir.path(), {"clone", url, "dest"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "error: destination dest is in use by another clone; wait for it to finish, or stop it and "
                        "clone again\n");
  EXPECT_TRUE(stdfs::exists(marker));

  // The first one killed: its lock goes with it, and the next clone starts over.
  first.kill();
  put("a.txt", "a\n");
  run_ok({"commit", "-m", "first"});
  auto next = vek_in(dir.path(), {"clone", wc, "dest"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.err, "! warning: dest held a clone that did not finish; starting it over\n");
  EXPECT_EQ(read_file(dest + "/a.txt"), "a\n");
  EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace vek::e2e
