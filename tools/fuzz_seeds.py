#!/usr/bin/env python3
"""Seed inputs for the fuzz targets, made from a small repository that the built vek writes
(changes, states, operations, a checkpoint, an identity, a pack and its index, the state index)
and from a small Git history that it imports and exports (commits, trees, marks files).

Usage: fuzz_seeds.py --vek build/vek --out DIR
Writes DIR/<target>/<name> for each fuzz target it has inputs for; existing files are kept.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"

# Which targets take the body of a stored object of each kind.
BODY_TARGETS = {
    "change": ["fuzz_change", "fuzz_change_header", "fuzz_change_streamed"],
    "op": ["fuzz_op"],
    "state": ["fuzz_state_object"],
    "blob": ["fuzz_blob"],
    "checkpoint": ["fuzz_checkpoint", "fuzz_checkpoint_payload"],
    "identity": ["fuzz_identity", "fuzz_signature"],
    "attest": ["fuzz_attestation"],
    "policy": ["fuzz_policy", "fuzz_signed_policy"],
    "receipt": ["fuzz_receipt"],
    "graph": ["fuzz_file_graph", "fuzz_tree_graph"],
}
CBOR_TARGETS = ["fuzz_cbor_decode", "fuzz_cbor_skip", "fuzz_hlc"]


def run(args, cwd, env, check=True):
    r = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        sys.exit(f"{' '.join(map(str, args))} failed in {cwd}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def put(out, target, data):
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()).write_bytes(data)


def body_of(path):
    """The kind and body of a loose object file: "vek1 KIND LEN\\0" then the body, maybe zstd."""
    raw = path.read_bytes()
    nul = raw.find(b"\0")
    if nul < 0:
        return None, None
    head = raw[:nul].split(b" ")
    body = raw[nul + 1:]
    if body.startswith(ZSTD_MAGIC) and shutil.which("zstd"):
        r = subprocess.run(["zstd", "-dc"], input=body, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            body = r.stdout
    return head[1].decode() if len(head) > 1 else None, body


def make_history(vek, root, env):
    wc = root / "wc"
    wc.mkdir()
    run([vek, "init"], wc, env)
    run([vek, "identity", "create", "--name", "Seed", "--email", "seed@example.org"], wc, env)
    files = {"a.txt": "one\ntwo\nthree\n", "dir/b.txt": "b\n", "run.sh": "#!/bin/sh\necho hi\n"}
    for name, text in files.items():
        (wc / name).parent.mkdir(parents=True, exist_ok=True)
        (wc / name).write_text(text)
    run([vek, "commit", "-m", "first"], wc, env)
    run([vek, "bookmark", "create", "dev"], wc, env)
    run([vek, "bookmark", "switch", "dev"], wc, env)
    (wc / "a.txt").write_text("one\nTWO\nthree\n")
    run([vek, "commit", "-m", "on dev"], wc, env)
    run([vek, "bookmark", "switch", "main"], wc, env)
    (wc / "a.txt").write_text("one\n2\nthree\nfour\n")
    (wc / "dir/b.txt").rename(wc / "moved.txt")
    run([vek, "commit", "-m", "on main\n\nwith a body"], wc, env)
    run([vek, "merge", "dev"], wc, env, check=False)  # a conflict: kept as a state
    run([vek, "tag", "create", "v1", "-m", "first tag"], wc, env, check=False)
    run([vek, "checkpoint"], wc, env, check=False)
    # A copy packed by gc, for the pack index; the loose objects of the original stay.
    shutil.copytree(wc, root / "packed", symlinks=True)
    run([vek, "gc"], root / "packed", env, check=False)
    return wc


def make_git(vek, root, env):
    src = root / "src"
    run(["git", "init", "-q", "-b", "main", str(src)], root, env)
    (src / "f.txt").write_text("f\n")
    (src / "sub").mkdir()
    (src / "sub" / "g.txt").write_text("g\n")
    run(["git", "add", "."], src, env)
    run(["git", "commit", "-q", "-m", "first\n\nChange-Id: 0123456789abcdef0123456789abcdef"], src, env)
    (src / "f.txt").write_text("f\nf2\n")
    run(["git", "commit", "-q", "-am", "second"], src, env)
    run([vek, "git", "import", "src", "imported"], root, env)
    (root / "imported" / "h.txt").write_text("h\n")
    run([vek, "commit", "-m", "local"], root / "imported", env)
    run([vek, "git", "export", str(root / "out.git")], root / "imported", env)
    return src


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vek", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    vek = str(Path(a.vek).resolve())
    out = Path(a.out)
    with tempfile.TemporaryDirectory(prefix="vek-fuzz-seeds-") as tmp:
        root = Path(tmp)
        env = dict(os.environ, VEK_HOME=str(root / "home"), HOME=str(root / "home"), NO_COLOR="1",
                   GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="g", GIT_AUTHOR_EMAIL="g@example.org",
                   GIT_COMMITTER_NAME="g", GIT_COMMITTER_EMAIL="g@example.org")
        wc = make_history(vek, root, env)
        src = make_git(vek, root, env)
        for repo in (wc, root / "packed", root / "imported"):
            for f in sorted((repo / ".vek" / "objects").rglob("*")):
                if not f.is_file():
                    continue
                if f.parent.parent.name == "loose":
                    put(out, "fuzz_loose_object", f.read_bytes())
                    kind, body = body_of(f)
                    for t in BODY_TARGETS.get(kind, []) + CBOR_TARGETS:
                        put(out, t, body)
                elif f.suffix == ".idx":
                    pack = f.with_suffix(".pack")
                    size = pack.stat().st_size if pack.exists() else 0
                    put(out, "fuzz_pack_index", size.to_bytes(8, "little") + f.read_bytes())
            for f in sorted((repo / ".vek" / "index").glob("state-*")):
                if f.is_file() and f.stat().st_size < (1 << 20):
                    put(out, "fuzz_state_index", f.read_bytes())
            for f in sorted((repo / ".vek" / "git").rglob("*")):
                if f.is_file() and f.name in ("vek-marks", "git-states", "git-marks"):
                    which = {"vek-marks": 0, "git-states": 1, "git-marks": 2}[f.name]
                    put(out, "fuzz_git_marks", bytes([which]) + f.read_bytes())
        for sha in run(["git", "rev-list", "--all"], src, env).decode().split():
            put(out, "fuzz_git_commit", run(["git", "cat-file", "commit", sha], src, env))
            put(out, "fuzz_git_records", run(["git", "rev-list", "--parents", sha], src, env))
            put(out, "fuzz_git_records", run(["git", "ls-tree", "-r", "-z", sha], src, env))
            for tree in run(["git", "rev-list", "--objects", sha], src, env).decode().splitlines():
                oid = tree.split(" ")[0]
                if run(["git", "cat-file", "-t", oid], src, env).strip() == b"tree":
                    put(out, "fuzz_git_tree", b"\0" + run(["git", "cat-file", "tree", oid], src, env))
    print(f"seeds in {out}: " + ", ".join(f"{d.name} {len(list(d.iterdir()))}" for d in sorted(out.iterdir())))


if __name__ == "__main__":
    main()
