"""BPETokenizer: loading, single-text encode and decode, the vocabulary views, borrows, and ids
equal to tiktoken's on real text."""

import pathlib
import random
import threading

import numpy as np
import pytest

import vornalith_core as core
from conftest import TINY_EMPTY_ID, on_path, write_tiktoken


@pytest.fixture
def tiny(tiny_tiktoken):
    return core.BPETokenizer.from_tiktoken(tiny_tiktoken)


@pytest.fixture(scope="session")
def r50k(r50k_path):
    return core.BPETokenizer.from_tiktoken(r50k_path)


def internal_failure(call):
    """Runs `call`, which must fail with the internal-failure exception; returns the exception."""
    with pytest.raises(BaseException) as info:
        call()
    exc = info.value
    assert type(exc).__name__ == "InternalFailure"
    assert type(exc).__module__ == "vornalith_core"
    assert not isinstance(exc, Exception)
    assert len(exc.args) == 1 and isinstance(exc.args[0], str)
    return exc


# ---- Loading ---------------------------------------------------------------------------------


def test_r50k_loads(r50k):
    assert r50k.vocab_size == 50257
    assert repr(r50k) == (
        "Tokenizer { vocab_size: 50257, merges_count: 50000, pair_ranks: true, "
        "byte_remapping: true }"
    )
    assert r50k.encode("<|endoftext|>").tolist() == [50256]


def test_missing_file_is_a_runtime_error_with_the_report(tmp_path):
    missing = tmp_path / "missing.tiktoken"
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_tiktoken(missing)
    text = info.value.args[0]
    assert text.startswith(f"Failed to read {missing}\n\nCaused by:\n    No such file or directory")
    assert "\n\nLocation:\n    src/" in text


def test_contents_not_utf8_are_a_runtime_error_without_the_path(tmp_path):
    path = tmp_path / "bad.tiktoken"
    path.write_bytes(b"\xff 0\n")
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_tiktoken(path)
    assert info.value.args[0].startswith("stream did not contain valid UTF-8\n\nLocation:")


def test_malformed_line_is_an_internal_failure(tmp_path):
    path = tmp_path / "bad.tiktoken"
    path.write_text("QQ==\t0\n")
    internal_failure(lambda: core.BPETokenizer.from_tiktoken(path))


def test_default_constructor_loads_from_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "data" / "tokenizers").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    expected = home / "data" / "tokenizers" / "r50k_base.tiktoken"
    with pytest.raises(RuntimeError, match=f"^Failed to read {expected}\n"):
        core.BPETokenizer()
    write_tiktoken(expected, [bytes([b]) for b in range(256)])
    tok = core.BPETokenizer()
    assert type(tok) is core.BPETokenizer
    assert tok.vocab_size == 257


# ---- encode ----------------------------------------------------------------------------------


def test_encode_returns_a_uint32_array_over_the_native_buffer(r50k):
    ids = r50k.encode("Hello world")
    assert ids.dtype == np.uint32 and ids.ndim == 1
    assert ids.tolist() == [15496, 995]
    assert not ids.flags.owndata and ids.base is not None
    assert type(ids.base).__name__ == "PyCapsule"
    ids[0] = 7  # the array owns its buffer alone
    assert r50k.encode("Hello world").tolist() == [15496, 995]


@pytest.mark.parametrize("empty", ["", b"", bytearray()])
def test_encode_empty(r50k, empty):
    ids = r50k.encode(empty)
    assert ids.shape == (0,) and ids.dtype == np.uint32


def test_encode_str_bytes_and_bytearray_agree(r50k):
    text = "Grüße, 世界! It's 2024…"
    expected = r50k.encode(text).tolist()
    data = text.encode()
    assert r50k.encode(data).tolist() == expected
    assert r50k.encode(bytearray(data)).tolist() == expected
    assert r50k.encode(input=type("S", (str,), {})(text)).tolist() == expected


