"""BPETokenizer.encode_batch and encode_batch_list: every input form gives the ids of encode, with
and without the awkward package; parallel and serial results agree whatever the pool size; the
interpreter lock is released while a batch runs; conversion errors."""

import collections.abc
import inspect
import json
import os
import pathlib
import random
import sys
import threading
import time

import numpy as np
import pytest

import vornalith_core as core
from conftest import assert_same, flat_and_counts, on_path, progress_during


@pytest.fixture(scope="session")
def r50k(r50k_path):
    return core.BPETokenizer.from_tiktoken(r50k_path)


@pytest.fixture(scope="session")
def documents(data_files):
    """A few thousand documents of prose, code and many scripts, with empty ones and two of several
    MiB, which the parallel road cuts into fragments."""
    prose = data_files.text("text/en_gutenberg_sherlock_holmes.txt.xz").split("\n\n")[:300]
    code = data_files.text("text/code_python311_stdlib.py.txt.xz")
    lines = data_files.text("text/mixed_multilingual_sample.txt").splitlines()[:500]
    with open(data_files.path("text/documents_multilingual.jsonl"), encoding="utf-8") as f:
        records = [json.loads(line)["text"] for line in f][::4]
    english = "".join(
        data_files.text(name) for name in data_files.corpus_names() if name.startswith("text/en_")
    )
    docs = prose + code.split("\n\n")[:300] + lines + records + ["", "", " "]
    random.Random(7).shuffle(docs)
    # Long documents in the middle and at the end, empty ones at both edges.
    middle = len(docs) // 2
    docs[middle:middle] = [english, "", code]
    return [""] + docs + [english[: 3 << 20], ""]


@pytest.fixture(scope="session")
def expected(r50k, documents):
    """encode of every document: (flat ids, row lengths)."""
    rows = [r50k.encode(d) for d in documents]
    return np.concatenate(rows), np.array([len(r) for r in rows], dtype=np.int64)


def list_result_as_flat(rows):
    assert type(rows) is list and all(type(r) is list for r in rows)
    flat = np.array([i for r in rows for i in r], dtype=np.uint32)
    return flat, np.array([len(r) for r in rows], dtype=np.int64)


INPUT_FORMS = {
    "list of str": lambda docs: list(docs),
    "tuple of str": tuple,
    "list of bytes": lambda docs: [d.encode() for d in docs],
    "bytes and bytearray": lambda docs: [
        bytearray(d.encode()) if i % 3 == 0 else d.encode() for i, d in enumerate(docs)
    ],
    "numpy array of str": lambda docs: np.array(docs[:200], dtype=object).astype(str),
}


def awkward_forms():
    ak = pytest.importorskip("awkward")
    return {
        "awkward strings": ak.Array,
        "awkward bytestrings": lambda docs: ak.Array([d.encode() for d in docs]),
        "awkward slice": lambda docs: ak.Array(docs)[1:-1],
    }


def reference(documents, expected, inputs):
    """The expected result for the documents `inputs` holds (the numpy and slice forms hold a
    part)."""
    flat, counts = expected
    n = len(inputs)
    if n == len(documents):
        return flat, counts
    start = 1 if n == len(documents) - 2 else 0  # the slice drops the first and the last
    offsets = np.concatenate([[0], np.cumsum(counts)])
    return flat[offsets[start] : offsets[start + n]], counts[start : start + n]


# ---- Results equal encode --------------------------------------------------------------------


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("form", INPUT_FORMS)
def test_list_inputs_give_the_ids_of_encode(
    r50k, documents, expected, awkward_mode, form, parallel, processor_path
):
    r50k = on_path(r50k, processor_path)  # `expected` comes from encode on the fastest path
    inputs = INPUT_FORMS[form](documents)
    want = reference(documents, expected, inputs)
    result = r50k.encode_batch(inputs, parallel=parallel)
    if awkward_mode == "no awkward":
        assert type(result) is list and len(result) == len(inputs)
        # Views of one buffer, which the first array's base owns.
        assert all(r.base is result[0].base for r in result)
    assert_same(flat_and_counts(result), want)
    assert_same(list_result_as_flat(r50k.encode_batch_list(inputs, parallel=parallel)), want)


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("form", ["awkward strings", "awkward bytestrings", "awkward slice"])
def test_awkward_inputs_give_the_ids_of_encode(
    r50k, documents, expected, form, parallel, processor_path
):
    r50k = on_path(r50k, processor_path)
    inputs = awkward_forms()[form](documents)
    want = reference(documents, expected, inputs)
    assert_same(flat_and_counts(r50k.encode_batch(inputs, parallel=parallel)), want)
    assert_same(list_result_as_flat(r50k.encode_batch_list(inputs, parallel=parallel)), want)


