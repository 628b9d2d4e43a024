#!/bin/bash
# Records the callgrind profiles tools/hot_text.py orders the program's text by: everyday
# commands run on a scratch copy of each repository given (a working copy with some history and
# no conflicts, such as the vek side of `bench/replay --keep`).
#
#   tools/hot_profiles.sh /tmp/vek /tmp/profiles REPO...
#   tools/hot_text.py /tmp/vek /tmp/vek.map /tmp/profiles/cg.* > tools/hot_text.ld
set -eu
if [ $# -lt 3 ]; then
  sed -n '2,7p' "$0"
  exit 2
fi
bin=$(realpath "$1")
out=$(realpath -m "$2")
shift 2
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One profile; a command that fails (a status with conflicts, say) still ran its code.
profile() {
  local name=$1
  shift
  valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
    --callgrind-out-file="$out/cg.$name" "$bin" "$@" >/dev/null 2>"$out/err.$name" || true
}

n=0
for repo in "$@"; do
  n=$((n + 1))
  work=$scratch/r$n
  cp -a "$repo" "$work"
  cd "$work"
  # The largest tracked C or text file: the one the everyday reads and edits go to.
  hot=$(find . -path ./.vek -prune -o -type f \( -name '*.c' -o -name '*.txt' -o -name '*.md' \) -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2-)
  other=$(find . -path ./.vek -prune -o -type f -name '*.c' -printf '%P\n' | grep -vxF "$hot" | head -1)
  ids=$("$bin" log --json -n 40 | python3 -c 'import json, sys; c = json.load(sys.stdin)["changes"]; print(c[min(1, len(c) - 1)]["change_id"], c[-1]["change_id"])')
  last=${ids% *}
  old=${ids#* }
  profile "$n-version" --version
  profile "$n-status" status
  profile "$n-log10" log -n 10
  profile "$n-log" log
  profile "$n-cat" cat "$hot"
  profile "$n-blame" blame "$hot"
  profile "$n-show" show "$last"
  profile "$n-diff-change" diff "$last"
  echo '/* one more line */' >>"$hot"
  echo '/* another line */' >>"$other"
  profile "$n-status-step" status
  profile "$n-diff" diff
  profile "$n-commit-path" commit -m 'one path' "$hot"
  profile "$n-commit" commit -m 'the rest'
  profile "$n-checkout" checkout "$old"
  profile "$n-checkout-back" checkout
  profile "$n-bookmark-create" bookmark create hot-side
  profile "$n-switch" bookmark switch hot-side
  echo '/* side */' >>"$hot"
  profile "$n-commit-side" commit -m side
  profile "$n-switch-back" bookmark switch main
  echo '/* main */' >>"$hot"
  "$bin" commit -m main >/dev/null
  profile "$n-merge" merge hot-side
  profile "$n-op-log" op log
done