class BytesPath:
    def __fspath__(self):
        return b"doc.txt"


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "expected str or bytes, got <class 'int'>"),
        (memoryview(b"a"), "expected str or bytes, got <class 'memoryview'>"),
        (pathlib.PurePosixPath("a"),
         "expected str or bytes, got <class 'pathlib.PurePosixPath'>; to encode files, use "
         "encode_files"),
        (BytesPath(), f"expected str or bytes, got {BytesPath}"),
    ],
)
def test_encode_refuses_other_objects(tiny, value, message):
    with pytest.raises(TypeError) as info:
        tiny.encode(value)
    assert str(info.value) == message
    assert tiny.encode("abc").tolist() == [257]  # no borrow left behind


@pytest.mark.parametrize("text", ["a\ud800", "\udc80"])
def test_encode_of_a_str_without_utf8_form_says_why(tiny, text):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        tiny.encode(text)
    assert tiny.encode("abc").tolist() == [257]


# ---- decode ----------------------------------------------------------------------------------

IDS = [104, 257, 0, 255, 256, 99]
IDS_BYTES = b"h" + b"abc" + b"\x00\xff" + b"ab" + b"c"


@pytest.mark.parametrize(
    "tokens",
    [
        IDS,
        tuple(IDS),
        np.array(IDS, dtype=np.uint32),
        np.array(IDS, dtype=np.int64),
        np.array(IDS, dtype=np.int32),
        np.array(IDS, dtype=np.uint64),
        np.array(IDS, dtype=np.uint16),  # other dtypes go through the sequence conversion
        np.array(IDS, dtype=">u4"),  # so do other byte orders
        np.repeat(np.array(IDS, dtype=np.uint32), 2)[::2],  # strided view
        np.array(IDS[::-1], dtype=np.uint32)[::-1],  # negative stride
        np.repeat(np.array(IDS, dtype=np.int64), 3)[::3],
        np.frombuffer(b"\0" + np.array(IDS, dtype=np.uint32).tobytes(), np.uint32, len(IDS), 1),
        [np.int64(i) for i in IDS],
    ],
    ids=lambda t: type(t).__name__ + str(getattr(t, "dtype", "")),
)
def test_decode_inputs(tiny, tokens):
    assert tiny.decode(tokens) == IDS_BYTES


def test_decode_misaligned_array_is_read(tiny):
    buf = np.frombuffer(b"\0" + np.array(IDS, dtype=np.uint32).tobytes(), np.uint32, len(IDS), 1)
    assert not buf.flags.aligned
    assert tiny.decode(buf) == IDS_BYTES


@pytest.mark.parametrize(
    "tokens", [[], (), np.array([], dtype=np.uint32), np.array([], dtype=np.int64), b""]
)
def test_decode_nothing(tiny, tokens):
    assert tiny.decode(tokens) == b""


@pytest.mark.parametrize(
    "tokens, message",
    [
        (np.array([1, -1], dtype=np.int64), "token id -1 does not fit in uint32"),
        (np.array([-5], dtype=np.int32), "token id -5 does not fit in uint32"),
        (np.array([2**32], dtype=np.uint64), "token id 4294967296 does not fit in uint32"),
        (np.array([2**63 + 1], dtype=np.uint64), f"token id {2**63 + 1} does not fit in uint32"),
        (np.array([0, 2**40], dtype=np.int64)[::-1], f"token id {2**40} does not fit in uint32"),
    ],
)
def test_decode_typed_arrays_out_of_range(tiny, tokens, message):
    with pytest.raises(OverflowError) as info:
        tiny.decode(tokens)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "tokens", ["abc", np.zeros((2, 2), dtype=np.uint32), [[1]], 5, {1: 2}.keys()]
)
def test_decode_refuses(tiny, tokens):
    with pytest.raises(TypeError):
        tiny.decode(tokens)


