#!/usr/bin/env python3
"""Checks that the product folders include only the layers below them.

Reads the #include "dir/..." lines of every .h and .cc file in the product
folders and fails (exit status 1, one line per fault) on an include that
points upward or sideways, on any cycle between folders, and on any include
cycle among the files of one folder (a .cc and its .h count as one unit, so
a unit whose header is included by a unit that its own .cc includes is a
cycle). The order of the folders is the one CMakeLists.txt states:

    platform <- lua_table, ptp <- camera <- tether_service <- plugin_link <- app

Usage: scripts/check_layers.py [SOURCE_ROOT]
"""
import os
import re
import sys

# Each folder and the folders it may include (its own excepted).
ALLOWED = {
    "platform": set(),
    "lua_table": {"platform"},
    "ptp": {"platform"},
    "camera": {"ptp", "platform"},
    "tether_service": {"camera", "ptp", "lua_table", "platform"},
    "plugin_link": {"tether_service", "camera", "ptp", "lua_table", "platform"},
    "app": {"plugin_link", "tether_service", "camera", "ptp", "lua_table", "platform"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')
INCLUDE_PATH = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    """The unit of a file: its path without the .h or .cc extension."""
    return os.path.splitext(path)[0]


def include_lines(root, folder):
    """Yields (path relative to the source root, line number, line) for every
    line of the .h and .cc files under `folder`."""
    for dirpath, _, files in os.walk(os.path.join(root, folder)):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    yield rel, lineno, line


def unit_edges(root, folder):
    """Maps (from_unit, to_unit) within `folder` to the first place that
    includes it; units are paths relative to the source root."""
    edges = {}
    for rel, lineno, line in include_lines(root, folder):
        m = INCLUDE_PATH.match(line)
        if not m or not m.group(1).startswith(folder + "/"):
            continue
        a, b = unit_of(rel), unit_of(m.group(1))
        if a != b:
            edges.setdefault((a, b), f"{rel}:{lineno}: {line.strip()}")
    return edges


def folder_edges(root):
    """Maps (from_folder, to_folder) to the first place that includes it."""
    edges = {}
    for folder in ALLOWED:
        for rel, lineno, line in include_lines(root, folder):
            m = INCLUDE.match(line)
            if m and m.group(1) != folder:
                edges.setdefault((folder, m.group(1)), f"{rel}:{lineno}: {line.strip()}")
    return edges


def find_cycle(edges):
    """A list of folders forming a cycle, or None."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges = folder_edges(root)
    faults = []
    for (a, b), where in sorted(edges.items()):
        if b in ALLOWED and b not in ALLOWED[a]:
            faults.append(f"{where}\n  {a}/ may not include {b}/ (allowed: {', '.join(sorted(ALLOWED[a])) or 'none'})")
        elif b not in ALLOWED:
            faults.append(f"{where}\n  {a}/ includes {b}/, which is not a product folder")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folder cycle: " + " -> ".join(cycle))
    units = 0
    for folder in sorted(ALLOWED):
        inner = unit_edges(root, folder)
        units += len(inner)
        cycle = find_cycle(inner)
        if cycle:
            steps = [inner[(a, b)] for a, b in zip(cycle, cycle[1:])]
            faults.append(f"include cycle in {folder}/: " + " -> ".join(cycle) + "".join("\n  " + w for w in steps))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"layers: {len(edges)} folder dependencies, all pointing down, no cycle; "
          f"{units} file dependencies inside the folders, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
