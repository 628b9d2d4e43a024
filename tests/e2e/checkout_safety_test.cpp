// Checkout and `bookmark switch` against what the user keeps in the working copy: an ignored
// file where the target has a file is the user's, and is refused as any untracked file is.
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

class CheckoutSafety : public E2eRepoTest {
 protected:
  void run_ok(const std::vector<std::string>& args) {
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// `old` ignores out/; `new`, a later change, tracks out/report.txt (and stops ignoring it).
TEST_F(CheckoutSafety, IgnoredFileInTheWayIsRefusedAndDiscardReplacesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> to_target;  // moves the working copy onto `new`
    std::vector<std::string> with_discard;
  };
  const std::vector<Case> cases = {
      {"checkout", {"checkout", "new"}, {"checkout", "new", "--discard"}},
      {"bookmark switch", {"bookmark", "switch", "new"}, {"bookmark", "switch", "new", "--discard"}},
  };
  put(".vekignore", "out/\n");
  put("a.txt", "a\n");
  run_ok({"commit", "-m", "old"});
  run_ok({"bookmark", "create", "old"});
  put(".vekignore", "");
  put("out/report.txt", "tracked\n");
  run_ok({"commit", "-m", "new"});
  run_ok({"bookmark", "create", "new"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_ok({"bookmark", "switch", "old"});
    ASSERT_FALSE(exists("out/report.txt"));
    put("out/report.txt", "mine\n");
    auto st = vek({"status"});
    ASSERT_EQ(st.code, 0) << st.err;
    ASSERT_EQ(st.out.find("report"), std::string::npos) << "ignored, so not listed: " << st.out;

    auto r = vek(c.to_target);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "error: out/report.txt: an untracked, ignored file stands where the checkout writes a file; move it "
              "away or use --discard\n");
    EXPECT_EQ(read("out/report.txt"), "mine\n");

    r = vek(c.with_discard);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read("out/report.txt"), "tracked\n");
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