def test_decode_reads_a_read_only_uint32_array(tiny):
    ids = np.array(IDS, dtype=np.uint32)
    ids.flags.writeable = False  # nothing writes to it
    assert tiny.decode(ids) == IDS_BYTES


def test_decode_while_another_thread_rewrites_the_array(r50k):
    # NumPy releases the interpreter lock inside large copies, so the ids may change while decode
    # runs: each decode sees some mix of the two contents, and never writes out of bounds.
    n = 1_000_000
    arr = np.zeros(n, np.uint32)
    high, low = np.full(n, 50255, np.uint32), np.zeros(n, np.uint32)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            np.copyto(arr, high)
            np.copyto(arr, low)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        entry = len(r50k.decode([50255]))
        for _ in range(100):
            out = r50k.decode(arr)
            assert n <= len(out) <= n * entry
    finally:
        stop.set()
        writer.join()


def test_decode_out_of_range_id_is_an_internal_failure(tiny):
    assert tiny.decode(list(range(tiny.vocab_size))) != b""
    exc = internal_failure(lambda: tiny.decode([1, tiny.vocab_size]))
    assert str(tiny.vocab_size) in exc.args[0]
    internal_failure(lambda: tiny.decode(np.array([2**32 - 1], dtype=np.uint32)))
    # The object stays usable: no borrow is left behind, shared or exclusive.
    assert tiny.encode("ab").tolist() == [256]
    assert tiny.decode([256]) == b"ab"


def test_empty_entry(tiny):
    assert tiny.decode([TINY_EMPTY_ID, 97]) == b"a"
    vocab = tiny.vocab
    assert TINY_EMPTY_ID not in vocab
    assert len(vocab) == tiny.vocab_size - 1


# ---- Views -----------------------------------------------------------------------------------


def test_vocab_and_merges(tiny, r50k):
    vocab = tiny.vocab
    assert list(vocab) == sorted(vocab)
    assert vocab[97] == b"a" and vocab[257] == b"abc" and vocab[259] == b"<|endoftext|>"
    assert tiny.merges == [(b"a", b"b"), (b"ab", b"c")]
    assert tiny.vocab is not tiny.vocab  # built afresh each time

    r50k_merges = r50k.merges
    assert len(r50k_merges) == 50000
    assert r50k_merges[:2] == [(b" ", b"t"), (b" ", b"a")]
    r50k_vocab = r50k.vocab
    assert all(r50k_vocab[256 + i] == a + b for i, (a, b) in enumerate(r50k_merges))


def test_no_merges(tmp_path):
    path = write_tiktoken(tmp_path / "bytes.tiktoken", [bytes([b]) for b in range(256)])
    tok = core.BPETokenizer.from_tiktoken(path)
    assert tok.merges == []
    assert repr(tok) == (
        "Tokenizer { vocab_size: 257, merges_count: 0, pair_ranks: true, byte_remapping: false }"
    )


# ---- Borrows ---------------------------------------------------------------------------------


class Hook:
    """An id (through __index__) or a path (through __fspath__) that runs a call while the
    tokenizer is busy converting it, and keeps what the call gave or raised."""

    def __init__(self, call, value):
        self.call, self.value, self.outcome = call, value, None

    def _run(self):
        try:
            self.outcome = self.call()
        except RuntimeError as e:
            self.outcome = e

    def __index__(self):
        self._run()
        return self.value

    def __fspath__(self):
        self._run()
        return self.value


def test_encode_conflicts_with_a_decode_in_progress(tiny):
    inner = Hook(lambda: tiny.encode("ab"), 97)
    assert tiny.decode([inner]) == b"a"
    assert isinstance(inner.outcome, RuntimeError) and str(inner.outcome) == "Already borrowed"
    # Shared uses go together.
    inner = Hook(lambda: (tiny.vocab_size, tiny.decode([98]), repr(tiny)), 97)
    assert tiny.decode([inner]) == b"a"
    assert inner.outcome[:2] == (260, b"b")


