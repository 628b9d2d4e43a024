#!/usr/bin/env python3
"""Kills vek at random points of commit, checkout, carry, merge and gc, and checks that
nothing committed or uncommitted is lost.

Each round copies the repository and runs the chosen command on the copy to completion with
the crash library (tests/support/crash_at.c) counting its kill points, and to learn the
working copy it leaves. It then runs the same command on the real repository, killed
(SIGKILL, by the crash library) at a random one of those points, runs `vek status` as the next command would, and checks:
  - every change ever seen is still there and shows the same content;
  - the files on disk are what they were before the command or what it would have left
    (carry: or `vek undo` brings the carried edits back);
  - status and log run.

  tests/crash/crash_run.py --vek build/vek_dyn --shim build/libvek_crash_at.so --rounds 200 --seed 1

The count and seed are fixed so a failure can be replayed; the counts are printed at the end.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

OPS = ["commit", "checkout", "carry", "merge", "gc"]
FILES = [f"f{i}.txt" for i in range(6)]


class Harness:
    def __init__(self, vek, shim, work, rng, verbose):
        self.vek = os.path.abspath(vek)
        self.shim = os.path.abspath(shim)
        self.work = work
        self.rng = rng
        self.verbose = verbose
        self.repo = os.path.join(work, "repo")
        self.seen = {}  # change id -> `vek show` text (dates dropped)
        self.counter = 0
        self.failures = []
        self.stats = {op: {"rounds": 0, "killed": 0, "points": 0} for op in OPS}

    # -- running vek ---------------------------------------------------------------------
    def run(self, args, cwd=None, check=True, crash_at=None, count_file=None):
        env = dict(os.environ, NO_COLOR="1", HOME=self.work)
        if crash_at is not None or count_file is not None:
            env.update(LD_PRELOAD=self.shim, VEK_CRASH_ON="*")
            if crash_at:
                env["VEK_CRASH_AT"] = str(crash_at)
            if count_file:
                env["VEK_CRASH_COUNT_FILE"] = count_file
        p = subprocess.run([self.vek, *args], cwd=cwd or self.repo, env=env, capture_output=True, text=True,
                           errors="replace", timeout=120)
        if check and p.returncode != 0:
            raise RuntimeError(f"vek {' '.join(args)} exited {p.returncode}: {p.stderr.strip()}")
        return p

    # -- looking at the repository -------------------------------------------------------
    def disk(self, root=None):
        root = root or self.repo
        out = {}
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d != ".vek"]
            for name in filenames:
                full = os.path.join(dirpath, name)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, root)] = f.read()
        return out

    def bookmark(self, root=None):
        return json.loads(self.run(["root", "--json"], cwd=root or self.repo).stdout).get("bookmark")

    def changes(self, root=None):
        doc = json.loads(self.run(["log", "--json"], cwd=root or self.repo).stdout)
        # in log order, so a seed picks the same change in every run
        return [c["change_id"] for c in doc["changes"] if c["kind"] != "workingcopy"]

    def show(self, cid):
        p = self.run(["show", cid], check=False)
        if p.returncode != 0:
            return "error: " + p.stderr.strip()
        return "\n".join(l for l in p.stdout.splitlines() if not l.lstrip().startswith("date"))

    def remember_changes(self):
        bm = self.bookmark()
        for cid in self.changes():
            if cid not in self.seen:
                self.seen[cid] = (bm, self.show(cid))

    def check_changes(self, what, bm):
        # a change is found from the bookmark it was made on
        for cid, (where, text) in self.seen.items():
            if where != bm:
                continue
            now = self.show(cid)
            if now != text:
                self.fail(what, f"change {cid[:8]} shows differently: {now if now.startswith('error') else diff_text(text, now)}")

    def fail(self, what, why):
        self.failures.append(f"{what}: {why}")
        print(f"FAIL {what}: {why}", file=sys.stderr)

    # -- the commands under test ---------------------------------------------------------
    def write(self, root, rel, text):
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def edit(self, root, files):
        self.counter += 1
        for rel in files:
            lines = [f"{rel} line {i}\n" for i in range(40)]
            lines[self.rng.randrange(40)] = f"edit {self.counter}\n"
            self.write(root, rel, "".join(lines))

    def prepare(self, op):
        """Puts the working copy in the state the command needs; returns its arguments."""
        r = self.repo
        self.run(["bookmark", "switch", self.rng.choice(["main", "side"]), "--discard"])
        if op == "commit":
            self.edit(r, self.rng.sample(FILES, 2))
            self.write(r, f"new/{self.counter}.txt", f"new {self.counter}\n")
            return ["commit", "-m", f"round {self.counter}"]
        if op == "checkout":
            return ["checkout", self.rng.choice(self.changes())]
        if op == "carry":
            here = self.bookmark()
            other = "side" if here == "main" else "main"
            self.write(r, "carry.txt", f"carried edit {self.counter}\n")
            self.write(r, f"untracked/{self.counter}.txt", "untracked\n")
            return ["bookmark", "switch", other, "--carry"]
        if op == "merge":
            here = self.bookmark()
            other = "side" if here == "main" else "main"
            # give the other bookmark something to bring
            self.run(["bookmark", "switch", other])
            self.edit(r, [self.rng.choice(FILES)])
            self.run(["commit", "-m", f"for merge {self.counter}"])
            self.run(["bookmark", "switch", here])
            return ["merge", other]
        return ["gc", "--now"]

    def round(self, i, op):
        st = self.stats[op]
        st["rounds"] += 1
        args = self.prepare(op)
        self.remember_changes()
        before = self.disk()
        before_bm = self.bookmark()
        what = f"round {i} {op} ({' '.join(args)})"

        # a full run on a copy: the kill points and the files it leaves
        copy = os.path.join(self.work, "copy")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.repo, copy, symlinks=True)
        count_file = os.path.join(self.work, "count")
        if os.path.exists(count_file):
            os.unlink(count_file)
        p = self.run(args, cwd=copy, check=False, count_file=count_file)
        if p.returncode != 0:
            self.fail(what, f"the full run failed: {p.stderr.strip()}")
            return
        with open(count_file) as f:
            points = int(f.read().split()[0])
        after = self.disk(copy)
        after_bm = self.bookmark(copy)
        if points == 0:
            return
        st["points"] += points

        at = self.rng.randint(1, points)
        p = self.run(args, check=False, crash_at=at)
        killed = p.returncode == -9
        st["killed"] += killed
        what += f" killed at {at} of {points}" if killed else f" (finished before point {at})"

        # the next command
        s = self.run(["status"], check=False)
        if "vek checkout --finish" in s.stderr:
            # an interrupted checkout is finished on request, never mistaken for edits
            f = self.run(["checkout", "--finish"], check=False)
            what += " then finished"
            if f.returncode != 0:
                self.fail(what, f"`vek checkout --finish` failed: {f.stderr.strip()}")
        now = self.disk()
        bm = self.bookmark() if self.run(["root"], check=False).returncode == 0 else None

        if op in ("commit", "gc"):
            if now != before:
                self.fail(what, f"the working copy changed: {diff_keys(before, now)}")
        elif now == before and bm == before_bm:
            pass
        elif now == after and bm == after_bm:
            pass
        elif op == "carry":
            u = self.run(["undo"], check=False)
            now = self.disk()
            if now != before:
                self.fail(what, f"the files are neither before nor after, and after `vek undo` (exit "
                                f"{u.returncode}) they still differ from before: {diff_keys(before, now)}")
        else:
            self.fail(what, f"the files are neither before nor after: before {diff_keys(before, now)}; "
                            f"after {diff_keys(after, now)}; bookmark {bm} (was {before_bm}, would be {after_bm})")

        s = self.run(["status"], check=False)
        if s.returncode not in (0, 2):  # 2: the base holds conflicts, which merges make
            self.fail(what, f"status fails after recovery: {s.stderr.strip()}")
        if self.run(["log"], check=False).returncode != 0:
            self.fail(what, "log fails after recovery")
        # back to a clean working copy on a bookmark for the next round
        if op == "checkout":
            self.run(["checkout", "--discard"], check=False)
        if op == "carry":
            self.run(["discard"], check=False)
            for name in os.listdir(os.path.join(self.repo, "untracked")) if os.path.isdir(os.path.join(self.repo, "untracked")) else []:
                os.unlink(os.path.join(self.repo, "untracked", name))
        if op == "commit":
            c = self.run(["commit", "-m", f"after round {i}"], check=False)
            if c.returncode != 0 and "nothing to commit" not in c.stderr:
                self.fail(what, f"the next commit fails: {c.stderr.strip()}")
        self.remember_changes()
        here = self.bookmark()
        self.check_changes(what, here)
        other = "side" if here == "main" else "main"
        if self.run(["bookmark", "switch", other], check=False).returncode == 0:
            self.check_changes(what, other)
        if self.verbose:
            print(f"ok {what}")

    def setup(self):
        os.makedirs(self.repo)
        self.run(["init", "."])
        for rel in FILES:
            self.write(self.repo, rel, "".join(f"{rel} line {i}\n" for i in range(40)))
        self.write(self.repo, "carry.txt", "carry base\n")
        self.run(["commit", "-m", "base"])
        self.run(["bookmark", "create", "side"])
        self.remember_changes()


def diff_text(a, b):
    import difflib
    return "\n".join(difflib.unified_diff((a or "").splitlines(), (b or "").splitlines(), lineterm="", n=1))


def diff_keys(a, b):
    names = sorted(set(a) | set(b))
    return ", ".join(n for n in names if a.get(n) != b.get(n)) or "(bookmark only)"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shim", required=True, help="the crash library (tests/support/crash_at.c)")
    ap.add_argument("--vek", required=True, help="a dynamically linked vek (the shim needs one)")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ops", default=",".join(OPS))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    ops = a.ops.split(",")
    work = tempfile.mkdtemp(prefix="vek-crash-")
    h = Harness(a.vek, a.shim, work, rng, a.verbose)
    try:
        h.setup()
        for i in range(a.rounds):
            op = ops[i % len(ops)]
            try:
                h.round(i, op)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                h.fail(f"round {i} {op}", str(e))
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"work directory: {work}")
    print("op        rounds  killed  kill points seen")
    for op in ops:
        st = h.stats[op]
        print(f"{op:9} {st['rounds']:6}  {st['killed']:6}  {st['points']:6}")
    print(f"changes checked: {len(h.seen)}; failures: {len(h.failures)}")
    return 1 if h.failures else 0


if __name__ == "__main__":
    sys.exit(main())
