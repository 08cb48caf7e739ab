#!/usr/bin/env python3
"""Writes src/pretokenize/unicode_data.inc: the General_Category ranges of Unicode 17.0 that the
pretokenizer class tables are built from.

Only letters, numbers, marks, punctuation and symbols are written (every other category ends up
as "other" in every table). Each entry keeps its two-letter category, so the table builders can
apply their category sets in their own order. Adjacent code points of one category are merged
into one range, and the output depends on nothing but the data, so regenerating is a no-op.

Sources:
  default        the unicodedata2 package (must report Unidata version 17.0.0)
  --json PATH    a DerivedGeneralCategory file in JSON form:
                 {"DerivedGeneralCategory": [{"range": ["0378", "0379"], "category": "Cn"}, ...]}
                 (a record may also name a single code point as "range": ["038B"] or
                 "codepoint": "038B"); code points it does not list are Cn.

Both sources must give the same file. Data of another Unicode version is refused.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Iterable, List, Sequence, Tuple

CODE_POINT_COUNT = 0x110000
UNICODE_VERSION = "17.0.0"
# Code points with a category other than Cn in Unicode 17.0: 159,801 characters, 137,468 private
# use, 2,048 surrogates and 65 controls. Any other version assigns a different number, which is
# how data of the wrong version is caught.
ASSIGNED_IN_UNICODE_17 = 299_382
# The major classes the tables distinguish; every other category is "other" everywhere.
KEPT_MAJOR_CLASSES = "LNMPS"
ALL_CATEGORIES = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
}  # fmt: skip
LINE_LIMIT = 100  # the C++ column limit

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(REPO_ROOT, "src", "pretokenize", "unicode_data.inc")


class DataError(Exception):
    """The category data is malformed or of the wrong Unicode version."""


def categories_from_unicodedata2() -> List[str]:
    import unicodedata2

    if unicodedata2.unidata_version != UNICODE_VERSION:
        raise DataError(
            f"unicodedata2 has Unicode {unicodedata2.unidata_version}, need {UNICODE_VERSION}"
        )
    return [unicodedata2.category(chr(cp)) for cp in range(CODE_POINT_COUNT)]


def _record_bounds(record: dict) -> Tuple[int, int]:
    if "range" in record:
        bounds = record["range"]
        if not isinstance(bounds, list) or not 1 <= len(bounds) <= 2:
            raise DataError(f"bad range in record {record!r}")
        first, last = int(bounds[0], 16), int(bounds[-1], 16)
    elif "codepoint" in record:
        first = last = int(record["codepoint"], 16)
    else:
        raise DataError(f"record names no code point: {record!r}")
    if not 0 <= first <= last < CODE_POINT_COUNT:
        raise DataError(f"range out of order or beyond U+10FFFF: {record!r}")
    return first, last


def categories_from_records(records: Iterable[dict]) -> List[str]:
    categories = ["Cn"] * CODE_POINT_COUNT
    covered = bytearray(CODE_POINT_COUNT)
    for record in records:
        category = record.get("category")
        if category not in ALL_CATEGORIES:
            raise DataError(f"unknown category in record {record!r}")
        first, last = _record_bounds(record)
        if any(covered[first : last + 1]):
            raise DataError(f"record overlaps an earlier one: {record!r}")
        covered[first : last + 1] = b"\x01" * (last + 1 - first)
        categories[first : last + 1] = [category] * (last + 1 - first)
    return categories


def categories_from_json(path: str) -> List[str]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    if isinstance(document, dict) and len(document) == 1:
        (records,) = document.values()
    else:
        raise DataError(f"{path}: expected an object with one key holding the records")
    if not isinstance(records, list):
        raise DataError(f"{path}: the records are not a list")
    return categories_from_records(records)


def check_unicode_17(categories: Sequence[str]) -> None:
    assigned = sum(1 for c in categories if c != "Cn")
    if assigned != ASSIGNED_IN_UNICODE_17:
        raise DataError(
            f"data is not Unicode {UNICODE_VERSION}: {assigned} assigned code points, "
            f"expected {ASSIGNED_IN_UNICODE_17}"
        )


def compact_ranges(categories: Sequence[str]) -> List[Tuple[int, int, str]]:
    """Maximal runs of one kept category, sorted by first code point."""
    ranges: List[Tuple[int, int, str]] = []
    run_start = 0
    for cp in range(1, CODE_POINT_COUNT + 1):
        if cp < CODE_POINT_COUNT and categories[cp] == categories[run_start]:
            continue
        if categories[run_start][0] in KEPT_MAJOR_CLASSES:
            ranges.append((run_start, cp - 1, categories[run_start]))
        run_start = cp
    return ranges


def render(ranges: Sequence[Tuple[int, int, str]]) -> str:
    lines = [
        f"// Generated by tools/gen_unicode_data.py from the Unicode {UNICODE_VERSION} "
        "General_Category data.",
        "// Do not edit by hand: change the generator and run it again.",
        "//",
        "// {first, last, category} for every maximal run of code points of one letter, number,",
        "// mark, punctuation or symbol category, in code point order; every code point not",
        f"// listed has another category. {len(ranges)} ranges.",
        "// clang-format off",  # off to the end: the entries are laid out by the generator
    ]
    line = ""
    for first, last, category in ranges:
        entry = f"{{0x{first:04X}, 0x{last:04X}, {category}}},"
        if line and len(line) + 1 + len(entry) > LINE_LIMIT:
            lines.append(line)
            line = ""
        line = f"{line} {entry}" if line else entry
    if line:
        lines.append(line)
    return "\n".join(lines) + "\n"


def generate(json_path: str | None) -> str:
    if json_path is None:
        categories = categories_from_unicodedata2()
    else:
        categories = categories_from_json(json_path)
    check_unicode_17(categories)
    return render(compact_ranges(categories))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--json",
        metavar="PATH",
        help="read DerivedGeneralCategory JSON instead of the unicodedata2 package",
    )
    parser.add_argument(
        "-o", "--output", default=DEFAULT_OUTPUT, help="file to write (default: %(default)s)"
    )
    args = parser.parse_args(argv)
    try:
        text = generate(args.json)
    except DataError as e:
        print(f"gen_unicode_data: {e}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
