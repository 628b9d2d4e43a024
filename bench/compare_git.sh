#!/usr/bin/env bash
# Writes the same 100000 small contents (~100 bytes each) with git and with the store, and
# prints the wall time of each. Needs `make bench` first (build-bench/bench/bench_store).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
n=100000
mkdir "$work/files"
python3 - "$work" "$n" <<'PY'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
salt = random.randrange(1 << 60)
with open(f"{work}/stream.fi", "w") as fi:
    for i in range(n):
        s = f"object {salt}:{i} "
        while len(s) < 100:
            s += "lorem ipsum "
        with open(f"{work}/files/{i}", "w") as f:
            f.write(s)
        fi.write(f"blob\nmark :{i + 1}\ndata {len(s)}\n{s}\n")
PY
git init -q "$work/loose" && git init -q "$work/fast"
t0=$(date +%s.%N)
find "$work/files" -type f | git -C "$work/loose" hash-object -w --stdin-paths >/dev/null
t1=$(date +%s.%N)
git -C "$work/fast" fast-import --quiet <"$work/stream.fi"
t2=$(date +%s.%N)
echo "git hash-object -w --stdin-paths: $(echo "$t1 - $t0" | bc) s"
echo "git fast-import:                  $(echo "$t2 - $t1" | bc) s"
"$root/build-bench/bench/bench_store" --benchmark_filter='BM_Write100kSmall' 2>/dev/null | grep BM_
