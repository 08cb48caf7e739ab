"""train_bpe: equal to the tokenizers package's BpeTrainer under "huggingface", equal to a plain
Python model of the loop under every rule, the same for every thread count and input kind, its
argument errors in order, and its output streams."""

import gzip
import json
import os
import pty
import select
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

import vornalith_core as core
from bpe_train_model import train_model
from conftest import REPO

sys.path.insert(0, str(REPO / "tools"))
from bpe_reference import hf_train  # noqa: E402

HERE = Path(__file__).resolve().parent
EOT = "<|endoftext|>"
RULES = ["huggingface", "raw_token_ids", "assembled_bytes"]


def documents_of(data: bytes):
    """The documents train_bpe counts under the default separator."""
    return [d.decode() for d in data.split(EOT.encode()) if d]


def assert_same_as_trainer(data, vocab_size: int, specials=(EOT,), documents=None):
    """train_bpe of `data` (bytes, or any other input with its `documents` given) against
    BpeTrainer on the same documents."""
    pytest.importorskip("tokenizers")
    if documents is None:
        documents = documents_of(data)
    theirs_vocab, theirs_merges = hf_train(documents, vocab_size, specials)
    vocab, merges = core.train_bpe(data, vocab_size, list(specials))
    assert merges == theirs_merges
    assert list(vocab) == list(range(len(vocab))), "ids in increasing order"
    # The trainer lists the special tokens first and the bytes by byte-level character; merged
    # tokens have the same ids.
    first_merged = 256 + len(set(specials))
    assert {i: t for i, t in vocab.items() if i >= first_merged} == {
        i: t for i, t in theirs_vocab.items() if i >= first_merged
    }
    assert set(vocab.values()) == set(theirs_vocab.values())
    return vocab, merges


# ---- Equal to BpeTrainer ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, vocab_size",
    [
        ("text/en_gutenberg_moby_dick.txt.xz", 5000),
        ("text/code_c_headers_usr_include.h.txt.xz", 10000),
        ("text/mixed_multilingual_sample.txt", 20000),
    ],
)
def test_equals_bpe_trainer_on_corpora(data_files, name, vocab_size):
    vocab, merges = assert_same_as_trainer(data_files.text(name).encode(), vocab_size)
    assert len(vocab) == vocab_size


def test_equals_bpe_trainer_on_a_json_lines_source(data_files):
    path = data_files.path("text/documents_multilingual.jsonl")
    documents = [json.loads(line)["text"] for line in path.read_bytes().split(b"\n") if line.strip()]
    assert len(documents) == 3588
    vocab, merges = assert_same_as_trainer(core.JsonlFileSource([str(path)]), 20000,
                                           documents=documents)
    assert len(vocab) == 20000


@pytest.mark.parametrize(
    "data, merges",
    [
        (b"abc", [(b"a", b"b"), (b"ab", b"c")]),
        (b"aaa", [(b"a", b"a"), (b"aa", b"a")]),
    ],
)
def test_inputs_too_small_to_fill_the_vocabulary(data, merges):
    # The loop stops when no pair occurs any more instead of learning tokens from nothing.
    vocab, got = assert_same_as_trainer(data, 300, specials=())
    assert got == merges
    assert len(vocab) == 258


def test_merge_with_the_bytes_of_an_entry_reuses_its_id():
    # The special token "ab" holds the bytes of the first merge: both trainers record the merge
    # and keep the one id, so no byte string has two.
    vocab, merges = assert_same_as_trainer(b"ab abc ab abc xab", 300, specials=("ab",))
    assert merges[0] == (b"a", b"b")
    assert list(vocab.values()).count(b"ab") == 1


def test_special_tokens_given_twice_get_two_ids():
    vocab, merges = core.train_bpe(b"abab", 300, [EOT, EOT])
    assert vocab[256] == vocab[257] == EOT.encode()
    assert vocab[258] == b"ab"


# ---- Every rule against the model ------------------------------------------------------------


@pytest.fixture(scope="module")
def oracle_counts():
    pytest.importorskip("regex")
    import pretoken_oracle

    def counts(data: bytes):
        total = Counter()
        for doc in documents_of(data):
            total.update(p.encode() for p in pretoken_oracle.pretokens(0, doc))
        return dict(total)

    return counts


SLICES = ["text/en_gutenberg_moby_dick.txt.xz", "text/code_python311_stdlib.py.txt.xz",
          "text/mixed_multilingual_sample.txt"]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("name", SLICES)
