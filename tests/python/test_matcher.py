"""_SubstringMatcher against Python's own `in`, and the forbidden-specials scan of
_encode_batch_list_compat with its SpecialTokenFound."""

import random
import threading

import pytest

import vornalith_core as core
from conftest import write_tiktoken

NOTE = "while processing '{}'"


def contained(patterns, text):
    return [i for i, p in enumerate(patterns) if p in text]


@pytest.fixture(scope="module")
def tiny_bytes(tmp_path_factory):
    """A vocabulary of the 256 bytes only: every byte is its own id."""
    path = tmp_path_factory.mktemp("tiny") / "bytes.tiktoken"
    return core.BPETokenizer.from_tiktoken(write_tiktoken(path, [bytes([b]) for b in range(256)]))


# ---- _SubstringMatcher --------------------------------------------------------------------------


def test_present_equals_containment_on_random_texts():
    rng = random.Random(3)
    # Few letters so patterns overlap, nest and repeat; é and 日 for multi-byte characters.
    alphabet = "abé日 \n"
    word = lambda n: "".join(rng.choice(alphabet) for _ in range(rng.randrange(n + 1)))
    for _ in range(500):
        patterns = [word(4) for _ in range(rng.randrange(10))]
        matcher = core._SubstringMatcher(patterns)
        assert len(matcher) == len(patterns)
        for _ in range(5):
            text = word(40)
            assert matcher.present(text) == contained(patterns, text), (patterns, text)


@pytest.mark.parametrize(
    "patterns, text, expected",
    [
        ([], "anything", []),
        ([], "", []),
        (["ab", "b", "ab"], "xab", [0, 1, 2]),
        (["", "x"], "", [0]),
        (["x", ""], "yz", [1]),
        (["é", "e"], "café", [0]),
        (["e"], "cafe\u0301", [0]),
        (["A"], "a", []),
        (["aa"], "aaa", [0]),
        (["<|endoftext|>", "<|fim_prefix|>"], "x<|endoftext|><|endoftext|>", [0]),
    ],
)
def test_present_cases(patterns, text, expected):
    matcher = core._SubstringMatcher(patterns)
    assert matcher.present(text) == expected
    assert matcher.present(text=text) == expected


def test_matcher_surface():
    matcher = core._SubstringMatcher(("a", "b"))
    assert len(matcher) == 2
    assert core._SubstringMatcher.__module__ == "builtins"
    assert core._SubstringMatcher.__text_signature__ == "(patterns)"
    assert core._SubstringMatcher.__doc__.startswith("Compiled multi-pattern substring matcher.")
    assert core._SubstringMatcher.present.__doc__ == (
        "Sorted indices of the patterns that occur in `text`. Runs with the\nGIL released."
    )
    with pytest.raises(TypeError):
        type("Sub", (core._SubstringMatcher,), {})
    # A subclass of str is a str.
    assert core._SubstringMatcher([type("S", (str,), {})("b")]).present("ab") == [0]


M = core._SubstringMatcher
NOT_STR = "'{}' object is not an instance of 'str'"
MISSING = "_SubstringMatcher() missing 1 required positional argument: 'patterns'"


