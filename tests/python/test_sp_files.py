"""SentencePieceTokenizer.encode_files: the rows of encode_batch over the same documents read in
Python, for every kind of source and compression, on both roads and any pool size; a text document
that is not UTF-8 fails the call (the first in file order, at its offset in the file), where
BPETokenizer encodes it."""

import json
import pathlib

import pytest

import vornalith_core as core
from conftest import SP_FILES, assert_same, flat_and_counts
from test_files import (COMPRESSIONS, EDGE_FILES, KINDS, POOL_SIZES, assert_same_outcomes_in_child,
                        expected_rows, make_source, source_documents, write_compressed)


def whole_lines(data: bytes, size: int) -> bytes:
    """The lines of `data` that fit in `size` bytes: cut after a line feed, so no character is
    cut."""
    return data[: data.rfind(b"\n", 0, size) + 1]


# Small slices keep the many calls quick; the big files below give the parallel road its pieces.
SLICES = {
    "mixed.txt": ("text/mixed_multilingual_sample.txt", 200_000),
    "moby.txt": ("text/en_gutenberg_moby_dick.txt.xz", 300_000),
    "code.py.txt": ("text/code_python311_stdlib.py.txt.xz", 200_000),
}
# Added tokens of the three models among plain text.
MARKED = ("<s>Hello</s>\n\n<|user|>  hi <|end|>\n\n<start_of_turn>user\nhi<end_of_turn>\n\n  \n\n"
          "<unk> x <pad>").encode()
JSONL_LINES = 400
# Several pieces of at least 1 MiB each on the parallel road.
BIG_BYTES = 5 << 20


class SpCorpus:
    def __init__(self, root: pathlib.Path):
        self.texts = [root / name for name in [*SLICES, "marked.txt"]]
        self.jsonl = root / "documents.jsonl"
        self.big = root / "big.txt"  # paragraphs, read with the separator b"\n\n"
        self.big_jsonl = root / "big.jsonl"  # the same paragraphs, one per line

    def text_paths(self, compression=""):
        return [f"{p}{compression}" for p in self.texts]


