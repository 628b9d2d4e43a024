/*
 * Runs real shell scripts as hooks in a temporary tree and checks what passes between the two
 * sides: the payload on standard input, the environment and working directory, the output, and the
 * text of a refusal. The fixture writes a script under .vek/hooks and run_event starts it; a
 * result says whether a hook ran, while an error means it refused or could not start. Other tests
 * start no hook: they compare the payload builders with exact JSON, feed replies to the
 * semantic-deps parser, and call process::run directly for exit codes, signals and capped output.
 */
#include "core/repo/hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/process/process.hpp"
#include "wtree_fixture.hpp"

namespace vek::hooks {
namespace {

using testing::TempTree;

class Hooks : public ::testing::Test {
 protected:
  // Calling it again for the same event replaces the script, which the tests with several cases
  // rely on. The shebang is added here, so scripts are passed without one.
  void hook(std::string_view event, std::string_view script, mode_t mode = 0755) {
    t.write(".vek/hooks/" + std::string(event), "#!/bin/sh\n" + std::string(script), mode);
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // hook wrote the file.
  std::string read(std::string_view rel) {
    std::ifstream in(t / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<HookRun> run_event(std::string_view event, std::string_view payload) {
    return run(fs::posix(), t / ".vek", t.root(), event, payload);
  }
  TempTree t;
};

TEST_F(Hooks, MissingHookRunsNothing) {
  t.mkdir(".vek/hooks/pre-commit");  // a directory is not a hook
  for (const char* event : {"pre-commit", "post-commit"}) {
    auto r = run_event(event, "{}");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->ran);
  }
}

// A payload made on demand is made only for a hook that runs, and reaches it whole.
TEST_F(Hooks, PayloadMadeOnlyForAHookThatRuns) {
  // Counts the calls: none while the hook is missing, then exactly one for the hook that runs.
  int made = 0;
  const auto payload = [&] {
    ++made;
    return std::string("{\"event\":\"post-checkout\"}");
  };
  auto none = run(fs::posix(), t / ".vek", t.root(), "post-checkout", payload);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->ran);
  EXPECT_EQ(made, 0);
  hook("post-checkout", "cat > \"$VEK_ROOT/payload\"\n");
  auto ran = run(fs::posix(), t / ".vek", t.root(), "post-checkout", payload);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(ran->ran);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(read("payload"), "{\"event\":\"post-checkout\"}");
}

TEST_F(Hooks, PayloadEnvironmentAndWorkingDirectory) {
  // "env" is a relative path, so it lands in the tree's root only if the hook is started there.
  // ${VEK_TOKEN-unset} prints "unset" only when the variable is absent; an empty one would print
  // nothing.
  hook("pre-commit",
       "cat > \"$VEK_ROOT/payload\"\n"
       "printf '%s|%s|%s|%s' \"$VEK_EVENT\" \"$VEK_ROOT\" \"$(pwd)\" \"${VEK_TOKEN-unset}\" > env\n"
       "echo out\n");
  ::setenv("VEK_TOKEN", "secret", 1);
  ::setenv("VEK_EVENT", "spoofed", 1);
  // The quotes and the line feed in these names, like the backslash in the message, must arrive
  // escaped, or the payload would not be valid JSON.
  std::vector<PathStatus> paths{{"a \"q\".txt", "Added"}, {"dir/b\n", "Modified"}};
  std::string payload = pre_commit_payload("fix: \\ \"x\"\nmore", paths);
  // The variables set above are in this process's environment while the hook starts. They are
  // removed before the first ASSERT, which returns from the test on failure and would leave them
  // to later tests.
  auto r = run_event("pre-commit", payload);
  ::unsetenv("VEK_TOKEN");
  ::unsetenv("VEK_EVENT");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->ran);
  EXPECT_EQ(r->output, "out\n");
  EXPECT_EQ(read("payload"),
            "{\"event\":\"pre-commit\",\"message\":\"fix: \\\\ \\\"x\\\"\\nmore\",\"paths\":["
            "{\"path\":\"a \\\"q\\\".txt\",\"status\":\"Added\"},{\"path\":\"dir/b\\n\",\"status\":\"Modified\"}]}");
  // The hook sees the real event in place of the value set beforehand, and no VEK_TOKEN at all.
  EXPECT_EQ(read("env"), "pre-commit|" + t.root().string() + "|" + t.root().string() + "|unset");
}

TEST_F(Hooks, RefusalsCarryTrimmedStandardError) {
  struct Case {
    const char* script;
    std::string want;
  };
  // Only standard error makes the message: "ignored" goes to standard output and is left out.
  // Blank text counts as no message, and death by a signal refuses just as a non-zero exit does.
  const Case cases[] = {
      {"exit 1\n", "hook pre-commit refused: (no message)"},
      {"echo '   not today  ' >&2\necho ignored\nexit 2\n", "hook pre-commit refused: not today"},
      {"printf ' \\n\\t' >&2\nexit 3\n", "hook pre-commit refused: (no message)"},
      {"kill -9 $$\n", "hook pre-commit refused: (no message)"},
  };
  for (const Case& c : cases) {
    hook("pre-commit", c.script);
    auto r = run_event("pre-commit", "{}");
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().kind, Error::Kind::Msg);
    EXPECT_EQ(r.error().message(), c.want) << c.script;
  }
}

TEST_F(Hooks, NonExecutableHookCannotStart) {
  // The file exists, so this is not the case of a missing hook: without the execute bit the run
  // ends in an error instead of ran being false.
  hook("pre-push", "exit 0\n", 0644);
  auto r = run_event("pre-push", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("running hook pre-push: Permission denied")) << r.error().message();
}

TEST_F(Hooks, HookThatIgnoresItsInputDoesNotEndUs) {
  // A payload far larger than a pipe buffer, to a hook that exits at once: the write fails
  // with EPIPE, which must neither raise SIGPIPE here nor count as an error.
  std::string big(4 << 20, 'x');
  hook("post-commit", "exit 0\n");
  auto ok = run_event("post-commit", big);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->ran);
  hook("pre-commit", "echo no >&2\nexit 1\n");
  auto refused = run_event("pre-commit", big);
  // The script's own refusal must come through, not an error about the payload it never read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "hook pre-commit refused: no");
  // Code that blocks SIGPIPE around a write also has to consume the signal; one left pending would
  // be delivered as soon as it is unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(Hooks, ChattyHookDoesNotDeadlock) {
  // Writes a lot to both streams before reading its input.
  hook("pre-commit", "head -c 300000 /dev/zero\nhead -c 300000 /dev/zero >&2\ncat >/dev/null\nexit 0\n");
  // Each of the three streams carries more than a pipe usually holds. Writing the whole payload
  // before reading, or draining one output before the other, would leave both sides waiting.
  auto r = run_event("pre-commit", std::string(300000, 'p'));
  ASSERT_TRUE(r) << r.error().to_string();
  // Standard output alone is returned; the 300000 bytes of standard error are not part of it.
  EXPECT_EQ(r->output.size(), 300000u);
}

