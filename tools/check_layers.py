#!/usr/bin/env python3
"""Holds the code's includes against docs/layers.json.

Fails (exit 1) when
- a source file under core/, cli/ or server/ lies on no part of the layers file;
- a file includes a file of another part along no allowed arrow (the arrows, followed
  transitively: a part may use anything below the parts it points at);
- a "never" pair is reached, directly or through other directories' includes;
- two directories of core/ include each other in a loop (each core/ops/<module> counts as
  a directory of its own).
Run from anywhere: python3 tools/check_layers.py [repository root]
"""
import collections
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:core|cli|server)/[^"]+)"')
SOURCE_DIRS = ("core", "cli", "server")


def module_of(path):
    parts = path.split("/")
    if parts[0] == "core" and len(parts) > 2 and parts[1] == "ops" and len(parts) > 3:
        return "/".join(parts[:3])
    if parts[0] == "core" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def part_of(path, parts):
    best, best_len = None, -1
    for name, part in parts.items():
        for prefix in part["is"]:
            if (path == prefix or path.startswith(prefix)) and len(prefix) > best_len:
                best, best_len = name, len(prefix)
    return best


def closure(arrows):
    reach = collections.defaultdict(set)
    for a, b in arrows:
        reach[a].add(b)
    changed = True
    while changed:
        changed = False
        for a in list(reach):
            for b in list(reach[a]):
                extra = reach.get(b, set()) - reach[a]
                if extra:
                    reach[a] |= extra
                    changed = True
    return reach


def cycles(graph):
    """Strongly connected components of more than one node (Tarjan, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                scc = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    scc.append(w)
                    if w == v:
                        break
                if len(scc) > 1:
                    out.append(sorted(scc))
    return out


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(root, "docs", "layers.json"), encoding="utf-8") as f:
        layers = json.load(f)
    parts = layers["parts"]
    allowed = closure([a[:2] for a in layers["arrows"] if a[0] in parts and a[1] in parts])
    problems = []
    files = []
    for top in SOURCE_DIRS:
        for d, _, names in os.walk(os.path.join(root, top)):
            for n in names:
                if n.endswith((".cpp", ".hpp", ".h", ".cc")):
                    files.append(os.path.relpath(os.path.join(d, n), root))
    part_edges = collections.defaultdict(list)
    dir_edges = collections.defaultdict(lambda: collections.defaultdict(list))
    for path in sorted(files):
        src_part = part_of(path, parts)
        if src_part is None:
            problems.append(f"{path}: on no part of docs/layers.json")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                dst_part = part_of(target, parts)
                if dst_part is None:
                    problems.append(f"{path}: includes {target}, on no part of docs/layers.json")
                    continue
                if dst_part != src_part:
                    part_edges[(src_part, dst_part)].append(f"{path} -> {target}")
                    if dst_part not in allowed[src_part]:
                        problems.append(f"{path}: {src_part} may not include {dst_part} ({target})")
                if path.startswith("core/") and target.startswith("core/"):
                    a, b = module_of(path), module_of(target)
                    if a != b:
                        dir_edges[a][b].append(f"{path} -> {target}")
    # A never holds through any chain of parts the code really has.
    reach = closure(list(part_edges))
    for never in layers.get("never", []):
        a, b = never[0], never[1]
        if b in reach.get(a, ()):
            direct = part_edges.get((a, b), [])
            how = direct[0] if direct else "through other parts"
            problems.append(f"never {a} -> {b} is broken ({how}): {never[2] if len(never) > 2 else ''}")
    for scc in cycles({k: set(v) for k, v in dir_edges.items()}):
        ties = [f"{a} -> {b} ({dir_edges[a][b][0]})" for a in scc for b in scc if b in dir_edges[a]]
        problems.append("directories include each other in a loop: " + "; ".join(ties))
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} problem(s)")
        return 1
    print(f"layers: {len(files)} files, {len(part_edges)} part arrows, no cycle, every never kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