@pytest.mark.parametrize(
    "make, exc_type, message, note",
    [
        (lambda: M("ab"), TypeError, None, "patterns"),
        (lambda: M(None), TypeError, "'None' is not an instance of 'Sequence'", "patterns"),
        (lambda: M(5), TypeError, "'int' object is not an instance of 'Sequence'", "patterns"),
        (lambda: M(["a", 1]), TypeError, "'int' object is not an instance of 'str'", "patterns"),
        (lambda: M([b"a"]), TypeError, "'bytes' object is not an instance of 'str'", "patterns"),
        (lambda: M(["\ud800"]), UnicodeEncodeError, None, "patterns"),
        (lambda: M(["a"]).present(b"a"), TypeError, NOT_STR.format("bytes"), "text"),
        (lambda: M(["a"]).present(None), TypeError, "'None' is not an instance of 'str'", "text"),
        (lambda: M(["a"]).present("\udc80"), UnicodeEncodeError, None, "text"),
        (lambda: M(), TypeError, MISSING, None),
        (lambda: M(["a"]).present(), TypeError, None, None),
    ],
)
def test_matcher_errors(make, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        make()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([NOTE.format(note)] if note else [])


def test_present_from_many_threads():
    patterns = ["needle", "hay", "xyz"]
    matcher = core._SubstringMatcher(patterns)
    texts = ["hay" * 20000 + "needle", "x" * 50000, "xyz hay"]
    failures = []

    def worker():
        for text in texts * 5:
            if matcher.present(text) != contained(patterns, text):
                failures.append(text[:20])

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


# ---- SpecialTokenFound and the forbid scan ------------------------------------------------------


def test_special_token_found_class():
    cls = core.SpecialTokenFound
    assert issubclass(cls, Exception)
    assert cls.__module__ == "vornalith_core" and cls.__name__ == "SpecialTokenFound"
    assert cls.__doc__ == (
        "A forbidden pattern was found while encoding; args[0] holds the sorted indices of every "
        "matched pattern, for the caller to raise its own error."
    )
    assert core.__all__[0] == "SpecialTokenFound"


def forbidden(tokenizer, inputs, patterns, parallel):
    """The sorted indices SpecialTokenFound carries, or the rows when nothing was found."""
    options = core._WrapTruncate(forbid=core._SubstringMatcher(patterns))
    try:
        return tokenizer._encode_batch_list_compat(inputs, options, parallel=parallel)
    except core.SpecialTokenFound as e:
        assert len(e.args) == 1 and type(e.args[0]) is list
        return e.args[0]


@pytest.mark.parametrize("parallel", [True, False])
def test_forbid_scan_cases(tiny_bytes, parallel):
    patterns = ["a", "b", "c"]
    assert forbidden(tiny_bytes, ["x", "ya", "b"], patterns, parallel) == [0, 1]
    assert forbidden(tiny_bytes, [b"x", b"ya", b"b"], patterns, parallel) == [0, 1]
    # Only the last document holds a pattern.
    assert forbidden(tiny_bytes, ["x"] * 50 + ["zzc"], patterns, parallel) == [2]
    # No hit: the rows.
    assert forbidden(tiny_bytes, ["xy", ""], patterns, parallel) == [[120, 121], []]
    # Byte documents are searched as raw bytes for the patterns' UTF-8 form, whatever the rest.
    assert forbidden(tiny_bytes, [b"\xff\xc3\xa9\xfe"], ["é", "e"], parallel) == [0]
    # An empty pattern is in every document, the empty one too.
    assert forbidden(tiny_bytes, [""], ["q", ""], parallel) == [1]
    # No patterns: never raises.
    assert forbidden(tiny_bytes, ["abc"], [], parallel) == [[97, 98, 99]]


def test_forbid_scan_on_random_batches(tiny_bytes):
    rng = random.Random(5)
    alphabet = "ab<|>é "
    word = lambda n: "".join(rng.choice(alphabet) for _ in range(rng.randrange(n + 1)))
    for _ in range(200):
        patterns = [word(4) for _ in range(rng.randrange(1, 6))]
        docs = [word(30) for _ in range(rng.randrange(1, 8))]
        expected = sorted({i for d in docs for i in contained(patterns, d)})
        if not expected:
            expected = [list(d.encode()) for d in docs]
        for parallel in (True, False):
            assert forbidden(tiny_bytes, docs, patterns, parallel) == expected, (patterns, docs)
            assert forbidden(tiny_bytes, [d.encode() for d in docs], patterns, parallel) == expected


def test_forbid_scan_of_an_awkward_array(tiny_bytes):
    ak = pytest.importorskip("awkward")
    assert forbidden(tiny_bytes, ak.Array(["x", "yb"]), ["a", "b"], True) == [1]
    assert forbidden(tiny_bytes, ak.Array(["x", "y"]), ["a", "b"], False) == [[120], [121]]


def test_forbid_scan_with_many_documents_in_parallel(tiny_bytes):
    docs = ["ordinary text " * 10] * 30000
    docs[17] = "has <|endoftext|> inside"
    docs[-1] = "and <|im_end|> here"
    patterns = ["<|im_start|>", "<|endoftext|>", "<|im_end|>"]
    assert forbidden(tiny_bytes, docs, patterns, True) == [1, 2]
    assert forbidden(tiny_bytes, docs, patterns, False) == [1, 2]


def test_options_keep_their_matcher_alive_across_calls(tiny_bytes):
    options = core._WrapTruncate(forbid=core._SubstringMatcher(["z"]))
    with pytest.raises(core.SpecialTokenFound):
        tiny_bytes._encode_batch_list_compat(["zz"], options)
    assert tiny_bytes._encode_batch_list_compat(["a"], options) == [[97]]
