#!/usr/bin/env python3
"""Checks vornalith's r50k encoding against tiktoken on every line and every whole file of the
text corpora, and its r50k pretokens against the `regex` module running the r50k pattern.

Prints the number of mismatching documents of each kind and the first few of them; exits 1 when
there is any. Needs the installed module and the test data (VORNALITH_TEST_DATA, default
../shared/data beside the repository root).

    python tools/check_r50k.py [--data DIR] [--show N] [--no-pretokens]
"""

import argparse
import sys
from pathlib import Path

import tiktoken
import tiktoken.load

import vornalith_core as core

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
import pretoken_oracle  # noqa: E402
from corpus import data_dir, lines_and_whole, read_text  # noqa: E402

# tiktoken's published split pattern for r50k_base.
TIKTOKEN_PATTERN = (
    r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=str(data_dir()), help="the test data directory")
    parser.add_argument("--show", type=int, default=5, help="mismatches to print of each kind")
    parser.add_argument("--no-pretokens", action="store_true", help="check ids only")
    args = parser.parse_args()

    data = Path(args.data)
    rank_file = data / "tiktoken" / "r50k_base.tiktoken"
    ours = core.BPETokenizer.from_tiktoken(rank_file)
    theirs = tiktoken.Encoding(
        name="r50k_test",
        pat_str=TIKTOKEN_PATTERN,
        mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(rank_file)),
        special_tokens={"<|endoftext|>": 50256},
    )

    checked = 0
    id_mismatches, decode_mismatches, pretoken_mismatches = [], [], []
    for path in sorted(p for p in (data / "text").iterdir() if p.is_file()):
        text = read_text(path)
        for doc in lines_and_whole(text):
            checked += 1
            ids = ours.encode(doc)
            if ids.tolist() != theirs.encode(doc, allowed_special="all"):
                id_mismatches.append((path.name, doc))
            if ours.decode(ids) != doc.encode():
                decode_mismatches.append((path.name, doc))
            if not args.no_pretokens:
                got = list(core.pretokenizer(doc.encode()))
                if got != [p.encode() for p in pretoken_oracle.pretokens(0, doc)]:
                    pretoken_mismatches.append((path.name, doc))
        print(f"{path.name}: done", file=sys.stderr)

    print(f"documents checked: {checked}")
    failed = False
    for kind, found in [
        ("id mismatches (vs tiktoken)", id_mismatches),
        ("decode mismatches", decode_mismatches),
        ("pretoken mismatches (vs regex)", pretoken_mismatches),
    ]:
        print(f"{kind}: {len(found)}")
        for name, doc in found[: args.show]:
            print(f"  {name}: {doc[:300]!r}")
        failed |= bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
