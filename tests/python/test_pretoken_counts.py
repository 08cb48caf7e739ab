"""pretokenized_counts(text, separator=None): the r50k pretoken counts of the documents of a bytes
object, against collections.Counter over the `regex` oracle, and the same for every thread count."""

import json
import os
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

import vornalith_core as core
from conftest import REPO, data_root

sys.path.insert(0, str(REPO / "tools"))
from corpus import paragraphs  # noqa: E402

HERE = Path(__file__).resolve().parent
EOT = b"<|endoftext|>"
NEVER = b"\x00never occurs\x00"


def counts(text, *args, **kwargs):
    result = core.pretokenized_counts(text, *args, **kwargs)
    assert isinstance(result, list) and all(type(item) is tuple for item in result)
    as_dict = dict(result)
    assert len(as_dict) == len(result), "a pretoken is listed once"
    return as_dict


@pytest.fixture(scope="module")
def oracle():
    pytest.importorskip("regex")
    import pretoken_oracle

    def count(documents):
        total = Counter()
        for doc in documents:
            total.update(p.encode() for p in pretoken_oracle.pretokens(0, doc))
        return dict(total)

    return count


# ---- Small cases -----------------------------------------------------------------------------

# (text, separator arguments, expected)
SMALL = [
    (b"a a" + EOT + b"a", (), {b"a": 2, b" a": 1}),
    (b"a a" + EOT + b"a", (None,), {b"a": 2, b" a": 1}),
    (b"a a" + EOT + b"a", (EOT,), {b"a": 2, b" a": 1}),
    (b"hello world" + EOT + b"hello world", (), {b"hello": 2, b" world": 2}),
    (b"a" + EOT + EOT + b"b" + EOT, (), {b"a": 1, b"b": 1}),
    (b"x" + EOT, (b"",), {b"x": 1, b"<|": 1, b"endoftext": 1, b"|>": 1}),
    (b"one two", (NEVER,), {b"one": 1, b" two": 1}),
    (b"xaaay", (b"aa",), {b"x": 1, b"ay": 1}),
    (b"", (), {}),
    (b"q" * 70000, (), {b"q" * 70000: 1}),
]


@pytest.mark.parametrize("text, args, expected", SMALL)
def test_small_cases(text, args, expected):
    assert counts(text, *args) == expected


def test_keyword_arguments_and_bytes_subclass():
    sub = type("B", (bytes,), {})
    assert counts(text=sub(b"a|b"), separator=sub(b"|")) == {b"a": 1, b"b": 1}


@pytest.mark.parametrize(
    "args, kwargs, note",
    [
        (("abc",), {}, "text"),
        ((bytearray(b"abc"),), {}, "text"),
        ((memoryview(b"abc"),), {}, "text"),
        ((b"abc", "|"), {}, "separator"),
        ((b"abc",), {"separator": bytearray(b"|")}, "separator"),
    ],
)
def test_type_errors_name_the_parameter(args, kwargs, note):
    with pytest.raises(TypeError, match=r"object is not an instance of 'bytes'") as info:
        core.pretokenized_counts(*args, **kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_argument_matching_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'text'"):
        core.pretokenized_counts()
    with pytest.raises(TypeError, match="unexpected keyword argument 'sep'"):
        core.pretokenized_counts(b"", sep=b"")


DURATION = r"\d+(\.\d*[1-9])?(s|ms|\u00b5s|ns)"


@pytest.mark.parametrize("text", [b"", b"some text" + EOT + b"more"])
def test_standard_error_lines(capfd, text):
    threads = os.environ.get("VORNALITH_NUM_THREADS") or str(os.cpu_count())
    core.pretokenized_counts(text)
    out, err = capfd.readouterr()
    assert out == ""
    assert re.fullmatch(
        rf"Using \d+ threads for pretokenization\nPretokenization took {DURATION}\n", err
    ), err
    if os.environ.get("VORNALITH_NUM_THREADS", "").isdigit():
        assert err.startswith(f"Using {threads} threads")


# ---- Every corpus against the oracle ---------------------------------------------------------


def corpus_names():
    text_dir = data_root() / "text"
    if not text_dir.is_dir():
        return ["text/(no test data)"]
    return sorted(f"text/{p.name}" for p in text_dir.iterdir() if p.is_file())


@pytest.mark.parametrize("name", corpus_names())
def test_corpus_equals_the_oracle(data_files, oracle, name):
    text = data_files.text(name)
    data = text.encode()
    assert EOT not in data
    whole = oracle([text])
    for args in [(), (b"",), (NEVER,)]:  # the whole text is one document
        assert counts(data, *args) == whole, args
    docs = paragraphs(text)
    joined = EOT.join(d.encode() for d in docs)
    by_paragraph = oracle(docs)
    for args in [(), (None,), (EOT,)]:
        assert counts(joined, *args) == by_paragraph, args


def overlaps_at_range_starts(thread_counts, run, size=6000):
    """Text in which every range a thread count plans starts on the middle byte of `run` (three
    line feeds, three a's): there the first occurrence found is not the one the whole scan takes."""
    text = bytearray(b"word " * (size // 5))
    for threads in thread_counts:
        for i in range(1, threads):
            p = i * (size // threads)
            text[p - 1 : p + 2] = run
    return bytes(text)


def test_thread_count_does_not_change_the_counts(data_files, tmp_path):
    # The corpora joined by paragraph under the default separator, and whole under two
    # separators that overlap themselves (runs of three or more line feeds are common).
    whole, joined = [], []
    for name in data_files.corpus_names():
        text = data_files.text(name)
        whole.append(tmp_path / f"{Path(name).name}.whole")
        whole[-1].write_bytes(text.encode())
        joined.append(tmp_path / f"{Path(name).name}.joined")
        joined[-1].write_bytes(EOT.join(d.encode() for d in paragraphs(text)))
    thread_counts = sorted({1, 2, 3, os.cpu_count() or 1})
    for k, run in enumerate([b"\n\n\n", b"aaa"]):
        whole.append(tmp_path / f"overlaps-{k}.txt")
        whole[-1].write_bytes(overlaps_at_range_starts(thread_counts, run))
    jobs = [("default", joined), ("blank line,aa", whole)]
    results = {}
    for threads in thread_counts:
        env = dict(os.environ, VORNALITH_NUM_THREADS=str(threads), PYTHONHASHSEED="0")
        results[threads] = {}
        for k, (separators, files) in enumerate(jobs):
            result_file = tmp_path / f"result-{threads}-{k}.json"
            run = subprocess.run(
                [sys.executable, str(HERE / "counts_child.py"), "counts", str(result_file),
                 separators, *map(str, files)],
                env=env, capture_output=True, timeout=900,
            )
            assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
            assert run.stderr.decode().startswith(f"Using {threads} threads for pretokenization\n")
            results[threads].update(json.loads(result_file.read_text()))
    first = results.pop(1)
    assert len(first) == len(joined) + 2 * len(whole)
    for threads, result in results.items():
        assert result == first, threads