@pytest.fixture(scope="module")
def sp_corpus(data_files, tmp_path_factory) -> SpCorpus:
    root = tmp_path_factory.mktemp("sp_corpus")
    corpus = SpCorpus(root)
    for name, (relative, size) in SLICES.items():
        write_compressed(root / name, whole_lines(data_files.path(relative).read_bytes(), size))
    write_compressed(root / "marked.txt", MARKED)
    lines = data_files.path("text/documents_multilingual.jsonl").read_bytes().split(b"\n")
    write_compressed(corpus.jsonl, b"\n".join(lines[:JSONL_LINES]) + b"\n")

    blob = b"".join(data_files.path(relative).read_bytes() for relative, _ in SLICES.values())
    big = whole_lines(blob * (BIG_BYTES // len(blob) + 1), BIG_BYTES)
    write_compressed(corpus.big, big)
    paragraphs = [p.decode() for p in big.split(b"\n\n") if p]
    corpus.big_jsonl.write_text("".join(json.dumps({"text": p}) + "\n" for p in paragraphs))
    return corpus


@pytest.fixture(scope="module", params=SP_FILES, ids=["llama2", "phi3", "gemma3"])
def tokenizer_file(request, data_files):
    return data_files.path(f"hf/{request.param}")


@pytest.fixture(scope="module")
def tok(tokenizer_file):
    return core.SentencePieceTokenizer.from_hf(tokenizer_file)


# ---- Results equal encode_batch ----------------------------------------------------------------


@pytest.mark.parametrize("kind, argument", KINDS, ids=[f"{k}-{a!r}" for k, a in KINDS])
def test_sources_give_the_rows_of_encode_batch(tok, sp_corpus, kind, argument):
    def paths(compression):
        if kind == "jsonl":
            return [f"{sp_corpus.jsonl}{compression}"]
        return sp_corpus.text_paths(compression)

    want = expected_rows(tok, source_documents(paths(""), kind, argument))
    for compression in COMPRESSIONS:
        # The compressed copies hold the same documents, as Python reads them.
        assert source_documents(paths(compression), kind, argument) == \
            source_documents(paths(""), kind, argument)
        for parallel in (True, False):
            got = tok.encode_files(make_source(kind, paths(compression), argument),
                                   parallel=parallel)
            assert_same(flat_and_counts(got), want)


@pytest.mark.parametrize("parallel", [True, False])
def test_plain_paths_and_path_lists(tok, sp_corpus, awkward_mode, parallel):
    jsonl = f"{sp_corpus.jsonl}.zst"
    cases = [
        (jsonl, [jsonl], "jsonl", "text"),  # a path named .jsonl: JSON Lines, field "text"
        (pathlib.Path(jsonl), [jsonl], "jsonl", "text"),
        (sp_corpus.texts[0], [sp_corpus.texts[0]], "text", None),  # anything else: one document
        (sp_corpus.text_paths(".gz"), sp_corpus.text_paths(".gz"), "text", None),
    ]
    for source, paths, kind, argument in cases:
        want = expected_rows(tok, source_documents(paths, kind, argument))
        got = tok.encode_files(source, parallel=parallel)
        if awkward_mode == "no awkward":
            assert type(got) is list
        assert_same(flat_and_counts(got), want)


def is_utf8(data: bytes) -> bool:
    try:
        data.decode()
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("parallel", [True, False])
def test_edge_files(tok, tmp_path, parallel):
    assert len(tok.encode_files([], parallel=parallel)) == 0
    for name, contents, kind, argument in EDGE_FILES:
        if not is_utf8(contents):
            continue
        path = tmp_path / name
        write_compressed(path, contents)
        for compression in ("", ".gz", ".zst"):
            paths = [f"{path}{compression}"]
            rows = tok.encode_files(make_source(kind, paths, argument), parallel=parallel)
            want = expected_rows(tok, source_documents(paths, kind, argument))
            assert_same(flat_and_counts(rows), want)


# ---- Parallel equals serial, whatever the pool -------------------------------------------------


def with_bad_bytes(data: bytes, fractions) -> tuple:
    """`data` with the space after "the" at each fraction of its length replaced by 0xFF (inside
    a paragraph); and the offset of the first."""
    data = bytearray(data)
    offsets = []
    for fraction in fractions:
        at = data.index(b" the ", int(len(data) * fraction)) + 4
        data[at] = 0xFF
        offsets.append(at)
    return bytes(data), offsets[0]


@pytest.fixture(scope="module")
def sp_pool_cases(tok, sp_corpus, tmp_path_factory):
    """Source specifications for files_digest_child.py and their expected outcomes: every kind, a
    compressed one of each, files of several pieces, a one-document file of several MiB, and
    failures."""
    from batch_digest_child import digest

    root = tmp_path_factory.mktemp("sp_pool")
    sources = [
        ("text", sp_corpus.text_paths(), b"\n\n"),
        ("text", sp_corpus.text_paths(".gz"), None),
        ("jsonl", [f"{sp_corpus.jsonl}.zst"], "text"),
        ("text", [str(sp_corpus.big)], b"\n\n"),
        ("jsonl", [str(sp_corpus.big_jsonl)], "text"),
        ("text", [f"{sp_corpus.big}.zst"], None),
    ]
    specs, expected = [], []
    for kind, paths, argument in sources:
        specs.append([kind, paths, list(argument) if isinstance(argument, bytes) else argument])
        expected.append(digest(*expected_rows(tok, source_documents(paths, kind, argument))))

    # Two bad paragraphs in different pieces: the first in the file is named, on any road.
    bad = root / "bad.txt"
    data, first = with_bad_bytes(sp_corpus.big.read_bytes(), [0.45, 0.8])
    bad.write_bytes(data)
    specs.append(["text", [str(bad)], list(b"\n\n")])
    expected.append(f"ValueError: {bad}: invalid UTF-8 in document: "
                    f"invalid utf-8 sequence of 1 bytes from index {first}")
    missing = root / "missing.txt"
    specs.append(["paths", [str(sp_corpus.texts[0]), str(missing)]])
    expected.append(f"OSError: {missing}: No such file or directory (os error 2)")
    return specs, expected


@pytest.mark.parametrize("threads", POOL_SIZES)
def test_parallel_equals_serial_for_any_pool(tokenizer_file, sp_pool_cases, tmp_path, threads):
    specs, expected = sp_pool_cases
    assert_same_outcomes_in_child(tokenizer_file, specs, expected, threads, tmp_path)


# ---- Text that is not UTF-8 --------------------------------------------------------------------

# (file name, contents, source kind and argument, the text after "{path}: "): the offset is that
# of the first ill-formed sequence of the first bad document, counted in the decompressed file.
NOT_UTF8 = [
    ("whole.txt", b"caf\xc3\xa9 \xff ok", ("text", None),
     "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 6"),
    ("empty_separator.txt", b"\xc0\xaf", ("text", b""),
     "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 0"),
    ("cut.txt", b"ok\n\nab\xe2\x82\n\nzz\xff", ("text", b"\n\n"),
     "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 6"),
    ("surrogate.txt", b"fine\n\nx\xed\xa0\x80y\n\n\xff", ("text", b"\n\n"),
     "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 7"),
    ("beyond.txt", b"\xf0\x9f\x98\x80. ab\xf4\x90\x80\x80. ", ("text", b". "),
     "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 8"),
    ("truncated.txt", b"a b\xe2\x82\xac c \xf0\x9f\x98", ("text", b" "),
     "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 9"),
    ("two_bytes.txt", b"\xe2\x82x", ("text", None),
     "invalid UTF-8 in document: invalid utf-8 sequence of 2 bytes from index 0"),
    # JSON Lines are read by the JSON parser, which refuses such a line itself.
    ("line.jsonl", b'{"text": "ok"}\n{"text": "\xff"}\n', ("jsonl", "text"),
     "line 2: The input is not valid UTF-8"),
]


@pytest.fixture(scope="module")
def r50k(r50k_path):
    return core.BPETokenizer.from_tiktoken(r50k_path)


@pytest.mark.parametrize("parallel", [True, False])
def test_text_that_is_not_utf8_fails_the_call(tok, r50k, tmp_path, parallel):
    for name, contents, (kind, argument), text in NOT_UTF8:
        path = tmp_path / name
        write_compressed(path, contents)
        for compression in ("", ".gz", ".zst"):
            source = make_source(kind, [f"{path}{compression}"], argument)
            with pytest.raises(ValueError) as info:
                tok.encode_files(source, parallel=parallel)
            assert info.value.args == (f"{path}{compression}: {text}",)
            if kind == "jsonl":
                continue
            # BPETokenizer takes the same text as it stands: each row decodes to its document.
            docs = source_documents([f"{path}{compression}"], kind, argument)
            flat, counts = flat_and_counts(r50k.encode_files(source, parallel=parallel))
            assert counts.tolist() == [len(r50k.encode(d)) for d in docs]
            assert r50k.decode(flat) == b"".join(docs)


@pytest.mark.parametrize("parallel", [True, False])
def test_the_first_bad_document_in_file_order_is_named(tok, sp_corpus, tmp_path, parallel):
    good = [str(p) for p in sp_corpus.texts]
    first, second = tmp_path / "first.txt", tmp_path / "second.txt"
    first.write_bytes(b"ok \xff")
    second.write_bytes(b"\xff")
    with pytest.raises(ValueError) as info:
        tok.encode_files(good + [str(first), str(second)], parallel=parallel)
    assert str(info.value) == \
        f"{first}: invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 3"

    # Bad paragraphs in several pieces of one file.
    bad = tmp_path / "bad.txt.zst"
    data, offset = with_bad_bytes(sp_corpus.big.read_bytes(), [0.3, 0.6, 0.9])
    write_compressed(tmp_path / "bad.txt", data)
    with pytest.raises(ValueError) as info:
        tok.encode_files(core.TextFileSource([bad], b"\n\n"), parallel=parallel)
    assert str(info.value) == (f"{bad}: invalid UTF-8 in document: "
                               f"invalid utf-8 sequence of 1 bytes from index {offset}")

    # The object stays usable.
    want = expected_rows(tok, source_documents(good, "text", b"\n\n"))
    rows = tok.encode_files(core.TextFileSource(good, b"\n\n"), parallel=parallel)
    assert_same(flat_and_counts(rows), want)
