"""pretokenizer(text) and PretokenizerIter: the r50k pretokens of a bytes object, one at a time,
against the `regex` module running the r50k pattern."""

import random

import pytest

import vornalith_core as core


def pretokens(data: bytes):
    return list(core.pretokenizer(data))


def reference(r50k_regex, text: str):
    return [m.encode() for m in r50k_regex.findall(text)]


def test_iterator_protocol():
    it = core.pretokenizer(b"Hello world's  end")
    assert type(it) is core.PretokenizerIter
    assert iter(it) is it
    assert next(it) == b"Hello"
    # Asking again for an iterator does not restart it.
    assert list(iter(it)) == [b" world", b"'s", b" ", b" end"]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_empty_text_yields_nothing():
    assert pretokens(b"") == []


def test_bytes_subclass_is_accepted():
    assert pretokens(type("B", (bytes,), {})(b"a b")) == [b"a", b" b"]


def test_iterator_keeps_its_text_alive():
    it = core.pretokenizer(b"".join([b"abc ", b"def"]))
    assert list(it) == [b"abc", b" def"]


# (text, pretokens)
EXAMPLES = [
    ("Hello world", ["Hello", " world"]),
    ("123abc", ["123", "abc"]),
    (" 123", [" 123"]),
    ("it's", ["it", "'s"]),
    ("IT'S", ["IT", "'", "S"]),
    ("we'll", ["we", "'ll"]),
    ("'lx", ["'", "lx"]),
    ("''s", ["''", "s"]),
    (" 's", [" '", "s"]),
    ("abc'", ["abc", "'"]),
    ("a  b", ["a", " ", " b"]),
    ("a\t\tb", ["a", "\t", "\t", "b"]),
    ("a \nb", ["a", " ", "\n", "b"]),
    ("\n\n\nabc", ["\n\n", "\n", "abc"]),
    ("x   ", ["x", "   "]),
    (" \t\n \u3000", [" \t\n \u3000"]),
    ("a\u00a0b", ["a", "\u00a0", "b"]),
    ("a \u00a0b", ["a", " ", "\u00a0", "b"]),
    ("e\u0301", ["e", "\u0301"]),
    ("!!!", ["!!!"]),
    (" !!!", [" !!!"]),
    ("a!!", ["a", "!!"]),
    (" 🤖🤖", [" 🤖🤖"]),
    ("\u0663\u0664", ["\u0663\u0664"]),
    ("\u00bd\u2167", ["\u00bd\u2167"]),
]


@pytest.mark.parametrize("text, expected", EXAMPLES)
def test_examples(r50k_regex, text, expected):
    assert pretokens(text.encode()) == [p.encode() for p in expected]
    assert reference(r50k_regex, text) == [p.encode() for p in expected]


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + (
    "\u2028\u2029\u202f\u205f\u3000"
)
# Characters next to White_Space that are not: zero-width space, word joiner, BOM, Mongolian
# vowel separator, next line's neighbours.
NOT_WHITE_SPACE = "\u200b\u2060\ufeff\u180e\x84\x86\x1c\x1f"


def test_every_white_space_character(r50k_regex):
    assert len(WHITE_SPACE) == 25
    for ws in WHITE_SPACE + NOT_WHITE_SPACE:
        for text in [f"a{ws}b", f"a {ws}b", f"a{ws}{ws}b", f"{ws}", f"x{ws}", f"{ws}1", f" {ws}!"]:
            assert pretokens(text.encode()) == reference(r50k_regex, text), repr(text)


def test_generated_mixtures(r50k_regex):
    # Short random strings over the characters where the rules meet, on both sides of the
    # 64-byte block grid and of the 70-byte end zone.
    alphabet = list(" \t\n\r'sdmtlvre") + ["ab", "Z", "1", "٣", "½", "!", "@", "\u0301", "\u00a0",
                                           "\u3000", "\u2028", "é", "世", "🤖", "\u200b"]
    rng = random.Random(17)
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 60)))
        assert pretokens(text.encode()) == reference(r50k_regex, text), repr(text)


@pytest.mark.parametrize("length", [1, 63, 64, 65, 69, 70, 71, 127, 128, 129, 200, 1000])
@pytest.mark.parametrize("unit", ["a", "é", "7", "!", "🤖"])
def test_long_runs_are_one_pretoken(unit, length):
    text = (unit * length).encode()
    assert pretokens(text) == [text]
    assert pretokens(b" " + text) == [b" " + text]
    spaces = b" " * (length + 1)
    assert pretokens(spaces + text) == [spaces[:-1], b" " + text]
    assert pretokens(text + spaces) == [text, spaces]


def test_corpora_equal_the_regex_reference(r50k_regex, data_files):
    rng = random.Random(5)
    for name in data_files.corpus_names():
        text = data_files.text(name)
        lines = text.splitlines(keepends=True)
        docs = lines[:100] + rng.sample(lines, min(100, len(lines))) + [text[:30000]]
        for doc in docs:
            assert pretokens(doc.encode()) == reference(r50k_regex, doc), (name, doc[:200])


# Bytes that are not UTF-8, alone and inside text.
INVALID = [
    b"\xff", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xf0\x9f\xa4",
    b"\xc3", b"\x80\x80\x80", b"a\xffb", b"\xe2\x82 x", b" \xc3", b"'\xff", b"\xf8\x88\x80\x80\x80",
]


def assert_covers(data: bytes):
    pieces = pretokens(data)
    assert all(pieces), data
    assert b"".join(pieces) == data


@pytest.mark.parametrize("data", INVALID)
def test_invalid_utf8_is_covered_once(data):
    assert_covers(data)
    assert_covers(data * 40)
    assert_covers(b"x" * 61 + data)  # across the block grid and the end zone


def test_random_bytes_are_covered_once():
    rng = random.Random(3)
    for _ in range(2000):
        assert_covers(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))))
