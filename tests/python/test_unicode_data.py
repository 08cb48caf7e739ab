"""The committed General_Category ranges (src/pretokenize/unicode_data.inc) against their generator
and against the unicodedata2 package. Needs no built extension module."""

import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
GENERATOR = REPO / "tools" / "gen_unicode_data.py"
COMMITTED = REPO / "src" / "pretokenize" / "unicode_data.inc"


def _load_generator():
    spec = importlib.util.spec_from_file_location("gen_unicode_data", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


gen = _load_generator()


def _unicodedata2():
    try:
        import unicodedata2
    except ImportError:
        pytest.skip("unicodedata2 is not installed")
    return unicodedata2


def _data_dir() -> Path:
    return Path(os.environ.get("VORNALITH_TEST_DATA") or REPO.parent / "shared" / "data")


def _run_generator(tmp_path, *args):
    out = tmp_path / "unicode_data.inc"
    proc = subprocess.run(
        [sys.executable, str(GENERATOR), "-o", str(out), *args], capture_output=True, text=True
    )
    return proc, out


def _committed_ranges():
    entry = re.compile(r"\{0x([0-9A-F]+), 0x([0-9A-F]+), ([A-Z][a-z])\},")
    text = COMMITTED.read_text(encoding="utf-8")
    return [(int(a, 16), int(b, 16), cat) for a, b, cat in entry.findall(text)]


def test_committed_file_is_generator_output(tmp_path):
    _unicodedata2()
    proc, out = _run_generator(tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() == COMMITTED.read_bytes(), (
        "src/pretokenize/unicode_data.inc differs from the output of tools/gen_unicode_data.py"
    )


def test_committed_ranges_match_unicodedata2_everywhere():
    unicodedata2 = _unicodedata2()
    assert unicodedata2.unidata_version == "17.0.0"
    ranges = _committed_ranges()
    assert len(ranges) == int(re.search(r"(\d+) ranges\.", COMMITTED.read_text()).group(1))
    listed = [None] * gen.CODE_POINT_COUNT
    previous = None
    for first, last, category in ranges:
        assert first <= last <= 0x10FFFF
        if previous is not None:
            assert first > previous[1], f"ranges out of order at {first:04X}"
            assert not (first == previous[1] + 1 and category == previous[2]), (
                f"unmerged ranges at {first:04X}"
            )
        listed[first : last + 1] = [category] * (last + 1 - first)
        previous = (first, last, category)
    wrong = []
    for cp in range(gen.CODE_POINT_COUNT):
        actual = unicodedata2.category(chr(cp))
        want = actual if actual[0] in "LNMPS" else None
        if listed[cp] != want:
            wrong.append(f"U+{cp:04X}: listed {listed[cp]}, unicodedata2 {actual}")
    assert not wrong, wrong[:20]


def test_json_records_and_their_errors():
    categories = gen.categories_from_records(
        [
            {"range": ["0041", "0043"], "category": "Lu"},
            {"range": ["0030"], "category": "Nd"},
            {"codepoint": "10FFFF", "category": "Co"},
        ]
    )
    assert categories[0x41:0x44] == ["Lu"] * 3
    assert categories[0x30] == "Nd" and categories[0x10FFFF] == "Co"
    assert categories[0x44] == "Cn" and categories[0x2F] == "Cn"
    assert gen.compact_ranges(categories) == [(0x30, 0x30, "Nd"), (0x41, 0x43, "Lu")]

    bad = [
        [{"range": ["0041", "0043"], "category": "Lu"}, {"range": ["0043"], "category": "Ll"}],
        [{"range": ["0043", "0041"], "category": "Lu"}],
        [{"range": ["110000"], "category": "Lu"}],
        [{"range": ["0041"], "category": "Xx"}],
        [{"category": "Lu"}],
    ]
    for records in bad:
        with pytest.raises(gen.DataError):
            gen.categories_from_records(records)


def test_data_of_another_unicode_version_is_refused(tmp_path):
    path = tmp_path / "DerivedGeneralCategory.json"
    path.write_text(
        json.dumps({"DerivedGeneralCategory": [{"range": ["0041", "005A"], "category": "Lu"}]})
    )
    proc, out = _run_generator(tmp_path, "--json", str(path))
    assert proc.returncode != 0
    assert "not Unicode 17.0.0" in proc.stderr
    assert not out.exists()
