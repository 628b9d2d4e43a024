#!/usr/bin/env python3
"""Runs README.md's quick start as written, so the guide cannot drift from the program.

Every fenced `sh` block of README.md is run, in order, by one bash in a temporary directory:
HOME is a fresh directory of its own (git configured there), `vek` on PATH is the built one,
and nothing of the caller's vek, git or XDG settings is passed on. The only changes made to
the text: each `127.0.0.1:PORT` is given a free port of this machine, a `vek serve` without
`--bind` is bound to the free port standing for its default address, and each `vek serve` is
started in the background and waited for (the guide runs it in a second terminal). The Git
repository the guide imports (`~/src/tool.git`) is made here first.

Then the outcomes are checked: every command succeeded, the outputs the guide promises appear,
the hosted repository holds what was pushed, a push without a token is refused, and every
`vek COMMAND --flag` the guide names (and every limit it quotes with its default) agrees with
the program's own help.

  tests/readme_test.py --vek build/vek --readme README.md
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)\s*$")
LOOPBACK = re.compile(r"127\.0\.0\.1:(\d+)")


def sh_blocks(text):
    """The logical commands of every ```sh block: continuation lines joined, comments dropped."""
    commands, in_sh, fenced, pending = [], False, False, ""
    for line in text.splitlines():
        m = FENCE.match(line)
        if m:
            if fenced and pending:
                raise SystemExit("README: a command ends its block with a backslash")
            fenced = not fenced
            in_sh = fenced and m.group(1) == "sh"
            continue
        if not in_sh:
            continue
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        pending += line + "\n"
        if not line.endswith("\\"):
            commands.append(pending.rstrip("\n"))
            pending = ""
    return commands


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def words(cmd):
    return cmd.replace("\\\n", " ").split()


class Run:
    def __init__(self, vek, readme):
        self.vek = os.path.abspath(vek)
        with open(readme, encoding="utf-8") as f:
            self.text = f.read()
        self.failures = []

    def fail(self, what):
        self.failures.append(what)

    def help_of(self, args):
        p = subprocess.run([self.vek, *args, "--help"], capture_output=True, text=True, env=self.env)
        return p.stdout if p.returncode == 0 else None

    # -- the environment ------------------------------------------------------------------
    def prepare(self, tmp):
        self.tmp = tmp
        self.home = os.path.join(tmp, "home")
        self.work = os.path.join(tmp, "work")
        self.out = os.path.join(tmp, "out")
        bindir = os.path.join(tmp, "bin")
        for d in (self.home, self.work, self.out, bindir):
            os.makedirs(d)
        os.symlink(self.vek, os.path.join(bindir, "vek"))
        keep = {"PATH", "LANG", "LC_ALL", "TMPDIR", "USER", "LOGNAME", "SHELL"}
        env = {k: v for k, v in os.environ.items() if k in keep}
        env.update(HOME=self.home, NO_COLOR="1", PATH=bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        env.setdefault("USER", "newcomer")
        self.env = env

        def git(*args, cwd=None):
            subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)

        git("config", "--global", "user.name", "Ada Lovelace")
        git("config", "--global", "user.email", "ada@example.org")
        git("config", "--global", "init.defaultBranch", "main")
        tool = os.path.join(self.tmp, "tool")
        os.makedirs(tool)
        git("init", "-q", cwd=tool)
        with open(os.path.join(tool, "README.md"), "w") as f:
            f.write("# Tool\n")
        git("add", ".", cwd=tool)
        git("commit", "-qm", "Start the tool", cwd=tool)
        with open(os.path.join(tool, "tool.sh"), "w") as f:
            f.write("echo tool\n")
        git("add", ".", cwd=tool)
        git("commit", "-qm", "Add the script", cwd=tool)
        git("clone", "-q", "--bare", tool, os.path.join(self.home, "src", "tool.git"))

    # -- the script -------------------------------------------------------------------------
    def script(self, commands):
        default = re.search(r"--bind <BIND>.*\[default: ([^\]]+)\]", self.help_of(["serve"]) or "")
        if not default:
            raise SystemExit("vek serve --help names no default address")
        ports = {}

        def local(m):
            port = ports.setdefault(m.group(1), free_port())
            return f"127.0.0.1:{port}"

        lines = [
            "set -uo pipefail",
            f"OUT={self.out}",
            # A server runs in the background: wait for its banner, or fail if it exits first.
            '__serve() { local n=$1; shift; "$@" >"$OUT/$n.out" 2>"$OUT/$n.err" </dev/null &',
            '  local pid=$!; echo $pid >>"$OUT/servers"',
            "  for _ in $(seq 400); do",
            '    grep -q "^Serving repositories" "$OUT/$n.out" 2>/dev/null && return 0',
            '    kill -0 $pid 2>/dev/null || return 1; sleep 0.05',
            "  done; return 1; }",
        ]
        self.commands = []
        for i, cmd in enumerate(commands):
            run = cmd
            if words(cmd)[:2] == ["vek", "serve"]:
                if "--bind" not in words(cmd):
                    run += f" --bind {default.group(1)}"
                run = LOOPBACK.sub(local, run)
                lines.append(f"__serve {i} {run} || {{ echo {i} >\"$OUT/failed\"; exit 1; }}")
            else:
                run = LOOPBACK.sub(local, run)
                lines.append(f"{{ {run}\n}} >\"$OUT/{i}.out\" 2>\"$OUT/{i}.err\" </dev/null "
                             f"|| {{ echo {i} >\"$OUT/failed\"; exit 1; }}")
            self.commands.append(cmd)
        self.ports = ports
        return "\n".join(lines) + "\n"

    def output(self, cmd, nth=0):
        """What the nth run of a README command printed (stdout, then stderr)."""
        seen = [i for i, c in enumerate(self.commands) if c == cmd]
        if len(seen) <= nth:
            self.fail(f"README no longer runs `{cmd}` (run {nth + 1})")
            return ""
        i = seen[nth]
        text = ""
        for ext in ("out", "err"):
            path = os.path.join(self.out, f"{i}.{ext}")
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def expect(self, cmd, *wanted, nth=0):
        text = self.output(cmd, nth)
        for w in wanted:
            if w not in text:
                self.fail(f"`{cmd}` did not print {w!r}; it printed:\n{text}")

    def vek_run(self, args, cwd):
        return subprocess.run([self.vek, *args], cwd=cwd, env=self.env, capture_output=True, text=True, timeout=120)

    def file_is(self, rel, content):
        path = os.path.join(self.work, rel)
        try:
            with open(path, encoding="utf-8") as f:
                got = f.read()
        except OSError as e:
            self.fail(f"{rel}: {e}")
            return
        if got != content:
            self.fail(f"{rel} holds {got!r}, not {content!r}")

    # -- the checks -------------------------------------------------------------------------
    def check_outcomes(self):
        self.expect("vek log", "Add a greeting")
        self.expect("vek status", "greeting.txt", nth=0)
        self.expect("vek status", "greeting.txt", nth=1)  # after undo: the edit is uncommitted work
        self.file_is("hello/greeting.txt", "Hello, world\n")  # discarded
        self.expect("vek op log", "Add a greeting")
        self.expect("vek push", "Pushed", nth=0)
        self.expect("cat hello-copy/greeting.txt", "Hello, world")
        self.expect("VEK_TOKEN=s3cret vek push", "Pushed")
        # The vek commit lands on top of Git's own history, not beside it.
        self.expect("git -C ~/src/tool.git log --oneline main", "Edit the readme", "Add the script",
                    "Start the tool")
        self.expect("VEK_CA=~/srv/cert.pem vek clone https://127.0.0.1:8443/hello hello-tls", "Cloned")
        self.expect("vek push", "Pushed", nth=1)
        self.file_is("tool/tool.sh", "echo tool\n")

        log = self.vek_run(["log"], os.path.join(self.work, "hello"))
        if "Oops" in log.stdout:
            self.fail(f"the undone commit is still in the log:\n{log.stdout}")

        # What the server holds: everything the guide pushed, over HTTP and HTTPS.
        final = os.path.join(self.tmp, "final")
        got = self.vek_run(["clone", os.path.join(self.home, "srv", "hello"), final], self.tmp)
        if got.returncode != 0:
            self.fail(f"cloning the hosted repository by path: {got.stderr}")
        else:
            log = self.vek_run(["log"], final).stdout
            for message in ("Add a greeting", "Reply", "Push over HTTPS"):
                if message not in log:
                    self.fail(f"the hosted repository lacks {message!r}:\n{log}")
            for name in ("greeting.txt", "reply.txt", "tls.txt"):
                if not os.path.exists(os.path.join(final, name)):
                    self.fail(f"the hosted repository's clone lacks {name}")

        # Reading needed no token; pushing does.
        http = self.ports.get("8890")
        if http is None:
            self.fail("README no longer serves on 127.0.0.1:8890")
            return
        anon = os.path.join(self.tmp, "anon")
        got = self.vek_run(["clone", f"http://127.0.0.1:{http}/hello", anon], self.tmp)
        if got.returncode != 0:
            self.fail(f"a clone without a token failed: {got.stderr}")
            return
        with open(os.path.join(anon, "anon.txt"), "w") as f:
            f.write("anonymous\n")
        self.vek_run(["commit", "-m", "Anonymous"], anon)
        got = self.vek_run(["push"], anon)
        if got.returncode == 0 or "401" not in got.stderr:
            self.fail(f"a push without a token was not refused: {got.returncode} {got.stdout}{got.stderr}")

    def check_names(self):
        """Every `vek COMMAND ... --flag` span names a command and flags its help knows, and every
        `--flag` (N unit) quotes the default the help states."""
        spans = re.findall(r"`([^`\n]+)`", self.text)
        helps = {}
        for span in spans:
            w = span.split()
            if len(w) < 2 or w[0] != "vek" or not re.fullmatch(r"[a-z][a-z-]*", w[1]):
                continue  # not a command, or `vek COMMAND` standing for any
            path = []
            for word in w[1:]:
                if not re.fullmatch(r"[a-z][a-z-]*", word):
                    break
                if self.help_of(path + [word]) is None:
                    break
                path.append(word)
            if not path:
                self.fail(f"`{span}`: no such command")
                continue
            text = self.help_of(path)
            helps[" ".join(path)] = text
            for flag in re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])\b", span):
                if flag not in text:
                    self.fail(f"`{span}`: vek {' '.join(path)} has no {flag}")
        known = "\n".join(helps.values())
        units = {"": 1, "s": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
        for flag, number, unit in re.findall(r"`(--[a-z-]+)`\s+\((\d[\d,]*)\s*(s|KiB|MiB|GiB)?\)", self.text):
            m = re.search(re.escape(flag) + r" <[A-Z_]+>.*\[default: (\d+)\]", known)
            if not m:
                self.fail(f"{flag} ({number}{unit or ''}): no such flag with a default in the help")
            elif int(number.replace(",", "")) * units[unit or ""] != int(m.group(1)):
                self.fail(f"{flag}: README says {number} {unit or ''}, the help's default is {m.group(1)}")
        for flag in set(re.findall(r"`(--[a-z][a-z-]*)`", self.text)):
            if flag not in known and flag not in ("--help",):
                self.fail(f"`{flag}` is in no help of a command the README names")
        config = self.help_of(["config"]) or ""
        remote_keys = re.search(r"remote\.<name>\.([a-z|]+)", config)
        keys = set(re.findall(r"`((?:author|core|filter|remote|workspace)\.[a-z<>.-]+)`", self.text))
        for span in spans:  # the key of every `vek config [--user] KEY VALUE`
            w = [x for x in span.split() if not x.startswith("-")]
            if w[:2] == ["vek", "config"] and len(w) > 2:
                keys.add(re.sub(r"^remote\.[a-z]+\.", "remote.<name>.", w[2]))
        for key in keys:
            if key.startswith("remote.<name>."):
                known_key = remote_keys and key.split(".")[-1] in remote_keys.group(1).split("|")
            else:
                known_key = key in config
            if not known_key:
                self.fail(f"`{key}` is no key `vek config --help` names")

    # -- running ------------------------------------------------------------------------------
    def run(self, keep):
        tmp = tempfile.mkdtemp(prefix="vek-readme-")
        try:
            self.prepare(tmp)
            commands = sh_blocks(self.text)
            if not commands:
                raise SystemExit("README has no sh block")
            script = self.script(commands)
            p = subprocess.run(["bash", "-c", script], cwd=self.work, env=self.env, capture_output=True, text=True,
                               timeout=300)
            failed = os.path.join(self.out, "failed")
            if p.returncode != 0 or os.path.exists(failed):
                i = int(open(failed).read()) if os.path.exists(failed) else None
                what = f"`{commands[i]}`" if i is not None else "the script"
                detail = self.output(commands[i]) if i is not None else p.stderr
                self.fail(f"{what} failed:\n{detail}{p.stderr}")
            else:
                self.check_outcomes()
            self.check_names()
        finally:
            servers = os.path.join(self.out, "servers") if hasattr(self, "out") else None
            if servers and os.path.exists(servers):
                for pid in open(servers).read().split():
                    try:
                        os.kill(int(pid), signal.SIGTERM)
                    except ProcessLookupError:
                        pass
            if keep:
                print(f"kept {tmp}")
            else:
                shutil.rmtree(tmp, ignore_errors=True)
        for f in self.failures:
            print(f"FAIL: {f}", file=sys.stderr)
        print(f"{len(commands)} README commands run; {len(self.failures)} failures")
        return 1 if self.failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vek", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    return Run(args.vek, args.readme).run(args.keep)


if __name__ == "__main__":
    sys.exit(main())