def test_equals_the_model(data_files, oracle_counts, name, rule):
    data = data_files.text(name)[:60000].encode()
    expected = train_model(oracle_counts(data), 1000, [EOT], rule)
    assert core.train_bpe(data, 1000, [EOT], rule) == expected


def test_rules_settle_ties_their_own_way():
    # ab and space-a, once each: byte ids put the space first, byte-level ranks the letter.
    assert core.train_bpe(b"ab a", 257, [], "raw_token_ids")[1] == [(b" ", b"a")]
    assert core.train_bpe(b"ab a", 257, [], "assembled_bytes")[1] == [(b" ", b"a")]
    assert core.train_bpe(b"ab a", 257, [], "huggingface")[1] == [(b"a", b"b")]


# ---- Threads and input kinds -----------------------------------------------------------------


def test_thread_count_does_not_change_the_result(data_files, tmp_path):
    # At 2000 merges on this corpus most pairs are held by more words than twice the threads, so
    # the rewrite runs on the pool.
    path = data_files.path("text/en_gutenberg_moby_dick.txt.xz")
    results = {}
    for threads in sorted({1, 2, os.cpu_count() or 1}):
        result_file = tmp_path / f"result-{threads}.json"
        run = subprocess.run(
            [sys.executable, str(HERE / "counts_child.py"), "train", str(result_file), "2000",
             str(path)],
            env=dict(os.environ, VORNALITH_NUM_THREADS=str(threads)),
            capture_output=True, timeout=900,
        )
        assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
        results[threads] = json.loads(result_file.read_text())
    first = results.pop(1)
    assert set(first) == set(RULES)
    for threads, result in results.items():
        assert result == first, threads


