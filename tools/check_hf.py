#!/usr/bin/env python3
"""Checks vornalith's tokenizer.json loading against the `tokenizers` package on every file of the
test data and every corpus, line by line and whole files.

For each tokenizer.json it prints whether the loader accepts it (or its refusal), then, for an
accepted file, the number of mismatching documents:
  - "own split": the file as it is, for the pretokenizer kinds chosen (--kinds, default: all);
  - "byte-level split": the file with its pre-tokenizer replaced by a lone ByteLevel, which both
    sides split with the kind-0 pattern, so the rest of the loading (vocabulary, merges, added
    tokens, ignore_merges, NFC) is checked whatever the file's own kind.
Exits 1 when any document mismatches. Needs the installed module and the test data
(VORNALITH_TEST_DATA, default ../shared/data beside the repository root).

    python tools/check_hf.py [--data DIR] [--show N] [--kinds 0,4] [FILE ...]
"""

import argparse
import json
import sys
from pathlib import Path

import tokenizers

import vornalith_core as core

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tools"))
from corpus import data_dir, lines_and_whole, read_bytes  # noqa: E402
from test_hf import HF_FILES  # noqa: E402  (the table of files and their kinds)


def corpora(data: Path):
    """(name, text) of every plain-text corpus (JSON files and JSON Lines are left out)."""
    for path in sorted((data / "text").iterdir()):
        name = path.name[:-3] if path.suffix == ".xz" else path.name
        if name.endswith((".json", ".jsonl")):
            continue
        yield path.name, read_bytes(path).decode("utf-8")


def byte_level_split(contents: str) -> str:
    doc = json.loads(contents)
    doc["pre_tokenizer"] = {
        "type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True
    }
    return json.dumps(doc, ensure_ascii=False)


def compare(ours, theirs, texts, show):
    """Counts the documents (every line, then the whole text) whose ids differ."""
    total = bad = 0
    for corpus, text in texts:
        for doc in lines_and_whole(text):
            total += 1
            expected = theirs.encode(doc, add_special_tokens=False).ids
            got = ours.encode(doc).tolist()
            if got != expected:
                bad += 1
                if bad <= show:
                    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                              min(len(got), len(expected)))
                    print(f"    {corpus}: {doc[:100]!r}")
                    print(f"      ours {got[max(0, at - 3):at + 5]} reference "
                          f"{expected[max(0, at - 3):at + 5]} at {at}")
    return total, bad


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="file names under hf/ (default: all)")
    parser.add_argument("--data", default=str(data_dir()), help="the test data directory")
    parser.add_argument("--show", type=int, default=3, help="mismatches to print per check")
    parser.add_argument("--kinds", help="comma-separated kinds to check with their own split "
                        "(default: all)")
    args = parser.parse_args()

    data = Path(args.data)
    kinds = {int(k) for k in args.kinds.split(",")} if args.kinds else set(range(8))
    texts = list(corpora(data))
    names = args.files or sorted(HF_FILES)
    failed = False
    for name in names:
        contents = read_bytes(data / "hf" / name).decode("utf-8")
        try:
            ours = core.load_hf_json(contents)
        except RuntimeError as e:
            print(f"{name}: refused: {e.args[0].splitlines()[0]}")
            continue
        if isinstance(ours, core.SentencePieceTokenizer):
            # SentencePiece files have no pretokenizer kind: they are checked as they are.
            print(f"{name}: accepted, SentencePiece", flush=True)
            checks = [("own split", contents)]
        else:
            kind = HF_FILES.get(name)
            print(f"{name}: accepted, kind {kind}", flush=True)
            checks = [("byte-level split", byte_level_split(contents))]
            if kind in kinds:
                checks.insert(0, ("own split", contents))
        for label, text in checks:
            ours = core.load_hf_json(text)
            theirs = tokenizers.Tokenizer.from_str(text)
            total, bad = compare(ours, theirs, texts, args.show)
            failed = failed or bad > 0
            print(f"  {label}: {bad} of {total} documents differ", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