def test_awkward_input_without_documents(r50k):
    ak = pytest.importorskip("awkward")
    for empty in (ak.Array(["a"])[0:0], ak.Array([b"a"])[0:0]):
        result = r50k.encode_batch(empty)
        assert isinstance(result, ak.Array) and len(result) == 0
        assert r50k.encode_batch_list(empty) == []


def test_awkward_documents_all_empty(r50k):
    ak = pytest.importorskip("awkward")
    assert r50k.encode_batch(ak.Array(["", "", ""])).tolist() == [[], [], []]
    assert r50k.encode_batch_list(ak.Array(["", "x", ""])) == [[], [87], []]


@pytest.mark.parametrize("parallel", [True, False])
def test_empty_batch(r50k, awkward_mode, parallel):
    result = r50k.encode_batch([], parallel=parallel)
    if awkward_mode == "awkward":
        import awkward as ak

        assert isinstance(result, ak.Array) and len(result) == 0
    else:
        assert result == []
    assert r50k.encode_batch_list([], parallel=parallel) == []


def test_result_owns_the_native_buffer_without_awkward(r50k, monkeypatch):
    monkeypatch.setitem(sys.modules, "awkward", None)
    one = r50k.encode_batch(["Hello world"])
    assert len(one) == 1 and one[0].tolist() == [15496, 995]
    flat = one[0].base
    assert flat.dtype == np.uint32 and type(flat.base).__name__ == "PyCapsule"


# ---- Parallel equals serial, whatever the pool ----------------------------------------------


@pytest.mark.parametrize("threads", ["1", str(os.cpu_count() or 1)])
@pytest.mark.parametrize("lpt", [True, False])
def test_parallel_equals_serial_for_any_pool(
    r50k_path, documents, expected, tmp_path, threads, lpt
):
    pytest.importorskip("awkward")
    from batch_digest_child import digest, digests_in_child

    env = dict(os.environ, VORNALITH_NUM_THREADS=threads)
    env.pop("VORNALITH_NO_LPT", None)
    if not lpt:
        env["VORNALITH_NO_LPT"] = "1"
    want = digest(*expected)
    assert digests_in_child(r50k_path, documents, tmp_path, env) == {
        "parallel": want, "parallel_again": want, "serial": want}


def mangled(rng, text: bytes) -> bytes:
    """`text` with stray continuation bytes, lead bytes without their continuations, overlong and
    surrogate forms and bytes that never occur in UTF-8 sprinkled in."""
    bad = [b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xed\xa0\x80",
           b"\xf5", b"\xff", b"\xfe\xfe"]
    out = bytearray()
    for i in range(0, len(text), 97):
        out += text[i : i + 97]
        out += rng.choice(bad)
    return bytes(out)