def zstd_frames(data: bytes, frames: int = 3) -> bytes:
    try:
        import zstandard
    except ImportError:
        if os.environ.get("CI"):
            raise
        pytest.skip("the zstandard package is not installed")
    step = -(-len(data) // frames)
    compressor = zstandard.ZstdCompressor(level=3)
    return b"".join(compressor.compress(data[i : i + step]) for i in range(0, len(data), step))


def test_bytes_paths_and_file_sources_train_alike(data_files, tmp_path):
    data = data_files.text("text/en_gutenberg_sherlock_holmes.txt.xz").encode()[:200000]
    data = EOT.encode().join(data[i : i + 5000] for i in range(0, len(data), 5000))
    path = tmp_path / "corpus.txt"
    path.write_bytes(data)
    (tmp_path / "corpus.txt.gz").write_bytes(gzip.compress(data, mtime=0))
    (tmp_path / "corpus.txt.zst").write_bytes(zstd_frames(data))
    half = data.index(EOT.encode(), len(data) // 2)
    (tmp_path / "first.txt").write_bytes(data[:half])
    (tmp_path / "second.txt.gz").write_bytes(gzip.compress(data[half:], mtime=0))
    expected = core.train_bpe(data, 800, [EOT])
    assert core.train_bpe(str(path), 800, [EOT]) == expected
    assert core.train_bpe(path, 800, [EOT]) == expected
    assert core.train_bpe(type("B", (bytes,), {})(data), 800, [EOT]) == expected
    for names in [["corpus.txt"], ["corpus.txt.gz"], ["corpus.txt.zst"], ["first.txt", "second.txt.gz"]]:
        source = core.TextFileSource([tmp_path / n for n in names], separator=EOT.encode())
        assert core.train_bpe(source, 800, [EOT]) == expected, names
    # The source cuts its own documents: the separator argument plays no part.
    source = core.TextFileSource([path], separator=EOT.encode())
    assert core.train_bpe(source, 800, [EOT], separator=b"") == expected
    assert core.train_bpe(core.TextFileSource([path]), 800, [EOT]) == core.train_bpe(
        data, 800, [EOT], separator=b"")


def test_compressed_paths_are_read_decompressed(data_files, tmp_path):
    text = data_files.text("text/en_gutenberg_sherlock_holmes.txt.xz").encode()[:60000]
    data = EOT.encode().join(text[i : i + 3000] for i in range(0, len(text), 3000))
    half = len(data) // 2
    stored = {
        "t.txt": data,
        "t.txt.gz": gzip.compress(data[:half], mtime=0) + gzip.compress(data[half:], mtime=0),
        "t.txt.zst": zstd_frames(data),
        "t.txt.zstd": zstd_frames(data, frames=1),
        "t.jsonl": data,  # a path named .jsonl is text like any other
    }
    for name, contents in stored.items():
        (tmp_path / name).write_bytes(contents)
    for separator in [None, b"\n\n", b""]:
        want = core.train_bpe(data, 300, [], separator=separator)
        for name in stored:
            assert core.train_bpe(tmp_path / name, 300, [], separator=separator) == want, name
        source_separator = EOT.encode() if separator is None else separator
        for name in ["t.txt.gz", "t.txt.zst"]:
            source = core.TextFileSource([tmp_path / name], separator=source_separator)
            assert core.train_bpe(source, 300, []) == want, name


def test_damaged_compressed_paths(tmp_path):
    text = b"text " * 50000
    for name, contents, message in [
        ("cut.txt.gz", gzip.compress(text, mtime=0)[:-1], "unexpected end of file"),
        ("cut.txt.zst", zstd_frames(text, frames=1)[:-4], "incomplete frame"),
    ]:
        path = tmp_path / name
        path.write_bytes(contents)
        with pytest.raises(OSError) as info:
            core.train_bpe(str(path), 300, [])
        assert type(info.value) is OSError
        assert str(info.value) == f'Failed to read file "{path}": {message}'


FILE_SOURCES_SNIPPET = """
import hashlib, sys, vornalith_core as core
jsonl, text = sys.argv[1:]
for source in [core.JsonlFileSource([jsonl]), core.TextFileSource([text], b"<|endoftext|>")]:
    print(hashlib.sha256(repr(core.train_bpe(source, 400, [])).encode()).hexdigest())
"""


def test_file_sources_train_alike_on_every_thread_count(data_files, tmp_path):
    # Compressed files are read by one job and counted by the others: many batches of documents.
    jsonl = tmp_path / "docs.jsonl.zst"
    jsonl.write_bytes(zstd_frames(data_files.path("text/documents_multilingual.jsonl").read_bytes()))
    moby = data_files.text("text/en_gutenberg_moby_dick.txt.xz").encode()
    text = tmp_path / "moby.txt.gz"
    text.write_bytes(gzip.compress(EOT.encode().join(moby.split(b"\n\n")) * 3, mtime=0))
    digests = set()
    for threads in sorted({1, 2, 3, os.cpu_count() or 1}):
        run = subprocess.run(
            [sys.executable, "-c", FILE_SOURCES_SNIPPET, str(jsonl), str(text)],
            env=dict(os.environ, VORNALITH_NUM_THREADS=str(threads)), capture_output=True,
            timeout=600,
        )
        assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
        digests.add(run.stdout)
    assert len(digests) == 1


def file_source_failure(tmp_path, case):
    """A source with one file that cannot be counted whole, that file, and the failure's text."""
    good = tmp_path / "good.txt"
    good.write_bytes(b"some text" + EOT.encode() + b"more text")
    lines = b'{"text": "a"}\n{"txt": "b"}\n{"text": "c"}\n'
    if case == "missing file":
        bad = tmp_path / "missing.txt"
        return core.TextFileSource([good, bad, good]), bad, "No such file or directory (os error 2)"
    if case == "truncated gzip":
        bad = tmp_path / "cut.txt.gz"
        bad.write_bytes(gzip.compress(b"text " * 50000, mtime=0)[:-1])
        return core.TextFileSource([good, bad]), bad, "unexpected end of file"
    if case == "two objects on a gzip line":
        bad = tmp_path / "two.jsonl.gz"
        bad.write_bytes(gzip.compress(b'{"text": "a"}\n{"text": "b"} {"text": "c"}\n', mtime=0))
        return core.JsonlFileSource([bad]), bad, "line 2: text after the JSON object"
    if case == "bad line":
        bad = tmp_path / "bad.jsonl"
        bad.write_bytes(lines)
    else:
        bad = tmp_path / "bad.jsonl.gz"
        bad.write_bytes(gzip.compress(lines, mtime=0))
    return core.JsonlFileSource([bad]), bad, "line 2: missing field `text`"


@pytest.mark.parametrize("case", ["missing file", "truncated gzip", "bad line", "bad gzip line",
                                  "two objects on a gzip line"])
def test_file_source_failures(tmp_path, case):
    source, bad, text = file_source_failure(tmp_path, case)
    with pytest.raises(OSError) as info:
        core.train_bpe(source, 300, [EOT])
    assert type(info.value) is OSError
    assert str(info.value) == f"FileSource processing failed: {bad}: {text}"


FILE_SOURCE_SNIPPET = """
import sys, vornalith_core as core
core.train_bpe(core.TextFileSource(sys.argv[1:], separator=b"<|endoftext|>"), 270, [])
"""


def test_file_source_lines(tmp_path):
    plain, zst = tmp_path / "a.txt", tmp_path / "b.txt.zst"
    plain.write_bytes(b"the cat" + EOT.encode() + b"the hat")
    zst.write_bytes(zstd_frames(b"the bat" + EOT.encode(), frames=1))
    run = subprocess.run(
        [sys.executable, "-c", FILE_SOURCE_SNIPPET, str(plain), str(zst)],
        env=dict(os.environ, VORNALITH_NUM_THREADS="3"), capture_output=True, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stderr.decode().splitlines(keepends=True)
    assert lines[0] == "FileSource: processing 2 files across 3 threads\n"
    separator = "Some([60, 124, 101, 110, 100, 111, 102, 116, 101, 120, 116, 124, 62])"
    # The files are counted as pool tasks: their lines come in either order.
    assert sorted(line for line in lines[1:] if line.startswith("Processing ")) == [
        f"Processing {plain} (Text {{ separator: {separator} }}, None)\n",
        f"Processing {zst} (Text {{ separator: {separator} }}, Zstd)\n",
    ]
    # The plain file is counted as a buffer, with its two lines; the bar is not drawn on a pipe.
    assert [line for line in lines if line.startswith("Using ")] == [
        "Using 3 threads for pretokenization\n"]
    assert len(lines) == 5, lines


def test_default_separator_is_end_of_text():
    data = b"one two" + EOT.encode() + b"two three" + EOT.encode() + b"three one"
    expected = core.train_bpe(data, 300, [EOT])
    assert core.train_bpe(data, 300, [EOT], "huggingface", None) == expected
    assert core.train_bpe(data, 300, [EOT], separator=EOT.encode()) == expected
    assert core.train_bpe(data, 300, [EOT], separator=b"") != expected  # one document


@pytest.mark.parametrize("data", [b"", None])
def test_empty_input_makes_no_merge(tmp_path, data):
    if data is None:
        data = tmp_path / "empty.txt"
        data.write_bytes(b"")
    vocab, merges = core.train_bpe(data, 1000, ["<s>"])
    assert merges == []
    assert vocab == {**{b: bytes([b]) for b in range(256)}, 256: b"<s>"}


def test_a_vocab_size_below_the_start_returns_the_start():
    vocab, merges = core.train_bpe(b"abab abab", 10, ["<a>", "<b>"])
    assert len(vocab) == 258 and merges == []


# ---- Errors, in the order they are checked ---------------------------------------------------


def internal_failure(text):
    return pytest.raises(BaseException, match=text)


@pytest.mark.parametrize(
    "args, kwargs, error, message, note",
    [
        ((), {}, TypeError, "missing 3 required positional arguments", None),
        ((b"", 300, []), {"tie": "x"}, TypeError, "unexpected keyword argument 'tie'", None),
        ((b"", "300", []), {}, TypeError, None, "vocab_size"),
        ((b"", -1, []), {}, OverflowError, None, "vocab_size"),
        ((b"", 2**64, []), {}, OverflowError, None, "vocab_size"),
        ((b"", 300, "abc"), {}, TypeError, "a str is not a list", "special_tokens"),
        ((b"", 300, [b"x"]), {}, TypeError, "'bytes' object is not an instance of 'str'",
         "special_tokens"),
        ((b"", 300, 5), {}, TypeError, "not an instance of 'Sequence'", "special_tokens"),
        ((b"", 300, [], 1), {}, TypeError, "'int' object is not an instance of 'str'",
         "tie_breaking"),
        ((b"", 300, []), {"separator": "x"}, TypeError, "not an instance of 'bytes'", "separator"),
        ((b"", 300, []), {"separator": bytearray(b"x")}, TypeError, "not an instance of 'bytes'",
         "separator"),
    ],
)
def test_argument_errors(args, kwargs, error, message, note):
    with pytest.raises(error, match=message) as info:
        core.train_bpe(*args, **kwargs)
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_vocab_size_limit():
    with internal_failure("^vocab_size must be less than 2\\^32$") as info:
        core.train_bpe(b"abc", 2**32, [])
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    # Nothing is reserved by vocab_size: a small input ends at once.
    vocab, merges = core.train_bpe(b"abc", 2**32 - 1, [])
    assert len(merges) == 2


@pytest.mark.parametrize(
    "text, shown",
    [("HuggingFace", '"HuggingFace"'), ('a"b\\c\td\n', '"a\\"b\\\\c\\td\\n"'),
     ("x\u0301\x07", '"x\\u{301}\\u{7}"')],
)
def test_tie_breaking_must_be_a_known_rule(text, shown):
    with pytest.raises(ValueError) as info:
        core.train_bpe(b"abc", 300, [], text)
    assert str(info.value) == (
        "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " + shown
    )


class BytesPath:
    def __fspath__(self):
        return b"corpus.txt"


@pytest.mark.parametrize("in_data", [bytearray(b"abc"), memoryview(b"abc"), 5, None, BytesPath()])
def test_in_data_of_no_accepted_kind(in_data):
    with pytest.raises(TypeError) as info:
        core.train_bpe(in_data, 300, [])
    assert str(info.value) == "in_data must be bytes, a path, or a FileSource"
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("name", ["corpus.parquet", "dir.x/data.parquet", "a.b.parquet"])
def test_parquet_paths_are_refused_before_any_file_access(tmp_path, name):
    with pytest.raises(RuntimeError) as info:
        core.train_bpe(str(tmp_path / name), 300, [])
    assert str(info.value) == (
        "The 'parquet' feature is not enabled in this build, cannot read parquet files"
    )


@pytest.mark.parametrize("name", ["corpus.PARQUET", ".parquet", "parquet", "missing.txt",
                                  "missing.txt.gz"])
def test_missing_files(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        core.train_bpe(name, 300, [])
    assert type(info.value) is OSError
    assert str(info.value) == (
        f'Failed to open file "{name}": No such file or directory (os error 2)'
    )


def test_path_bytes_outside_utf8_are_shown_escaped(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        core.train_bpe(os.fsdecode(b"caf\xe9.txt"), 300, [])
    assert str(info.value).startswith('Failed to open file "caf\\xe9.txt": ')


def test_a_directory_cannot_be_read(tmp_path):
    with pytest.raises(OSError, match=f'^Failed to open file "{tmp_path}": '):
        core.train_bpe(str(tmp_path), 300, [])


def test_checks_run_in_order():
    with pytest.raises(ValueError):
        core.train_bpe(bytearray(b"x"), 300, [], "nope")
    with internal_failure("vocab_size must be less than"):
        core.train_bpe(bytearray(b"x"), 2**32, [], "nope")
    with pytest.raises(TypeError, match="while processing|not an instance of 'str'"):
        core.train_bpe(b"x", 2**32, [], 5)  # conversions come before the checks


# ---- Output streams --------------------------------------------------------------------------


def test_output_lines(capfd):
    data = b"the cat and the hat" + EOT.encode() + b"the bat"
    unique = len(core.pretokenized_counts(data))
    capfd.readouterr()
    core.train_bpe(data, 270, [EOT])
    out, err = capfd.readouterr()
    assert out == f"{unique} unique words\nStarting merges\n"
    assert err.startswith("Using ") and err.count("\n") == 2, "no bar when stderr is no terminal"
    assert "\r" not in err and "\u2588" not in err


TRAIN_SNIPPET = """
import sys, vornalith_core as core
try:
    core.train_bpe(b"the cat and the hat " * 200, 300, ["<|endoftext|>"])
except BaseException as e:
    sys.__stderr__.write(f"RAISED {type(e).__name__}: {e}\\n")
    sys.exit(3)
"""


def test_progress_bar_on_a_terminal():
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", TRAIN_SNIPPET], stdout=subprocess.DEVNULL,
                             stderr=follower, stdin=subprocess.DEVNULL)
    os.close(follower)
    seen = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closes with the child
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    assert child.wait(timeout=60) == 0, seen
    text = seen.decode()
    assert "\u2588" in text
    # The terminal turns the final line feed into "\r\n"; the last redraw ends the bar.
    assert "300/300" in text.rstrip("\r\n").rsplit("\r", 1)[-1], text[-300:]


def test_no_bar_on_a_pipe():
    run = subprocess.run([sys.executable, "-c", TRAIN_SNIPPET], capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.decode().splitlines(keepends=True)
    assert len(lines) == 2 and lines[0].startswith("Using "), lines
    assert run.stdout.decode().endswith(" unique words\nStarting merges\n")


def test_stdout_that_cannot_be_written_raises_the_internal_failure(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with open("/dev/full", "w") as full:
        run = subprocess.run([sys.executable, "-c", TRAIN_SNIPPET], stdout=full,
                             capture_output=False, stderr=subprocess.PIPE, timeout=120)
    assert run.returncode == 3, run.stderr
    assert (
        "RAISED InternalFailure: failed printing to stdout: No space left on device (os error 28)"
        in run.stderr.decode()
    )
