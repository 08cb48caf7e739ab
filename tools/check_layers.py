#!/usr/bin/env python3
"""Checks that the includes of src/ point one way.

The folders are layers, lowest first:
    util <- pretokenize <- bpe <- load_tokenizer, input <- batch <- bpe_train <- bindings <- lib
A file may include headers of its own folder and of lower layers only (two folders of one layer do
not include each other). Within the tree, modules (a header and its source, x.h and x.cpp) must not
include each other in a cycle. Prints every offending include and every cycle; exits 1 if any.

    python tools/check_layers.py [SRC_DIR]
"""

import re
import sys
from pathlib import Path

LAYERS = [["util"], ["pretokenize"], ["bpe"], ["load_tokenizer", "input"], ["batch"],
          ["bpe_train"], ["bindings"], ["lib"]]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative: Path) -> str:
    """The layer folder of a path below src/ (lib.cpp sits at the top)."""
    return relative.parts[0] if len(relative.parts) > 1 else relative.stem


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "src")
    problems = []
    modules = {}  # module (path without suffix) -> modules it includes
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc"):
            continue
        rel = path.relative_to(src)
        here = folder_of(rel)
        if here not in RANK:
            problems.append(f"{rel}: folder {here} has no layer")
            continue
        module = rel.with_suffix("")
        deps = modules.setdefault(module, set())
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target_path = Path(target)
            if not (src / target_path).exists():
                continue  # a library header
            there = folder_of(target_path)
            if there != here and RANK.get(there, -1) >= RANK[here]:
                problems.append(f"{rel}: includes {target} ({there} is not below {here})")
            if target_path.with_suffix("") != module:
                deps.add(target_path.with_suffix(""))

    # Cycles among modules, by depth-first search.
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for d in sorted(modules.get(m, ())):
            if state.get(d) == "open":
                cycle = stack[stack.index(d):] + [d]
                problems.append("include cycle: " + " -> ".join(str(c) for c in cycle))
            elif d not in state:
                visit(d)
        stack.pop()
        state[m] = "done"

    for m in sorted(modules):
        if m not in state:
            visit(m)

    for p in problems:
        print(p)
    if not problems:
        print(f"layers: {len(modules)} modules, every include points down")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