@pytest.mark.parametrize("parallel", [True, False])
def test_invalid_utf8_rows_decode_to_their_documents(r50k, documents, parallel):
    rng = random.Random(11)
    docs = [mangled(rng, d.encode()) for d in documents[::25]]
    docs += [mangled(rng, documents[len(documents) // 2].encode()), b"\xff", b"\xe2\x82", b""]
    rows = r50k.encode_batch_list(docs, parallel=parallel)
    assert len(rows) == len(docs)
    for doc, row in zip(docs, rows):
        assert r50k.decode(row) == doc


# ---- The interpreter lock --------------------------------------------------------------------


# A batch that runs at least this long lets other threads be seen at work in its middle.
LONG_BATCH_SECONDS = 0.5


@pytest.fixture
def slow_batch(r50k_path, documents):
    """A fresh tokenizer and a batch it takes at least LONG_BATCH_SECONDS to encode serially: the
    documents are repeated until a (warm) serial batch of them runs that long, however fast the
    machine."""
    tok = core.BPETokenizer.from_tiktoken(r50k_path)
    # The first call may import awkward, whose Python code would let other threads run anyway.
    tok.encode_batch(["warm up"], parallel=False)
    docs = list(documents)
    for _ in range(12):
        start = time.perf_counter()
        tok.encode_batch(docs, parallel=False)
        if time.perf_counter() - start >= LONG_BATCH_SECONDS:
            break
        docs = docs * 2
    return tok, docs


def test_other_threads_run_during_a_batch(slow_batch):
    tok, docs = slow_batch
    # An awkward (or numpy) result is shaped in a moment: nearly all of the call is encoding with
    # the lock released. (Python lists of ids would be built under the lock for longer than the
    # encoding takes.)
    assert progress_during(lambda: tok.encode_batch(docs, parallel=False)) > 10


def test_encode_fails_at_once_while_a_batch_holds_the_object(slow_batch):
    tok, docs = slow_batch
    started = threading.Event()
    results = []

    def batch():
        started.set()
        results.append(tok.encode_batch_list(docs, parallel=False))

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    conflict = None
    try:
        while worker.is_alive() and conflict is None:
            try:
                tok.encode("x")
            except RuntimeError as e:
                conflict = e
    finally:
        worker.join()
    assert conflict is not None, "the batch ended before a conflict could be seen"
    assert str(conflict) == "Already borrowed"
    assert len(results) == 1 and len(results[0]) == len(docs)
    # The borrow is released, and shared uses were never refused.
    assert tok.encode("Hello world").tolist() == [15496, 995]
    assert tok.decode([15496, 995]) == b"Hello world"


def test_two_threads_run_batches_on_one_tokenizer(r50k_path, documents, expected):
    tok = core.BPETokenizer.from_tiktoken(r50k_path)
    barrier = threading.Barrier(4)
    results = {}

    def run(key, parallel, as_bytes):
        docs = [d.encode() for d in documents] if as_bytes else documents
        barrier.wait()
        results[key] = tok.encode_batch_list(docs, parallel=parallel)

    threads = [
        threading.Thread(target=run, args=(i, parallel, as_bytes))
        for i, (parallel, as_bytes) in enumerate(
            [(True, False), (True, True), (False, False), (False, True)]
        )
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [0, 1, 2, 3]
    for rows in results.values():
        assert_same(list_result_as_flat(rows), expected)


def test_str_documents_of_every_width_give_the_ids_of_their_utf8(r50k):
    """A batch turns str documents into UTF-8 itself (on the pool, many at a time): strings stored
    one, two and four bytes a character, with ASCII runs of every length around the eight it
    copies at once, give the ids of their UTF-8 bytes."""
    rng = random.Random(5)
    alphabet = ["a", " ", "\xe9", "\xff", "\u0416", "\u4e16", "\U0001f600", "\n", "z" * 7, "q" * 9]
    docs = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 60))) for _ in range(400)]
    docs += ["abcdefg\xe9", "abcdefgh\xe9", "abcdefghi\u4e16", "\xe9" * 17]
    want = [r50k.encode(d.encode()).tolist() for d in docs]
    for parallel in (True, False):
        assert r50k.encode_batch_list(docs, parallel=parallel) == want


def test_what_one_call_learns_serves_later_calls_on_other_threads(r50k_path, documents, expected):
    """One tokenizer's workers share what they learn and keep it across calls: a batch on half the
    documents, encode on some others, then the whole batch from another thread and a serial one
    (each finding and growing the tables the earlier ones filled) give the ids of encode on a
    tokenizer of its own."""
    tok = core.BPETokenizer.from_tiktoken(r50k_path)
    flat, counts = expected
    half = len(documents) // 2
    offsets = np.concatenate([[0], np.cumsum(counts)])
    assert_same(list_result_as_flat(tok.encode_batch_list(documents[:half])),
                (flat[: offsets[half]], counts[:half]))
    for i in range(half, half + 50):
        assert tok.encode(documents[i]).tolist() == flat[offsets[i] : offsets[i + 1]].tolist()
    results = {}
    worker = threading.Thread(target=lambda: results.update(rows=tok.encode_batch_list(documents)))
    worker.start()
    worker.join()
    assert_same(list_result_as_flat(results["rows"]), expected)
    assert_same(list_result_as_flat(tok.encode_batch_list(documents, parallel=False)), expected)


def test_results_stay_whole_while_later_batches_reuse_output_memory(r50k, documents, expected):
    """The output memory of a result that has gone serves a later batch; results still held are
    never written to."""
    pytest.importorskip("awkward")
    kept = []
    for i in range(6):
        result = r50k.encode_batch(documents)
        if i % 2:
            kept.append(result)  # the others go at once, leaving their memory to later calls
    for result in kept:
        assert_same(flat_and_counts(result), expected)


# ---- Arguments and conversion errors ---------------------------------------------------------


def failing_iteration():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                raise ValueError("boom")
            return "a"

    return Broken()


NOT_A_BATCH = "expected a list of str, a list of bytes, or an awkward Array of strings"
MIXED = "all documents in a batch must be of the same type (a list of str or a list of bytes)"
BAD_AWKWARD = "awkward input must be an array of strings or bytestrings"

