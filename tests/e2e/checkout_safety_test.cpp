// Checkout and `bookmark switch` against what the user keeps in the working copy: an ignored
// file where the target has a file is the user's, and is refused as any untracked file is.
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

class CheckoutSafety : public E2eRepoTest {
 protected:
};

// `old` ignores out/ and build; `new`, a later change, tracks out/report.txt and build/x.txt
// (and stops ignoring them). An ignored file of the user's where `new` writes a file, or where
// it makes a directory, stops the move to `new`; --discard replaces it.
TEST_F(CheckoutSafety, IgnoredFileInTheWayIsRefusedAndDiscardReplacesIt) {
  struct Command {
    const char* name;
    std::vector<std::string> to_target;  // moves the working copy onto `new`
    std::vector<std::string> with_discard;
  };
  const std::vector<Command> commands = {
      {"checkout", {"checkout", "new"}, {"checkout", "new", "--discard"}},
      {"bookmark switch", {"bookmark", "switch", "new"}, {"bookmark", "switch", "new", "--discard"}},
      {"bookmark switch --carry", {"bookmark", "switch", "new", "--carry"}, {"bookmark", "switch", "new", "--discard"}},
      {"checkout --carry", {"checkout", "new", "--carry"}, {"checkout", "new", "--discard"}},
  };
  struct Blocker {
    const char* path;      // the user's ignored file
    const char* refusal;   // the error, after "error: "
    const char* tracked;   // the file of `new` there or below, and its text
  };
  const std::vector<Blocker> blockers = {
      {"out/report.txt", "out/report.txt: an untracked, ignored file stands where the checkout writes a file; move it away or use --discard",
       "out/report.txt"},
      {"build", "build: an untracked, ignored file stands where the checkout makes a directory; move it away or use --discard",
       "build/x.txt"},
  };
  put(".vekignore", "out/\nbuild\n");
  put("a.txt", "a\n");
  run_ok({"commit", "-m", "old"});
  run_ok({"bookmark", "create", "old"});
  put(".vekignore", "");
  put("out/report.txt", "tracked\n");
  put("build/x.txt", "tracked\n");
  run_ok({"commit", "-m", "new"});
  run_ok({"bookmark", "create", "new"});
  for (const auto& c : commands) {
    for (const auto& b : blockers) {
      SCOPED_TRACE(std::string(c.name) + ", " + b.path);
      run_ok({"bookmark", "switch", "old"});
      ASSERT_FALSE(exists("out")) << "the switch to old removes what new tracks";
      ASSERT_FALSE(exists("build"));
      put(b.path, "mine\n");
      auto st = vek({"status"});
      ASSERT_EQ(st.code, 0) << st.err;
      ASSERT_NE(st.out.find("working copy clean"), std::string::npos) << "ignored, so not listed: " << st.out;

      auto r = vek(c.to_target);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "error: " + std::string(b.refusal) + "\n");
      EXPECT_EQ(read(b.path), "mine\n");
      EXPECT_FALSE(exists("out/report.txt") && std::string(b.path) != "out/report.txt") << "nothing was written";

      r = vek(c.with_discard);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(read(b.tracked), "tracked\n");
    }
  }
}

// With no interrupted checkout there is nothing to finish, and finishing takes no target and
// neither carries nor discards.
TEST_F(CheckoutSafety, FinishWithoutAnInterruptedCheckout) {
  put("a.txt", "a\n");
  run_ok({"commit", "-m", "one"});
  auto r = vek({"checkout", "--finish"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no checkout was interrupted in this workspace\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"checkout", "--finish", "main"},
                                                                {"checkout", "--finish", "--discard"},
                                                                {"checkout", "--finish", "--carry"}}) {
    r = vek(args);
    EXPECT_EQ(r.code, 2) << args.back() << r.err;
  }
  EXPECT_EQ(read("a.txt"), "a\n");
}

}  // namespace
}  // namespace vek::e2e