TEST(HookPayloads, Templates) {
  ChangeId id{};
  id.bytes.fill(0xab);
  Hash h{};
  h.bytes.fill(0x01);
  std::string hx = h.to_hex(), idx(32, 'a');
  // Turns every second digit into b, giving "abab..." with 32 digits: the id's 16 bytes of 0xab,
  // spelled without relying on to_hex.
  for (std::size_t i = 1; i < idx.size(); i += 2) idx[i] = 'b';
  EXPECT_EQ(post_commit_payload(id, h, "m"),
            "{\"event\":\"post-commit\",\"change_id\":\"" + idx + "\",\"hash\":\"" + hx + "\",\"message\":\"m\"}");
  std::vector<Hash> heads{h};
  EXPECT_EQ(post_checkout_payload(heads, 3, 0),
            "{\"event\":\"post-checkout\",\"heads\":[\"" + hx + "\"],\"written\":3,\"removed\":0}");
  EXPECT_EQ(pre_push_payload("origin", "main", {}),
            "{\"event\":\"pre-push\",\"remote\":\"origin\",\"bookmark\":\"main\",\"heads\":[]}");
  std::vector<NamedHeads> bms{{"main", {h}}};
  EXPECT_EQ(post_fetch_payload("o", bms),
            "{\"event\":\"post-fetch\",\"remote\":\"o\",\"bookmarks\":[{\"name\":\"main\",\"heads\":[\"" + hx + "\"]}]}");
  std::vector<std::string> touched{"a", "b"};
  std::vector<CandidateDep> cands{{id, h, {"a"}}};
  EXPECT_EQ(semantic_deps_payload(id, touched, cands),
            "{\"change_id\":\"" + idx + "\",\"touched_paths\":[\"a\",\"b\"],\"candidate_deps\":[{\"change_id\":\"" + idx +
                "\",\"hash\":\"" + hx + "\",\"paths\":[\"a\"]}]}");
}

