"""SentencePieceTokenizer's batch methods: every input form gives the rows of encode, parallel and
serial results agree whatever the pool size, the UTF-8 check of byte documents, the compat and
padded forms, and the borrow rules."""

import json
import os
import random
import sys
import threading

import numpy as np
import pytest

import vornalith_core as core
from conftest import SP_FILES, assert_same, flat_and_counts
from test_batch import INPUT_FORMS, awkward_forms, list_result_as_flat, reference


@pytest.fixture(scope="module", params=SP_FILES[:2], ids=["llama2", "phi3"])
def tokenizer_file(request, data_files):
    return data_files.path(f"hf/{request.param}")


@pytest.fixture(scope="module")
def tok(tokenizer_file):
    return core.SentencePieceTokenizer.from_hf(tokenizer_file)


@pytest.fixture(scope="module")
def documents(data_files):
    """About 3 MiB of documents (prose, code, many scripts, added tokens, empty ones), enough for
    the parallel road to form several groups."""
    prose = data_files.text("text/en_gutenberg_sherlock_holmes.txt.xz").split("\n\n")
    code = data_files.text("text/code_python311_stdlib.py.txt.xz").split("\n\n")[:2000]
    lines = data_files.text("text/mixed_multilingual_sample.txt").splitlines()
    with open(data_files.path("text/documents_multilingual.jsonl"), encoding="utf-8") as f:
        records = [json.loads(line)["text"] for line in f][::8]
    marked = [f"<s>{p}</s>" for p in prose[:50]] + ["<|user|>  hi <|end|>\n", "  <s>", ""]
    docs = prose + code + lines + records + marked + ["", " "]
    random.Random(12).shuffle(docs)
    docs[len(docs) // 2 : len(docs) // 2] = ["", data_files.text("text/zh_hongloumeng.txt.xz")[:600000]]
    return [""] + docs + [""]


@pytest.fixture(scope="module")
def expected(tok, documents):
    rows = [tok.encode(d) for d in documents]
    return np.concatenate(rows), np.array([len(r) for r in rows], dtype=np.int64)


def test_the_batch_is_large_enough_for_several_groups(documents):
    assert sum(len(d.encode()) for d in documents) > 3 << 20  # groups are at least 1 MiB


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("form", ["list of str", "list of bytes", "bytes and bytearray"])
def test_list_inputs_give_the_ids_of_encode(tok, documents, expected, form, parallel):
    inputs = INPUT_FORMS[form](documents)
    want = reference(documents, expected, inputs)
    assert_same(flat_and_counts(tok.encode_batch(inputs, parallel=parallel)), want)
    assert_same(list_result_as_flat(tok.encode_batch_list(inputs, parallel=parallel)), want)


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("form", ["awkward strings", "awkward bytestrings", "awkward slice"])
def test_awkward_inputs_give_the_ids_of_encode(tok, documents, expected, form, parallel):
    inputs = awkward_forms()[form](documents)
    want = reference(documents, expected, inputs)
    assert_same(flat_and_counts(tok.encode_batch(inputs, parallel=parallel)), want)


def test_without_awkward(tok, documents, expected, monkeypatch):
    monkeypatch.setitem(sys.modules, "awkward", None)
    result = tok.encode_batch(documents)
    assert type(result) is list and all(r.base is result[0].base for r in result)
    assert_same(flat_and_counts(result), expected)


@pytest.mark.parametrize("parallel", [True, False])
def test_empty_batches_and_documents(tok, parallel):
    assert tok.encode_batch_list([], parallel=parallel) == []
    assert tok.encode_batch_list(["", "", ""], parallel=parallel) == [[], [], []]
    ak = pytest.importorskip("awkward")
    assert len(tok.encode_batch(ak.Array(["a"])[0:0], parallel=parallel)) == 0
    assert tok.encode_batch(ak.Array(["", ""]), parallel=parallel).tolist() == [[], []]
    matrix, lengths = tok.encode_batch_padded([], core.PadTruncate(0, max_length=4, pad_to_max_length=True))
    assert matrix.shape == (0, 4) and lengths.shape == (0,)


@pytest.mark.parametrize("threads", ["1", str(os.cpu_count() or 1)])
def test_parallel_equals_serial_for_any_pool(tokenizer_file, documents, expected, tmp_path, threads):
    pytest.importorskip("awkward")
    from batch_digest_child import digest, digests_in_child

    want = digest(*expected)
    env = dict(os.environ, VORNALITH_NUM_THREADS=threads)
    assert digests_in_child(tokenizer_file, documents, tmp_path, env) == {
        "parallel": want, "parallel_again": want, "serial": want}


# ---- UTF-8 ------------------------------------------------------------------------------------


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
def test_invalid_utf8_fails_for_the_first_bad_document(tok, method, parallel):
    docs = [b"fine", b"ok \xe2\x96\x81", b"bad \xff here", b"also bad \xc3", b"x"]
    with pytest.raises(ValueError) as info:
        getattr(tok, method)(docs, parallel=parallel)
    assert str(info.value) == "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 4"
    with pytest.raises(ValueError) as info:
        getattr(tok, method)([b"x", b"cut \xe2\x96"], parallel=parallel)
    assert str(info.value) == "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 4"
    ak = pytest.importorskip("awkward")
    with pytest.raises(ValueError):
        getattr(tok, method)(ak.Array([b"ok", b"\xed\xa0\x80"]), parallel=parallel)
    # The same texts as str never meet the check.
    assert len(getattr(tok, method)(["bad \ufffd here"], parallel=parallel)) == 1


def test_the_forbid_scan_runs_before_the_utf8_check(tok):
    options = core._WrapTruncate(forbid=core._SubstringMatcher(["<|secret|>"]))
    with pytest.raises(core.SpecialTokenFound) as info:
        tok._encode_batch_list_compat([b"ok", b"<|secret|> \xff"], options)
    assert info.value.args[0] == [0]
    assert tok._encode_batch_list_compat([b"ok"], options) == [tok.encode("ok").tolist()]


# ---- Compat and padded forms ------------------------------------------------------------------


@pytest.mark.parametrize("parallel", [True, False])
def test_compat_and_padded_rows(tok, documents, parallel):
    docs = documents[:200]
    rows = [tok.encode(d).tolist() for d in docs]
    options = core._WrapTruncate(prefix=[1], suffix=[2], max_tokens=5)
    assert tok._encode_batch_list_compat(docs, options, parallel=parallel) == [
        [1] + r[:5] + [2] for r in rows
    ]
    matrix, lengths = tok.encode_batch_padded(
        docs, core.PadTruncate(0, max_length=8, truncate=True, pad_to_max_length=True),
        parallel=parallel,
    )
    assert matrix.shape == (len(docs), 8) and matrix.dtype == np.uint32
    for row, length, want in zip(matrix.tolist(), lengths.tolist(), rows):
        assert length == min(8, len(want)) and row[:length] == want[:8]
        assert row[length:] == [0] * (8 - length)


def test_argument_errors(tok):
    with pytest.raises(TypeError) as info:
        tok.encode_batch(["a"], parallel=1)
    assert info.value.__notes__ == ["while processing 'parallel'"]
    with pytest.raises(TypeError) as info:
        tok.encode_batch_padded(["a"], core._WrapTruncate())
    assert info.value.__notes__ == ["while processing 'options'"]
    with pytest.raises(TypeError) as info:
        tok._encode_batch_list_compat(["a"], core.PadTruncate(0))
    assert info.value.__notes__ == ["while processing 'options'"]
    with pytest.raises(TypeError, match="^expected a list of str"):
        tok.encode_batch("one document")


# ---- Borrows ----------------------------------------------------------------------------------


def test_encode_fails_at_once_while_a_batch_holds_the_object(tokenizer_file, documents):
    tok = core.SentencePieceTokenizer.from_hf(tokenizer_file)
    tok.encode_batch_list(["warm up"], parallel=False)
    docs = documents * 2
    started = threading.Event()
    results = []

    def batch():
        started.set()
        results.append(tok.encode_batch_list(docs, parallel=False))

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    conflicts = 0
    try:
        while worker.is_alive():
            try:
                tok.encode("x")
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                conflicts += 1
                assert tok.decode(tok.encode_batch_list(["Hello"])[0]) == b"Hello"
                assert tok.vocab_size > 32000 - 1 and repr(tok).startswith("SentencePieceBPE {")
                for call in (tok.encode, tok.encode_no_normalize):
                    with pytest.raises(RuntimeError, match="^Already borrowed$"):
                        call("x")  # the batch was still running during those calls
                break
    finally:
        worker.join()
    assert conflicts == 1, "the batch ended before a conflict could be seen"
    assert len(results) == 1 and len(results[0]) == len(docs)
    assert tok.encode("Hello").tolist() == tok.encode_batch_list(["Hello"])[0]
