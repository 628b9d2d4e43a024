#!/bin/bash
# Runs every fuzz target of build-fuzz/fuzz/ for FUZZ_TIME seconds each, FUZZ_JOBS at a time,
# with a memory and a per-input time limit. Each target's corpus grows in
# build-fuzz/corpus/<target>/, seeded from fuzz/corpus/<target>/ when that exists and from the
# inputs tools/fuzz_seeds.py makes; what a target finds (crash-*, leak-*, oom-*, timeout-*) is
# kept in build-fuzz/artifacts/<target>/ and its output in build-fuzz/logs/<target>.log.
# Exits 1 when any target found something.
set -u
BUILD=${BUILD:-build-fuzz}
FUZZ_TIME=${FUZZ_TIME:-120}
FUZZ_JOBS=${FUZZ_JOBS:-2}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
VEK=${VEK:-build/vek}

mkdir -p "$BUILD/corpus" "$BUILD/artifacts" "$BUILD/logs"
if [ -x "$VEK" ] && [ ! -d "$BUILD/seeds" ]; then
  python3 tools/fuzz_seeds.py --vek "$VEK" --out "$BUILD/seeds" || echo "no seeds made; the targets start empty"
fi

one() {
  name=$(basename "$1")
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus" "$BUILD/artifacts/$name"
  for seeds in "fuzz/corpus/$name" "$BUILD/seeds/$name"; do
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
  done
  "$1" "$corpus" -max_total_time="$FUZZ_TIME" -rss_limit_mb="$FUZZ_RSS_MB" -timeout="$FUZZ_TIMEOUT" \
    -artifact_prefix="$BUILD/artifacts/$name/" -print_final_stats=1 >"$BUILD/logs/$name.log" 2>&1
  echo "$name: exit $? ($(ls "$BUILD/artifacts/$name" | wc -l) found, corpus $(ls "$corpus" | wc -l))"
}

ls "$BUILD"/fuzz/fuzz_* >/dev/null 2>&1 || { echo "no fuzz targets in $BUILD/fuzz (run make fuzz)"; exit 1; }
running=0
for target in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_JOBS" ]; then wait -n 2>/dev/null || wait; running=$((running - 1)); fi
done
wait
found=$(find "$BUILD/artifacts" -type f | wc -l)
echo "$found finding(s) in $BUILD/artifacts"
[ "$found" -eq 0 ]