TEST(SemanticDeps, ReplyRule) {
  std::string h64(64, 'a'), H64(64, 'F'), h65(65, 'b');
  // Four strings give three hashes: the one with 65 digits is skipped, upper case is read as lower
  // case, and the repeated hash is kept twice in its place.
  auto deps = parse_semantic_deps_reply("{\"deps\":[\"" + h64 + "\",\"" + h65 + "\",\"" + H64 + "\",\"" + h64 + "\"]}");
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[0].to_hex(), h64);
  EXPECT_EQ(deps[1].to_hex(), std::string(64, 'f'));
  EXPECT_EQ(deps[2], deps[0]);
  EXPECT_TRUE(parse_semantic_deps_reply("{\"dep\":[\"" + h64 + "\"]}").empty());
  EXPECT_TRUE(parse_semantic_deps_reply(h64 + " \"deps\"").empty());  // only what follows the word
}

TEST_F(Hooks, SemanticDepsRunsOnlyWhenEnabled) {
  std::string h64(64, 'c');
  // The script saves its input as "got", so that file's absence shows the hook was not started
  // while the feature is off.
  hook("semantic-deps", "cat > got\necho '{\"deps\":[\"" + h64 + "\"]}'\n");
  ChangeId id{};
  auto off = semantic_deps(fs::posix(), false, t / ".vek", t.root(), id, {}, {});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->deps.empty());
  EXPECT_FALSE(std::filesystem::exists(t / "got"));
  auto on = semantic_deps(fs::posix(), true, t / ".vek", t.root(), id, {}, {});
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_EQ(on->deps.size(), 1u);
  EXPECT_EQ(on->deps[0].to_hex(), h64);
  EXPECT_TRUE(on->skipped.empty());
  EXPECT_EQ(read("got"), "{\"change_id\":\"" + std::string(32, '0') + "\",\"touched_paths\":[],\"candidate_deps\":[]}");
}

TEST(Process, ExitCodeSignalAndOutputCap) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "head -c 5000 /dev/zero; exit 7"};
  c.env = {"PATH=/usr/bin:/bin"};
  // The program writes 5000 bytes, of which the first 1000 are kept. Passing the cap is no
  // failure: the flag reports the cut and the exit code still arrives.
  c.max_output = 1000;
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  // $$ is the shell's own process id, so the shell is ended by the signal; signal is then the
  // field to read, not code.
  c.args = {"-c", "kill -TERM $$"};
  r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGTERM);
  c.program = "/nonexistent/program";
  r = process::run(c);
  ASSERT_FALSE(r);
  // Only a program that cannot be started is an error. A non-zero exit and a signal, as above, are
  // results the caller has to inspect.
  EXPECT_EQ(r.error().kind, process::FailureKind::Start);
}

}  // namespace
}  // namespace vek::hooks
