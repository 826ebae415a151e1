#!/usr/bin/env python3
"""Folder-level #include loops in core/ and clients/desktop-app/: a folder's tests/, fuzz/ and
rig_tests/ count as the folder itself. Prints each loop with one include per edge, so the include
to move is plain to see; exit status 1 when there is one. Usage: check-include-loops.py [repo root]."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "."
include = re.compile(r'^\s*#\s*include\s+"((?:core|clients)/[^"]+)"', re.M)


def area(path):
    return re.sub(r"(/(tests|fuzz|rig_tests))+$", "", os.path.dirname(path))


edges, why = {}, {}
for top in ("core", "clients/desktop-app"):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".inc", ".h")):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            with open(os.path.join(root, path), errors="replace") as f:
                targets = include.findall(f.read())
            for target in targets:
                a, b = area(path), area(target)
                if a != b:
                    edges.setdefault(a, set()).add(b)
                    why.setdefault((a, b), f"{path} -> {target}")

# Tarjan's strongly connected components: every component of more than one folder is a loop.
index, low, stack, loops = {}, {}, [], []


def visit(v):
    index[v] = low[v] = len(index)
    stack.append(v)
    for w in edges.get(v, ()):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in stack:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        loop = stack[stack.index(v):]
        del stack[stack.index(v):]
        if len(loop) > 1:
            loops.append(sorted(loop))


sys.setrecursionlimit(10000)
for v in list(edges):
    if v not in index:
        visit(v)
for loop in loops:
    print("include loop:", " <-> ".join(loop))
    for a in loop:
        for b in loop:
            if (a, b) in why:
                print("   ", why[(a, b)])
print(f"{len(loops)} include loop(s)")
sys.exit(1 if loops else 0)
