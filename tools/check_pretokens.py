#!/usr/bin/env python3
"""Compares vornalith's pretokens with the `regex` module running each kind's published pattern
(tools/pretoken_oracle.py) on every line and every whole file of the text corpora.

Our pretokens come from the pretoken_dump program (built with the C++ tests), which cuts each
document with the kind's chunk fill on every path the processor offers and reports where the paths
disagree. Prints, per kind, the documents checked, the oracle mismatches and the path
disagreements, with the first few mismatches; exits 1 when any count is not 0.

    python tools/check_pretokens.py --dump BUILD/pretoken_dump [--kinds 4,2,1] [--data DIR]
    python tools/check_pretokens.py --oracle-batch KIND FILE
        the oracle's pretoken ends of many texts at once (FILE: each text preceded by its byte
        length and a line feed); one line of ends per text, for the C++ tests
"""

import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

import pretoken_oracle  # noqa: E402
from corpus import data_dir, lines_and_whole, read_bytes  # noqa: E402

# The kinds pretoken_dump knows.
KINDS = [0, 1, 2, 3, 4, 5, 6, 7]


def read_batch(path):
    data = Path(path).read_bytes()
    texts, at = [], 0
    while at < len(data):
        nl = data.index(b"\n", at)
        n = int(data[at:nl])
        texts.append(data[nl + 1 : nl + 1 + n])
        at = nl + 1 + n
    return texts


def write_batch(path, texts):
    with open(path, "wb") as f:
        for t in texts:
            f.write(b"%d\n" % len(t))
            f.write(t)


def oracle_batch(kind, path):
    out = sys.stdout
    for t in read_batch(path):
        ends = pretoken_oracle.pretoken_ends(kind, t.decode("utf-8"))
        out.write(" ".join(map(str, ends)) + "\n")


def our_ends(dump, kind, docs):
    """Our pretoken ends of each document, and the number of documents whose paths disagreed."""
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        write_batch(src, docs)
        subprocess.run([dump, str(kind), src, dst], check=True, stdout=subprocess.DEVNULL)
        lines = Path(dst).read_bytes().splitlines()
    disagreements = int(lines[-1].split()[-1])
    return [list(map(int, line.split())) for line in lines[:-1]], disagreements


def check_file(job):
    dump, kind, path = job
    docs = lines_and_whole(read_bytes(Path(path)))
    ours, disagreements = our_ends(dump, kind, docs)
    mismatches = []
    for doc, got in zip(docs, ours):
        want = pretoken_oracle.pretoken_ends(kind, doc.decode("utf-8"))
        if got != want:
            mismatches.append(doc)
    return kind, Path(path).name, len(docs), mismatches, disagreements


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--oracle-batch":
        oracle_batch(int(sys.argv[2]), sys.argv[3])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dump", required=True, help="the pretoken_dump executable")
    parser.add_argument("--kinds", default=",".join(map(str, KINDS)), help="kinds to check")
    parser.add_argument("--data", default=str(data_dir()), help="the test data directory")
    parser.add_argument("--show", type=int, default=3, help="mismatches to print per kind")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    kinds = [int(k) for k in args.kinds.split(",")]
    files = sorted(p for p in (Path(args.data) / "text").iterdir() if p.is_file())
    jobs = [(args.dump, kind, str(path)) for kind in kinds for path in files]
    totals = {k: [0, [], 0] for k in kinds}  # documents, mismatches, path disagreements
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for kind, name, count, mismatches, disagreements in pool.map(check_file, jobs):
            t = totals[kind]
            t[0] += count
            t[1] += [(name, d) for d in mismatches]
            t[2] += disagreements
            print(f"kind {kind} {name}: {len(mismatches)} mismatches", file=sys.stderr)

    failed = False
    for kind in kinds:
        docs, mismatches, disagreements = totals[kind]
        print(f"kind {kind}: {docs} documents, {len(mismatches)} oracle mismatches, "
              f"{disagreements} path disagreements")
        for name, doc in mismatches[: args.show]:
            print(f"  {name}: {doc[:300]!r}")
        failed |= bool(mismatches) or bool(disagreements)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