def test_shared_uses_conflict_with_an_encode_in_progress(tiny):
    for call, message in [
        (lambda: tiny.vocab_size, "Already mutably borrowed"),
        (lambda: tiny.decode([97]), "Already mutably borrowed"),
        (lambda: tiny.merges, "Already mutably borrowed"),
        (lambda: repr(tiny), "Already mutably borrowed"),
        (lambda: tiny.encode("a"), "Already borrowed"),
    ]:
        # encode converts its input after taking the object: a path-like input is asked for its
        # path while the exclusive borrow is held, then refused.
        inner = Hook(call, "doc.txt")
        with pytest.raises(TypeError, match="use encode_files"):
            tiny.encode(inner)
        assert isinstance(inner.outcome, RuntimeError) and str(inner.outcome) == message
    assert tiny.encode("abc").tolist() == [257]
    assert tiny.vocab_size == 260


# ---- The processor-path hook -----------------------------------------------------------------


def test_processor_path_hook(tiny):
    paths = core.BPETokenizer._processor_paths()
    assert paths[0] == "scalar" and set(paths) <= {"scalar", "avx2", "avx512"}
    for path in paths:
        other = tiny._with_processor_path(path)
        assert type(other) is core.BPETokenizer and other is not tiny
        assert other.encode("abc ab").tolist() == tiny.encode("abc ab").tolist()
    for value, exc_type, message in [
        ("sse", ValueError, "unknown processor path 'sse' (expected 'scalar', 'avx2' or 'avx512')"),
        (1, TypeError, "'int' object is not an instance of 'str'"),
    ]:
        with pytest.raises(exc_type) as info:
            tiny._with_processor_path(value)
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'path'"]


# ---- Equality with tiktoken ------------------------------------------------------------------


def sample_lines(text, count, rng):
    lines = text.splitlines(keepends=True)
    return lines[:count] + rng.sample(lines, min(count, len(lines)))


def test_ids_equal_tiktoken_on_corpus_samples(r50k, r50k_tiktoken, data_files, processor_path):
    r50k = on_path(r50k, processor_path)
    rng = random.Random(50)
    for name in data_files.corpus_names():
        text = data_files.text(name)
        docs = sample_lines(text, 40, rng) + [text[:20000]]
        start = rng.randrange(max(1, len(text) - 20000))
        docs.append(text[start : start + 20000])
        for doc in docs:
            ids = r50k.encode(doc)
            expected = r50k_tiktoken.encode(doc, allowed_special="all")
            assert ids.tolist() == expected, (name, doc[:200])
            assert r50k.decode(ids) == doc.encode()


def test_ids_equal_tiktoken_on_whole_files(r50k, r50k_tiktoken, data_files, processor_path):
    r50k = on_path(r50k, processor_path)
    for name in ["text/mixed_multilingual_sample.txt", "text/emoji_heavy_tweets_en_tweeteval.txt",
                 "text/csv_loghub_openssh_2k_structured.csv.xz"]:
        text = data_files.text(name)
        ids = r50k.encode(text)
        assert ids.tolist() == r50k_tiktoken.encode(text, allowed_special="all"), name
        assert r50k.decode(ids) == text.encode()


@pytest.mark.parametrize(
    "text",
    [
        "a<|endoftext|>b",
        "<|endoftext|><|endoftext|>",
        " " * 100 + "x",
        "x" * 5000,
        "\n\n\n  \t abc   ",
        "It's we'll they're I'VE",
        "٣٤ ½ Ⅷ 123456789",
        "e\u0301 \u00a0a \u3000 b\u2028c",
        "🤖🤖 👩‍👩‍👧‍👦!!",
    ],
)
def test_ids_equal_tiktoken_on_edge_cases(r50k, r50k_tiktoken, text, processor_path):
    tok = on_path(r50k, processor_path)
    assert tok.encode(text).tolist() == r50k_tiktoken.encode(text, allowed_special="all")
