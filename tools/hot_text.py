#!/usr/bin/env python3
"""Writes tools/hot_text.ld: the code everyday commands run, placed together at the start
of the program's text.

Every small command faults its code in 64 KiB at a time; spread over 13 MB of text, a `log -n 10`
touched about a hundred such stretches. The linker script lists the input sections that ran
(our code is built with a section for each function; the system's archives give an object's
`.text` or a function's own section) so that they lie side by side; sections it names that no
longer exist match nothing, so a stale list costs only its benefit.

Usage:
  1. Link `vek` with a map: add `-Wl,-Map=/tmp/vek.map` to its link command (`ninja -t commands
     vek | tail -1` prints it) and write the program to a scratch path.
  2. Record the everyday commands under callgrind on repositories with some history (the vek
     sides of `bench/replay --keep` of lz4 and of a generated history):
       tools/hot_profiles.sh /tmp/vek /tmp/profiles REPO...
  3. tools/hot_text.py /tmp/vek /tmp/vek.map /tmp/profiles/cg.* > tools/hot_text.ld
"""
import bisect
import collections
import re
import subprocess
import sys

# Only code sections move: the pieces of .init and .fini run in the order they are laid out in.
TEXT_OUTPUTS = {".text", ".text.hot"}


def functions_by_name(binary):
    """Each function's (address, size) in the program, listed under its demangled name."""
    out = subprocess.run(["nm", "-C", "-S", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    found = collections.defaultdict(list)
    for line in out.splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[2] in ("T", "t", "W", "w", "i"):
            found[parts[3]].append((int(parts[0], 16), int(parts[1], 16)))
    return found


def function_name(text, names):
    """The function a profile's "fn=" or "cfn=" line names, recursion marks left off. With
    compressed names a function is named "(id) name" once, by "fn=" or "cfn=", then "(id)" alone."""
    text = text.strip()
    m = re.match(r"^\((\d+)\)\s*(.*)$", text)
    if m:
        text = names.setdefault(m.group(1), m.group(2)) if m.group(2) else names.get(m.group(1), "")
    return re.sub(r"'\d+$", "", text)


def executed_offsets(binary, profiles):
    """Offsets in the program of the instructions each profile ran, one set a profile.

    Valgrind loads the program at one address but reports some functions' instructions at their
    addresses in the file (`main`, `.text.startup`, and with a section per function about a third
    of the rest), so no one shift holds for a whole profile. The shifts in use are found by a
    vote of the functions the program defines once (lowest address run less the function's own
    address); then each instruction takes the shift under which it lies inside a function of the
    name the profile gives it.
    """
    functions = functions_by_name(binary)
    runs = []
    for path in profiles:
        blocks = collections.defaultdict(set)
        function = None
        names = {}
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith(("fn=", "cfn=")):
                    name = function_name(line.split("=", 1)[1], names)
                    if line.startswith("fn="):
                        function = name
                elif line.startswith("0x"):
                    blocks[function].add(int(line.split(" ", 1)[0], 16))
        votes = collections.Counter(
            min(addresses) - functions[name][0][0]
            for name, addresses in blocks.items()
            if len(functions.get(name, ())) == 1)
        if not votes:
            sys.exit(f"{path}: no function of {binary} ran (record with --dump-instr=yes --compress-pos=no)")
        shifts = [shift for shift, n in votes.most_common() if n * 20 >= sum(votes.values())]

        def inside(name, offset):
            return any(at <= offset < at + size for at, size in functions.get(name, ()))

        offsets = set()
        for name, addresses in blocks.items():
            # Each address by itself: one name can stand for several local copies of a function,
            # reported at different shifts. An address inside none of them (code a function's
            # debugging data claims from elsewhere) takes the shift most of its name's took;
            # code without a name (start-up stubs) is reported where it ran: the largest shift.
            found = {a: next((s for s in shifts if inside(name, a - s)), None) for a in addresses}
            taken = collections.Counter(s for s in found.values() if s is not None)
            usual = taken.most_common(1)[0][0] if taken else max(shifts)
            offsets.update(a - (usual if s is None else s) for a, s in found.items())
        runs.append(offsets)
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


def chained(groups, sections):
    """The groups of sections run by the same commands, in an order that keeps each command's code
    in few stretches: the code every command runs first, then each time the group whose commands
    are most like the last one's. Against ordering by how many commands ran a section, a clean
    status touched 14 stretches of 64 KiB instead of 22, and the 26 profiled commands 635 instead
    of 873 (laid out from the map, not measured)."""
    size = {users: sum(sections[i][1] for i in members) for users, members in groups.items()}
    left = set(groups)
    last = max(left, key=lambda users: (len(users), size[users], sorted(users)))
    order = [last]
    left.remove(last)
    while left:
        last = max(left, key=lambda users: (len(users & last) / len(users | last), len(users), size[users], sorted(users)))
        order.append(last)
        left.remove(last)
    return order


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, map_path, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
    runs = executed_offsets(binary, profiles)
    sections = input_sections(map_path)
    starts = [s[0] for s in sections]
    # Which of the profiled commands ran each section.
    used_by = collections.defaultdict(set)
    for run, offsets in enumerate(runs):
        for offset in offsets:
            i = bisect.bisect_right(starts, offset) - 1
            if i >= 0 and sections[i][0] <= offset < sections[i][0] + sections[i][1]:
                used_by[i].add(run)
    # The linker gathers start-up and cold code on its own.
    groups = collections.defaultdict(list)
    for i, users in used_by.items():
        if not sections[i][2].startswith((".text.unlikely", ".text.startup")):
            groups[frozenset(users)].append(i)
    chosen = [pattern(sections[i][2], sections[i][3]) for users in chained(groups, sections) for i in sorted(groups[users])]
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