# (inputs, message); None marks an awkward input built lazily.
CONVERSION_ERRORS = [
    ("one document", NOT_A_BATCH),
    (5, NOT_A_BATCH),
    (None, NOT_A_BATCH),
    ({"a": 1}, NOT_A_BATCH),
    ((d for d in ["a"]), NOT_A_BATCH),
    (failing_iteration(), NOT_A_BATCH),
    (b"ab", NOT_A_BATCH),  # one document where a batch was expected
    (bytearray(b"ab"), NOT_A_BATCH),
    (["a", b"b"], MIXED),
    ([bytearray(b"a"), "b"], MIXED),
    (["a", 5, b"b"], "expected str or bytes, got <class 'int'>"),
    ([5, "a"], "expected str or bytes, got <class 'int'>"),
    ([memoryview(b"a")], "expected str or bytes, got <class 'memoryview'>"),
    (["a", pathlib.Path("doc.txt")],
     f"expected str or bytes, got {type(pathlib.Path())}; to encode files, use encode_files"),
]

AWKWARD_ERRORS = [
    (lambda ak: ak.Array([1, 2, 3]), BAD_AWKWARD),
    (lambda ak: ak.Array([[1.5], [2.5]]), BAD_AWKWARD),
    (lambda ak: ak.Array([[1, 2], [3]]), BAD_AWKWARD),
    # Missing documents: not an array of strings.
    (lambda ak: ak.Array(["ab", None, "cde"]), BAD_AWKWARD),
]


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
@pytest.mark.parametrize("inputs, message", CONVERSION_ERRORS)
def test_conversion_errors(r50k, method, inputs, message):
    with pytest.raises(TypeError) as info:
        getattr(r50k, method)(inputs)
    assert type(info.value) is TypeError and str(info.value) == message
    assert getattr(info.value, "__notes__", []) == []


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
@pytest.mark.parametrize("others", [0, 40], ids=["alone", "among many converted on the pool"])
def test_a_str_without_utf8_form_in_a_batch_says_why(r50k, method, others):
    docs = ["a"] + ["d\xe9j\xe0 \u4e16\u754c \U0001f600"] * others + ["b\ud800"] + ["\xe9"] * others
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        getattr(r50k, method)(docs)


class Boastful(collections.abc.Sequence):
    """A sequence whose length claims far more items than it holds."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]  # IndexError past the real items ends the iteration


def test_a_claimed_length_reserves_nothing_beyond_the_items(r50k):
    assert r50k.encode_batch_list(Boastful(["Hello", " world"])) == [[15496], [995]]
    assert r50k.decode(Boastful([15496, 995])) == b"Hello world"
    assert core.PadTruncate(0, prefix=Boastful([1, 2])).prefix == [1, 2]


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
@pytest.mark.parametrize("build, message", AWKWARD_ERRORS)
def test_awkward_conversion_errors(r50k, method, build, message):
    ak = pytest.importorskip("awkward")
    with pytest.raises(TypeError) as info:
        getattr(r50k, method)(build(ak))
    assert str(info.value) == message


def test_awkward_failure_of_to_numpy_is_raised_unchanged(r50k):
    ak = pytest.importorskip("awkward")
    nested = ak.Array([["ab", "c"], ["d"]])  # flattens into ragged strings: no NumPy form
    with pytest.raises(Exception) as info:
        r50k.encode_batch(nested)
    assert str(info.value) != BAD_AWKWARD


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
@pytest.mark.parametrize(
    "call, exc_type, message, note",
    [
        (lambda f: f(), TypeError, "missing 1 required positional argument: 'inputs'", None),
        (lambda f: f(["a"], True), TypeError, "takes 1 positional argument but 2 were given", None),
        (lambda f: f(["a"], paralel=True), TypeError, "unexpected keyword argument 'paralel'", None),
        (lambda f: f(["a"], parallel=1), TypeError, "'int' object is not an instance of 'bool'",
         "while processing 'parallel'"),
        (lambda f: f(["a"], parallel=None), TypeError, "'None' is not an instance of 'bool'",
         "while processing 'parallel'"),
        (lambda f: f(5, parallel="yes"), TypeError, "'str' object is not an instance of 'bool'",
         "while processing 'parallel'"),
    ],
)
def test_argument_errors(r50k, method, call, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        call(getattr(r50k, method))
    assert message in str(info.value)
    assert getattr(info.value, "__notes__", []) == ([note] if note else [])


def test_parallel_accepts_numpy_booleans(r50k):
    assert r50k.encode_batch_list(["Hello world"], parallel=np.bool_(False)) == [[15496, 995]]
    assert r50k.encode_batch_list(inputs=["Hello world"], parallel=np.True_) == [[15496, 995]]


@pytest.mark.parametrize(
    "method, signature, paragraphs",
    [("encode_batch", "(self, /, inputs, *, parallel=True)", 4),
     ("encode_batch_list", "(self, /, inputs, *, parallel=True)", 1)],
)
def test_signatures_and_docstrings(method, signature, paragraphs):
    function = getattr(core.BPETokenizer, method)
    assert str(inspect.signature(function)) == signature
    assert len(function.__doc__.split("\n\n")) == paragraphs
