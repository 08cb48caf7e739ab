"""BPETokenizer.encode_files: the rows of encode_batch over the same documents read in Python, for
every kind of source and compression, on both roads and any pool size; the file source classes;
edge cases of the formats; the errors of loading and of JSON Lines."""

import gzip
import json
import os
import pathlib
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

import vornalith_core as core
from conftest import assert_same, data_root, flat_and_counts, progress_during

HERE = pathlib.Path(__file__).resolve().parent
zstandard = pytest.importorskip("zstandard")

TEXTS = {
    "mixed.txt": "text/mixed_multilingual_sample.txt",
    "moby.txt": "text/en_gutenberg_moby_dick.txt.xz",
    "code.py.txt": "text/code_python311_stdlib.py.txt.xz",
}
COMPRESSIONS = ["", ".gz", ".zst", ".zstd"]
# Text kinds: no separator, an empty one, one that overlaps itself, one that cannot.
SEPARATORS = [None, b"", b"\n\n", b". "]


# ---- Files and their documents as Python reads them --------------------------------------------


def zst_frames(data: bytes, frames: int = 2) -> bytes:
    """`data` as consecutive zstd frames."""
    step = max(1, -(-len(data) // frames))
    compressor = zstandard.ZstdCompressor(level=3)
    return b"".join(compressor.compress(data[i : i + step]) for i in range(0, len(data), step)) or \
        compressor.compress(b"")


def write_compressed(path: pathlib.Path, data: bytes) -> None:
    """`path` and its .gz (one member), .zst (two frames) and .zstd (one frame) copies."""
    path.write_bytes(data)
    pathlib.Path(f"{path}.gz").write_bytes(gzip.compress(data, compresslevel=6, mtime=0))
    pathlib.Path(f"{path}.zst").write_bytes(zst_frames(data))
    pathlib.Path(f"{path}.zstd").write_bytes(zst_frames(data, frames=1))


def read_python(path) -> bytes:
    """The decompressed contents, by Python's own readers."""
    path = str(path)
    raw = pathlib.Path(path).read_bytes()
    if path.endswith(".gz"):
        return gzip.decompress(raw)
    if path.endswith((".zst", ".zstd")):
        reader = zstandard.ZstdDecompressor().stream_reader(raw, read_across_frames=True)
        return reader.read()
    return raw


def text_documents(data: bytes, separator):
    if not separator:
        return [data]
    return [piece for piece in data.split(separator) if piece]


def jsonl_documents(data: bytes, field: str):
    return [json.loads(line)[field] for line in data.split(b"\n") if line.strip(b" \t\r")]


class Corpus:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.texts = [root / name for name in TEXTS]
        self.jsonl = root / "documents.jsonl"

    def text_paths(self, compression=""):
        return [f"{p}{compression}" for p in self.texts]


@pytest.fixture(scope="session")
def corpus(data_files, tmp_path_factory) -> Corpus:
    root = tmp_path_factory.mktemp("corpus")
    for name, relative in TEXTS.items():
        write_compressed(root / name, data_files.path(relative).read_bytes())
    write_compressed(root / "documents.jsonl",
                     data_files.path("text/documents_multilingual.jsonl").read_bytes())
    return Corpus(root)


@pytest.fixture(scope="session")
def r50k(r50k_path):
    return core.BPETokenizer.from_tiktoken(r50k_path)


@pytest.fixture(scope="module")
def llama2(data_files):
    return core.SentencePieceTokenizer.from_hf(data_files.path("hf/llama2_7b_chat_tokenizer.json"))


def expected_rows(tok, documents):
    """encode_batch of the documents: (flat ids, row lengths)."""
    if not documents:
        return np.zeros(0, np.uint32), np.zeros(0, np.int64)
    return flat_and_counts(tok.encode_batch(documents))


def source_documents(paths, kind, argument):
    docs = []
    for p in paths:
        data = read_python(p)
        docs += jsonl_documents(data, argument) if kind == "jsonl" else text_documents(data, argument)
    return docs


def make_source(kind, paths, argument):
    if kind == "jsonl":
        return core.JsonlFileSource(paths, argument)
    return core.TextFileSource(paths, argument)


# ---- Results equal encode_batch --------------------------------------------------------------

KINDS = [("text", s) for s in SEPARATORS] + [("jsonl", "text"), ("jsonl", "lang")]


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("kind, argument", KINDS, ids=[f"{k}-{a!r}" for k, a in KINDS])
def test_sources_give_the_rows_of_encode_batch(r50k, corpus, kind, argument, compression,
                                               parallel):
    paths = [f"{corpus.jsonl}{compression}"] if kind == "jsonl" else corpus.text_paths(compression)
    want = expected_rows(r50k, source_documents(paths, kind, argument))
    got = r50k.encode_files(make_source(kind, paths, argument), parallel=parallel)
    assert_same(flat_and_counts(got), want)


@pytest.mark.parametrize("parallel", [True, False])
def test_plain_paths_and_path_lists(r50k, corpus, awkward_mode, parallel):
    jsonl = str(corpus.jsonl) + ".zst"
    cases = [
        (jsonl, [jsonl], "jsonl", "text"),  # a path named .jsonl: JSON Lines, field "text"
        (pathlib.Path(jsonl), [jsonl], "jsonl", "text"),
        (corpus.texts[0], [corpus.texts[0]], "text", None),  # anything else: one document
        (corpus.text_paths(".gz"), corpus.text_paths(".gz"), "text", None),
        (tuple(corpus.texts), corpus.texts, "text", None),
        ([jsonl, str(corpus.jsonl)], [jsonl, str(corpus.jsonl)], "jsonl", "text"),
    ]
    for source, paths, kind, argument in cases:
        want = expected_rows(r50k, source_documents(paths, kind, argument))
        got = r50k.encode_files(source, parallel=parallel)
        if awkward_mode == "no awkward":
            assert type(got) is list
        assert_same(flat_and_counts(got), want)


@pytest.mark.parametrize("name", ["r50k", "cl100k", "o200k"])
def test_json_lines_equal_tiktoken(r50k, r50k_tiktoken, converted, corpus, name):
    tok, enc = (r50k, r50k_tiktoken) if name == "r50k" else converted[name]
    docs = jsonl_documents(corpus.jsonl.read_bytes(), "text")
    rows = tok.encode_files(str(corpus.jsonl) + ".gz")
    want = enc.encode_ordinary_batch(docs)
    assert len(rows) == len(want)
    flat, counts = flat_and_counts(rows)
    assert counts.tolist() == [len(r) for r in want]
    assert flat.tolist() == [i for r in want for i in r]


# ---- Parallel equals serial, whatever the pool -----------------------------------------------


@pytest.fixture(scope="session")
def pool_cases(corpus, data_files, r50k, tmp_path_factory):
    """(source specification, expected outcome) pairs for files_digest_child.py: every kind and
    compression, a one-document file of several MiB (cut into fragments), and failures."""
    from batch_digest_child import digest

    root = tmp_path_factory.mktemp("pool")
    english = b"".join(data_files.path(name).read_bytes() for name in data_files.corpus_names()
                       if name.startswith("text/en_"))
    big = root / "one_document.txt"
    write_compressed(big, (english * 2)[: 7 << 20])
    # 3 MiB of short lines whose second has a numeric member.
    bad = root / "bad.jsonl"
    lines = [json.dumps({"text": f"line {i} of many"}) for i in range(3 << 20 >> 5)]
    lines[1] = '{"text": 5}'
    bad.write_text("\n".join(lines) + "\n")

    cases = []
    for compression in COMPRESSIONS[:3]:
        for separator in SEPARATORS:
            paths = corpus.text_paths(compression)
            spec = ["text", paths, None if separator is None else list(separator)]
            cases.append((spec, source_documents(paths, "text", separator)))
        for field in ("text", "lang"):
            paths = [f"{corpus.jsonl}{compression}"]
            cases.append((["jsonl", paths, field], source_documents(paths, "jsonl", field)))
        paths = [f"{big}{compression}"]
        cases.append((["paths", paths], source_documents(paths, "text", None)))
    expected = [digest(*expected_rows(r50k, docs)) for _, docs in cases]
    specs = [spec for spec, _ in cases]
    specs.append(["jsonl", [str(bad)], "text"])
    expected.append(f"ValueError: {bad}: line 2: field `text` is not a string")
    missing = root / "missing.txt"
    specs.append(["paths", [str(corpus.texts[0]), str(missing), str(corpus.texts[1])]])
    expected.append(f"OSError: {missing}: No such file or directory (os error 2)")
    return specs, expected


POOL_SIZES = ["1", str(os.cpu_count() or 1)]


def assert_same_outcomes_in_child(tokenizer_file, specs, expected, threads, tmp_path):
    """Runs files_digest_child.py on a pool of `threads` threads: every source must give its
    expected outcome serially and in parallel (twice)."""
    pytest.importorskip("awkward")
    spec_file = tmp_path / "sources.json"
    spec_file.write_text(json.dumps(specs))
    env = dict(os.environ, VORNALITH_NUM_THREADS=threads)
    run = subprocess.run(
        [sys.executable, str(HERE / "files_digest_child.py"), str(tokenizer_file), str(spec_file)],
        env=env, capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    assert len(got) == len(specs)
    for spec, want, outcome in zip(specs, expected, got):
        assert outcome == {"serial": want, "parallel": want, "parallel_again": want}, spec


@pytest.mark.parametrize("threads", POOL_SIZES)
def test_parallel_equals_serial_for_any_pool(r50k_path, pool_cases, tmp_path, threads):
    specs, expected = pool_cases
    assert_same_outcomes_in_child(r50k_path, specs, expected, threads, tmp_path)


# ---- Edge cases of the formats ---------------------------------------------------------------

JSON_EDGES = (
    b'{"text": "a\\nb \\u00e9 \\"q\\" \\\\ \\ud83d\\ude00 \\/"}\n'  # escapes, a surrogate pair
    b'\n  \t \r\n\r\n'  # blank lines: empty, blanks, CRLF
    b'{"id": 1, "text": "crlf", "x": [1, {"text": 2}]}\r\n'
    b'{"text": ""}\n'
    b'{"nested": {"text": "not this"}, "text": "no final line feed"}'
)

# Member names as json.dumps writes them by default, non-ASCII escaped: read by the name itself.
JSON_NAMES = (
    json.dumps({"contenu": "no", "contenué": "escaped by json.dumps"}) + "\n"
    + '{"contenu\\u00e9": "spelt out", "contenue": "no"}\n'
).encode()

EDGE_FILES = [
    # (name, contents, source kind, argument)
    ("empty.txt", b"", "text", None),
    ("empty.txt", b"", "text", b""),
    ("empty.txt", b"", "text", b"\n\n"),
    ("empty.jsonl", b"", "jsonl", "text"),
    ("edges.jsonl", JSON_EDGES, "jsonl", "text"),
    ("names.jsonl", JSON_NAMES, "jsonl", "contenué"),
    ("sep.txt", b"\n\nfirst\n\n\n\nsecond\n\n\nthird\n\n", "text", b"\n\n"),
    ("sep.txt", b"abxab ab x", "text", b"ab"),
    ("invalid.txt", b"caf\xe9 \xff\xfe ok\n\xe2\x82 end\xf0\x9f", "text", b"\n"),
    ("invalid.txt", b"caf\xe9 \xff\xfe ok\n\xe2\x82 end\xf0\x9f", "text", None),
]


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("compression", ["", ".gz", ".zst"])
def test_edge_files(r50k, tmp_path, compression, parallel):
    for name, contents, kind, argument in EDGE_FILES:
        path = tmp_path / name
        write_compressed(path, contents)
        path = f"{path}{compression}"
        docs = source_documents([path], kind, argument)
        rows = r50k.encode_files(make_source(kind, [path], argument), parallel=parallel)
        flat, counts = flat_and_counts(rows)
        assert counts.tolist() == [len(r50k.encode(d)) for d in docs], (name, argument)
        # Rows of invalid UTF-8 decode back to their documents.
        offsets = np.concatenate([[0], np.cumsum(counts)])
        for i, d in enumerate(docs):
            want = d if isinstance(d, bytes) else d.encode("utf-8")
            assert r50k.decode(flat[offsets[i] : offsets[i + 1]]) == want


@pytest.mark.parametrize("parallel", [True, False])
def test_empty_path_list(r50k, awkward_mode, parallel):
    result = r50k.encode_files([], parallel=parallel)
    if awkward_mode == "awkward":
        assert len(result) == 0
    else:
        assert result == []
    assert len(r50k.encode_files(core.JsonlFileSource([]), parallel=parallel)) == 0


def gzip_member_of_size(size: int, seed: int) -> tuple:
    """(data, member) where the stored (uncompressed) gzip member is exactly `size` bytes."""
    overhead = len(gzip.compress(b"x" * 1000, compresslevel=0, mtime=0)) - 1000
    data = random.Random(seed).randbytes(size - overhead)
    member = gzip.compress(data, compresslevel=0, mtime=0)
    assert len(member) == size
    return data, member


@pytest.mark.parametrize("parallel", [True, False])
def test_gzip_members_and_padding(r50k, tmp_path, parallel):
    # Member boundaries just before, at and after the end of a 32 KiB input buffer, with the
    # next member's header split by the refill.
    for first_size in (32768 - 5, 32768, 32768 + 3, 65536 - 1):
        first, m1 = gzip_member_of_size(first_size, first_size)
        second = b"second member " * 3000
        m2 = gzip.compress(second, mtime=0)
        for name, contents, want in [
            ("two.txt.gz", m1 + m2, first + second),
            ("padded.txt.gz", m1 + b"\0" * 7 + m2 + b"\0" * 40000, first + second),
        ]:
            path = tmp_path / name
            path.write_bytes(contents)
            assert gzip.decompress(contents) == want
            rows = r50k.encode_files(str(path), parallel=parallel)
            assert r50k.decode(flat_and_counts(rows)[0]) == want, (first_size, name)


def test_pipe_is_read_to_its_end(r50k, corpus, tmp_path):
    fifo = tmp_path / "fifo.txt"
    os.mkfifo(fifo)
    data = corpus.texts[1].read_bytes()

    def write():
        with open(fifo, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        rows = r50k.encode_files(str(fifo), parallel=False)
    finally:
        writer.join()
    assert_same(flat_and_counts(rows), expected_rows(r50k, [data]))


@pytest.mark.parametrize("parallel", [True, False])
def test_names_that_are_not_utf8_keep_their_suffix(r50k, tmp_path, parallel):
    contents = b'{"text": "hello"}\n'
    raw = os.fsencode(tmp_path) + b"/\xff\xfe.jsonl.gz"
    with open(raw, "wb") as f:
        f.write(gzip.compress(contents))
    rows = r50k.encode_files(os.fsdecode(raw), parallel=parallel)
    assert flat_and_counts(rows)[0].tolist() == r50k.encode("hello").tolist()


def test_the_first_path_decides_the_kind(r50k, tmp_path):
    jsonl, text = tmp_path / "x.jsonl", tmp_path / "y.txt"
    line = b'{"text": "hi"}\n'
    jsonl.write_bytes(line)
    text.write_bytes(line)
    assert flat_and_counts(r50k.encode_files([str(jsonl), str(text)]))[1].tolist() == [1, 1]
    assert flat_and_counts(r50k.encode_files([str(text), str(jsonl)]))[1].tolist() == [
        len(r50k.encode(line))] * 2


# ---- Errors ----------------------------------------------------------------------------------


def damaged():
    """(name, contents, source kind and argument, the text after "{path}: ", exception type)."""
    ok = gzip.compress(b"some text\n" * 100, mtime=0)
    zst = zstandard.ZstdCompressor(write_checksum=True).compress(b"some text\n" * 100)
    flipped = bytearray(ok)
    flipped[-3] ^= 0x40  # the length field of the trailer
    crc = bytearray(ok)
    crc[-8] ^= 0x01
    body = bytearray(zst)
    body[len(body) // 2] ^= 0xFF
    nsmc = data_root() / "text" / "json_nsmc_raw_10001_ko_reviews.json"
    cases = [
        ("truncated.txt.gz", ok[:-1], None, "unexpected end of file", OSError),
        ("header.txt.gz", ok[:5], None, "unexpected end of file", OSError),
        ("length.txt.gz", bytes(flipped), None,
         "corrupt gzip stream does not have a matching checksum", OSError),
        ("crc.txt.gz", bytes(crc), None,
         "corrupt gzip stream does not have a matching checksum", OSError),
        ("empty.txt.gz", b"", None, "unexpected end of file", OSError),
        ("garbage.txt.gz", ok + b"trailing bytes", None, "invalid gzip header", OSError),
        ("notgzip.txt.gz", b"plain text, not gzip", None, "invalid gzip header", OSError),
        ("deflate.txt.gz", ok[:10] + b"\xff" * 20 + ok[30:], None, "corrupt deflate stream",
         OSError),
        ("empty.txt.zst", b"", None, "incomplete frame", OSError),
        ("truncated.txt.zst", zst[:-4], None, "incomplete frame", OSError),
        ("magic.txt.zst", b"\0" + zst[1:], None, "Unknown frame descriptor", OSError),
        ("body.txt.zst", bytes(body), None, "Restored data doesn't match checksum", OSError),
        ("array.jsonl", b'{"text": "a"}\n[1, 2]\n', None, "line 2: not an object", ValueError),
        ("missing.jsonl", b'{"text": "a"}\n\n{"other": "b"}\n', None,
         "line 3: missing field `text`", ValueError),
        ("number.jsonl", b'{"text": 1}\n', None, "line 1: field `text` is not a string",
         ValueError),
        ("field.jsonl", b'{"body": 1}\n', ("jsonl", "body"),
         "line 1: field `body` is not a string", ValueError),
        ("broken.jsonl", b'{"text": "a"}\r\n{"text": \n', None, None, ValueError),
        ("notutf8.jsonl", b'{"text": "\xff"}\n', None, None, ValueError),
        ("name.jsonl.gz", gzip.compress(b'{"text": "a", "\\q": 1}\n', mtime=0), None, None,
         ValueError),
        ("two.jsonl", b'{"text": "a"}\n{"text": "b"}{"text": "c"}\n', None,
         "line 2: text after the JSON object", ValueError),
        ("bom.jsonl", b'\xef\xbb\xbf{"text": "a"}\n', None,
         "line 1: the line starts with a UTF-8 byte order mark", ValueError),
        ("pretty.json", nsmc.read_bytes() if nsmc.exists() else b"[\n  {}\n]\n",
         ("jsonl", "text"), "line 1: not an object", ValueError),
    ]
    return cases


@pytest.mark.parametrize("parallel", [True, False])
def test_damaged_files_fail_alike_on_both_roads(r50k, tmp_path, parallel):
    for name, contents, kind, text, error in damaged():
        path = tmp_path / name
        path.write_bytes(contents)
        source = make_source(kind[0], [str(path)], kind[1]) if kind else str(path)
        with pytest.raises(error) as info:
            r50k.encode_files(source, parallel=parallel)
        assert type(info.value) is error, name
        assert len(info.value.args) == 1
        message = info.value.args[0]
        assert message.startswith(f"{path}: "), message
        if text is not None:
            assert message == f"{path}: {text}", name


@pytest.mark.parametrize("parallel", [True, False])
def test_files_that_cannot_be_opened(r50k, corpus, tmp_path, parallel):
    missing = tmp_path / "missing.txt"
    good = [str(p) for p in corpus.texts]
    cases = [
        ([good[0], str(missing), good[1]], f"{missing}: No such file or directory (os error 2)"),
        ([str(missing) + ".gz"], f"{missing}.gz: No such file or directory (os error 2)"),
        ([str(tmp_path)], f"{tmp_path}: Is a directory (os error 21)"),
        ([str(tmp_path / "a\0b.txt")],
         f"{tmp_path}/a\0b.txt: file name contained an unexpected NUL byte"),
    ]
    for paths, message in cases:
        with pytest.raises(OSError) as info:
            r50k.encode_files(paths, parallel=parallel)
        assert info.value.args == (message,)


def test_serially_the_first_missing_file_is_named(r50k, corpus, tmp_path):
    paths = [str(corpus.texts[0]), str(tmp_path / "first"), str(tmp_path / "second")]
    with pytest.raises(OSError, match="first: No such file"):
        r50k.encode_files(paths, parallel=False)


@pytest.mark.parametrize("parallel", [True, False])
def test_a_bad_line_is_found_in_any_piece(r50k, tmp_path, parallel):
    """A bad line deep in a file of several pieces, after good lines in earlier pieces."""
    lines = [json.dumps({"text": f"document {i}"}) for i in range(200000)]
    lines[150000] = '{"text": null}'
    path = tmp_path / "deep.jsonl"
    path.write_text("\n".join(lines))
    with pytest.raises(ValueError) as info:
        r50k.encode_files(str(path), parallel=parallel)
    assert str(info.value) == f"{path}: line 150001: field `text` is not a string"


# ---- Arguments and the file source classes ---------------------------------------------------


class Fspath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_repr():
    assert repr(core.TextFileSource(["a"])) == "TextFileSource(paths=[1 files])"
    assert repr(core.TextFileSource(["a", "b"], b"\n\n")) == \
        'TextFileSource(paths=[2 files], separator="\\n\\n")'
    assert repr(core.TextFileSource([], b"")) == 'TextFileSource(paths=[0 files], separator="")'
    assert repr(core.TextFileSource(["a"], b"\xff")) == \
        'TextFileSource(paths=[1 files], separator="\ufffd")'
    assert repr(core.TextFileSource(("a",), [0x22, 0x5C, 9])) == \
        'TextFileSource(paths=[1 files], separator="\\"\\\\\\t")'
    assert repr(core.JsonlFileSource(["a"])) == 'JsonlFileSource(paths=[1 files], field="text")'
    assert repr(core.JsonlFileSource(["a"], field="")) == \
        'JsonlFileSource(paths=[1 files], field="")'
    assert repr(core.JsonlFileSource(paths=[pathlib.Path("a")], field="é\n")) == \
        'JsonlFileSource(paths=[1 files], field="é\\n")'


def test_separator_forms_store_the_same_bytes(r50k, tmp_path):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"one\ntwo\n\nthree")
    rows = [r50k.encode_files(core.TextFileSource([path], sep)).tolist()
            for sep in (b"\n", bytearray(b"\n"), [10], (10,), np.array([10]))]
    assert all(r == rows[0] for r in rows) and len(rows[0]) == 3


# (call, exception type, message, note)
CONSTRUCTOR_ERRORS = [
    (lambda: core.TextFileSource("a.txt"), TypeError, "a str is not a list of paths", "paths"),
    (lambda: core.TextFileSource(5), TypeError,
     "'int' object is not an instance of 'Sequence'", "paths"),
    (lambda: core.TextFileSource([b"a"]), TypeError, None, "paths"),
    (lambda: core.TextFileSource([Fspath(b"a")]), TypeError,
     "'bytes' object is not an instance of 'str'", "paths"),
    (lambda: core.TextFileSource(["a"], "\n"), TypeError, "a str is not a sequence of bytes",
     "separator"),
    (lambda: core.TextFileSource(["a"], [256]), OverflowError,
     "out of range integral type conversion attempted", "separator"),
    (lambda: core.TextFileSource(["a"], [-1]), OverflowError,
     "out of range integral type conversion attempted", "separator"),
    (lambda: core.TextFileSource(["a"], [1.5]), TypeError, None, "separator"),
    (lambda: core.TextFileSource(["a"], 5), TypeError,
     "'int' object is not an instance of 'Sequence'", "separator"),
    (lambda: core.TextFileSource("a", "b"), TypeError, "a str is not a list of paths", "paths"),
    (lambda: core.JsonlFileSource(["a"], None), TypeError, "'None' is not an instance of 'str'",
     "field"),
    (lambda: core.JsonlFileSource(["a"], b"text"), TypeError,
     "'bytes' object is not an instance of 'str'", "field"),
    (lambda: core.JsonlFileSource(["a"], "\ud800"), UnicodeEncodeError, None, "field"),
    (lambda: core.JsonlFileSource(), TypeError, None, None),
    (lambda: core.TextFileSource(["a"], b"", 1), TypeError, None, None),
]


@pytest.mark.parametrize("call, error, message, note", CONSTRUCTOR_ERRORS)
def test_constructor_errors(call, error, message, note):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize("source, message", [
    (b"a.txt", "<class 'bytes'>"),
    (5, "<class 'int'>"),
    (None, "<class 'NoneType'>"),
    ([b"a"], "<class 'bytes'> at index 0"),
    (["a.txt", 5], "<class 'int'> at index 1"),
    (("a.txt", pathlib.Path("b.txt"), Fspath(b"c.txt")), f"<class '{__name__}.Fspath'> at index 2"),
    (Fspath(b"a.txt"), f"<class '{__name__}.Fspath'>"),
])
def test_sources_of_the_wrong_kind(r50k, llama2, source, message):
    for tok in (r50k, llama2):
        with pytest.raises(TypeError) as info:
            tok.encode_files(source)
        assert str(info.value) == (
            "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got " + message)
        assert getattr(info.value, "__notes__", []) == []


def test_parallel_must_be_a_flag(r50k):
    with pytest.raises(TypeError) as info:
        r50k.encode_files([], parallel=1)
    assert info.value.__notes__ == ["while processing 'parallel'"]
    with pytest.raises(TypeError):
        r50k.encode_files([], True)  # keyword-only
    assert len(r50k.encode_files([], parallel=np.bool_(False))) == 0


# ---- The interpreter lock ----------------------------------------------------------------------


def test_other_threads_run_during_a_call(r50k_path, corpus):
    tok = core.BPETokenizer.from_tiktoken(r50k_path)
    tok.encode_files([], parallel=False)  # imports done
    assert progress_during(lambda: tok.encode_files(str(corpus.jsonl) + ".gz", parallel=False)) > 10


# ---- Large input -------------------------------------------------------------------------------

LARGE_BYTES = 256 << 20
# Room for the interpreter, the pool and the small buffers of a call.
MEMORY_SLACK = 64 << 20


@pytest.fixture(scope="module")
def large_files(data_files, tmp_path_factory):
    """A file of at least 256 MiB of English text, plain, as gzip and as zstd, in a temporary
    directory; and a smaller one for warming up."""
    root = tmp_path_factory.mktemp("large")
    english = b"".join(data_files.path(name).read_bytes() for name in data_files.corpus_names()
                       if name.startswith("text/en_"))
    data = english * (LARGE_BYTES // len(english) + 1)
    plain = root / "large.txt"
    plain.write_bytes(data)
    # A zstd frame that announces its size; gzip members of 32 MiB each, whose trailers announce
    # only their own size, so the buffer must grow.
    (root / "large.txt.zst").write_bytes(zstandard.ZstdCompressor(level=1).compress(data))
    step = 32 << 20
    with open(root / "large.txt.gz", "wb") as f:
        for i in range(0, len(data), step):
            f.write(gzip.compress(data[i : i + step], compresslevel=1, mtime=0))
    # The same kind of call on a part of the file: every worker slot then holds its fork (whose
    # caches are the object's, kept across calls) before the measured call.
    warm_up = root / "warm_up.txt"
    warm_up.write_bytes(data[: LARGE_BYTES // 10])
    return [str(plain), str(plain) + ".gz", str(plain) + ".zst"], len(data), str(warm_up)


def test_large_files_on_both_roads_within_memory(r50k_path, large_files):
    pytest.importorskip("awkward")
    paths, size, warm_up = large_files
    digests = set()
    for path in paths:
        for parallel in ("1", "0"):
            run = subprocess.run(
                [sys.executable, str(HERE / "files_memory_child.py"), str(r50k_path), path,
                 parallel, warm_up],
                capture_output=True, text=True, timeout=600,
            )
            assert run.returncode == 0, run.stderr
            got = json.loads(run.stdout)
            digests.add(got["digest"])
            # The file held once, the ids at most twice (chunk buffers and the result).
            limit = size + 2 * 4 * got["ids"] + MEMORY_SLACK
            assert got["growth"] < limit, (path, parallel, got["growth"] >> 20, limit >> 20)
    assert len(digests) == 1
