#!/usr/bin/env python3
"""Writes cli/startup/hot_text.ld: the code everyday commands run, placed together at the start
of the program's text.

Every small command faults its code in 64 KiB at a time; spread over 13 MB of text, a `log -n 10`
touched about a hundred such stretches. The linker script lists the input sections that ran (an
object's `.text`, or a function's own section) so that they lie side by side; sections it names
that no longer exist match nothing, so a stale list costs only its benefit.

Usage:
  1. Link `vek` with a map: add `-Wl,-Map=/tmp/vek.map` to its link command (`ninja -t commands
     vek | tail -1` prints it) and write the program to a scratch path.
  2. Run the commands to favour under callgrind, from a repository of your own:
       valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
         --callgrind-out-file=/tmp/cg.N /tmp/vek log -n 10
  3. tools/hot_text.py /tmp/vek /tmp/vek.map /tmp/cg.* > cli/startup/hot_text.ld
"""
import bisect
import collections
import re
import subprocess
import sys

# Only code sections move: the pieces of .init and .fini run in the order they are laid out in.
TEXT_OUTPUTS = {".text", ".text.hot"}


def unique_functions(binary):
    """Address of each function whose name the program defines once, by its demangled name."""
    out = subprocess.run(["nm", "-C", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    seen = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("T", "t"):
            seen.setdefault(parts[2], []).append(int(parts[0], 16))
    return {name: at[0] for name, at in seen.items() if len(at) == 1}


def executed_offsets(binary, profiles):
    """Offsets in the program of the instructions each profile ran, one set a profile.

    Where the program was loaded is found by a vote: each function it defines once and that the
    profile ran says its lowest address run (its entry) less its address in the program. One
    function alone misled: under valgrind, `main` and the rest of `.text.startup` showed at their
    link addresses while the other code showed 0x108000 higher.
    """
    functions = unique_functions(binary)
    runs = []
    for path in profiles:
        function = None
        lowest = {}
        seen = set()
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("fn="):
                    function = line[3:].strip()
                elif line.startswith("0x"):
                    address = int(line.split(" ", 1)[0], 16)
                    seen.add(address)
                    if function in functions and (function not in lowest or address < lowest[function]):
                        lowest[function] = address
        votes = collections.Counter(address - functions[name] for name, address in lowest.items())
        if not votes:
            sys.exit(f"{path}: no function of {binary} ran (record with --dump-instr=yes --compress-strings=no)")
        base = votes.most_common(1)[0][0]
        runs.append({a - base for a in seen})
    return runs


def input_sections(map_path):
    """(start, size, section, origin) of each input section of the program's text."""
    sections = []
    output = None
    pending = None
    with open(map_path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line and not line.startswith(" "):
                m = re.match(r"^(\.?\S+)", line)
                output = m.group(1) if m else None
                pending = None
                continue
            if output not in TEXT_OUTPUTS:
                continue
            m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m:
                sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
                pending = None
                continue
            m = re.match(r"^ (\.\S+)$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and pending:
                sections.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3)))
                pending = None
    return sorted(s for s in sections if s[1] > 0)


# An object built for one instruction set among several (the C library's string functions,
# BLAKE3's), chosen when the program starts: the profile's processor may not be the user's.
VARIANT = re.compile(r"(?<=[-_])(sse2|ssse3|sse4|sse41|sse4_1|avx|avx2|evex|evex512|avx512)(?=[-_.])")


def pattern(section, origin):
    m = re.match(r"^(.*?)\((.*)\)$", origin)
    if m:
        archive, member = m.group(1).rsplit("/", 1)[-1], m.group(2)
        if VARIANT.search(member):
            return f"*{archive}:{VARIANT.sub('*', member)}(.text .text.*)"
        return f"*{archive}:{member}({section})"
    return f"*{origin.rsplit('/', 1)[-1]}({section})"


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, map_path, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
    runs = executed_offsets(binary, profiles)
    sections = input_sections(map_path)
    starts = [s[0] for s in sections]
    # How many of the profiled commands ran each section: what they all run comes first, so
    # that each command's code lies in as few stretches as can be.
    used_by = {}
    for offsets in runs:
        hit = set()
        for offset in offsets:
            i = bisect.bisect_right(starts, offset) - 1
            if i >= 0 and sections[i][0] <= offset < sections[i][0] + sections[i][1]:
                hit.add(i)
        for i in hit:
            used_by[i] = used_by.get(i, 0) + 1
    chosen = []
    for i in sorted(used_by, key=lambda i: (-used_by[i], i)):
        start, size, name, origin = sections[i]
        # The linker gathers start-up and cold code on its own.
        if name.startswith((".text.unlikely", ".text.startup")):
            continue
        chosen.append(pattern(name, origin))
    lines = list(dict.fromkeys(chosen))
    print("/* Written by tools/hot_text.py: the code everyday commands run, placed first (see there). */")
    print("SECTIONS")
    print("{")
    print("  .text.hot :")
    print("  {")
    for line in lines:
        print(f"    {line}")
    print("  }")
    print("}")
    print("INSERT BEFORE .text;")


if __name__ == "__main__":
    main()
