"""Row assembly: the PadTruncate and _WrapTruncate option records, the padded matrix of
encode_batch_padded and the rows of _encode_batch_list_compat, checked against rows built in Python
from single-text encodes."""

import random

import numpy as np
import pytest

import vornalith_core as core

EN_CORPUS = "text/en_gutenberg_sherlock_holmes.txt.xz"

NOTE = "while processing '{}'"


@pytest.fixture(scope="module")
def r50k(r50k_path):
    return core.BPETokenizer.from_tiktoken(r50k_path)


@pytest.fixture(scope="module")
def corpus(data_files):
    return data_files.text(EN_CORPUS)


def random_batch(rng, corpus, count):
    """Documents cut from the corpus at random places; some empty, some long."""
    docs = []
    for _ in range(count):
        length = rng.choice(
            [0, rng.randrange(1, 40), rng.randrange(40, 600), rng.randrange(2000, 9000)]
        )
        start = rng.randrange(len(corpus) - length)
        docs.append(corpus[start : start + length])
    return docs


def raises_with_note(call, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([note] if note else [])
    return info.value


def internal_failure(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    return info.value


# ---- PadTruncate --------------------------------------------------------------------------------

PAD_DEFAULTS = dict(
    pad_id=0,
    max_length=None,
    pad_to_max_length=False,
    truncate=False,
    pad_left=False,
    truncate_left=False,
    prefix=[],
    suffix=[],
)


def test_pad_truncate_repr_and_attributes():
    plain = core.PadTruncate(0)
    assert repr(plain) == (
        "PadTruncate(pad_id=0, max_length=None, pad_to_max_length=False, truncate=False, "
        "pad_left=False, truncate_left=False, prefix=[], suffix=[])"
    )
    for name, value in PAD_DEFAULTS.items():
        assert getattr(plain, name) == value and type(getattr(plain, name)) is type(value)

    suffix = np.array([3], np.uint32)
    full = core.PadTruncate(4294967295, 12, True, np.True_, True, True, (1, 2), suffix)
    assert repr(full) == (
        "PadTruncate(pad_id=4294967295, max_length=12, pad_to_max_length=True, truncate=True, "
        "pad_left=True, truncate_left=True, prefix=[1, 2], suffix=[3])"
    )
    assert full.max_length == 12 and full.prefix == [1, 2] and full.suffix == [3]
    assert full.truncate is True and full.pad_left is True

    by_keyword = core.PadTruncate(suffix=range(2), pad_id=7, truncate=True)
    assert (by_keyword.pad_id, by_keyword.suffix, by_keyword.truncate) == (7, [0, 1], True)

    # Each access gives a new list; changing it changes nothing.
    prefix = full.prefix
    prefix.append(99)
    assert full.prefix == [1, 2] and full.prefix is not full.prefix


def test_pad_truncate_is_frozen_and_final():
    options = core.PadTruncate(0)
    with pytest.raises(AttributeError):
        options.pad_id = 1
    with pytest.raises(TypeError):
        type("Sub", (core.PadTruncate,), {})
    assert core.PadTruncate.__module__ == "builtins"
    assert core.PadTruncate.__doc__.startswith(
        "How `encode_batch_padded` assembles rows into a rectangular matrix."
    )
    assert core.PadTruncate.__text_signature__ == (
        "(pad_id, max_length=None, pad_to_max_length=False, truncate=False, pad_left=False, "
        "truncate_left=False, prefix=..., suffix=...)"
    )
    assert core.PadTruncate.max_length.__doc__ == (
        "Truncation limit and/or fixed pad width, depending on the two flags."
    )
    assert core.PadTruncate.prefix.__doc__ == (
        "Special-token ids written before / after every row's tokens; they\n"
        "count toward the truncation budget, like HF post-processors."
    )
    assert core.PadTruncate.pad_id.__doc__ is None and core.PadTruncate.suffix.__doc__ is None


RANGE = "out of range integral type conversion attempted"
TOO_LARGE = "Python int too large to convert to C long"
DUPLICATE = "PadTruncate() got multiple values for argument 'pad_id'"
UNKNOWN = "PadTruncate() got an unexpected keyword argument 'pad'"
NOT_BOOL = "'int' object is not an instance of 'bool'"


def not_instance(type_name, expected):
    if type_name == "None":
        return f"'None' is not an instance of '{expected}'"
    return f"'{type_name}' object is not an instance of '{expected}'"



@pytest.mark.parametrize(
    "args, kwargs, exc_type, message, note",
    [
        ((), {}, TypeError, "PadTruncate() missing 1 required positional argument: 'pad_id'", None),
        (
            (0,) * 9,
            {},
            TypeError,
            "PadTruncate() takes from 1 to 8 positional arguments but 9 were given",
            None,
        ),
        ((0,), {"pad": 1}, TypeError, UNKNOWN, None),
        ((0,), {"pad_id": 1}, TypeError, DUPLICATE, None),
        ((-1,), {}, OverflowError, RANGE, "pad_id"),
        ((4294967296,), {}, OverflowError, RANGE, "pad_id"),
        ((2**64,), {}, OverflowError, TOO_LARGE, "pad_id"),
        ((1.0,), {}, TypeError, "'float' object cannot be interpreted as an integer", "pad_id"),
        ((None,), {}, TypeError, None, "pad_id"),
        ((0, -1), {}, OverflowError, None, "max_length"),
        ((0, 2**64), {}, OverflowError, None, "max_length"),
        ((0, "4"), {}, TypeError, None, "max_length"),
        ((0,), {"pad_to_max_length": 1}, TypeError, NOT_BOOL, "pad_to_max_length"),
        ((0,), {"truncate": None}, TypeError, not_instance("None", "bool"), "truncate"),
        ((0,), {"pad_left": "yes"}, TypeError, not_instance("str", "bool"), "pad_left"),
        ((0,), {"truncate_left": 0}, TypeError, not_instance("int", "bool"), "truncate_left"),
        ((0,), {"prefix": None}, TypeError, not_instance("None", "Sequence"), "prefix"),
        ((0,), {"prefix": "ab"}, TypeError, None, "prefix"),
        ((0,), {"prefix": {1, 2}}, TypeError, not_instance("set", "Sequence"), "prefix"),
        ((0,), {"prefix": [1, -1]}, OverflowError, RANGE, "prefix"),
        ((0,), {"suffix": [2**32]}, OverflowError, RANGE, "suffix"),
        ((0,), {"suffix": [2**70]}, OverflowError, TOO_LARGE, "suffix"),
        ((0,), {"suffix": ["1"]}, TypeError, None, "suffix"),
        # The first failing parameter in order is reported.
        ((-1,), {"truncate": 1, "prefix": None}, OverflowError, RANGE, "pad_id"),
        ((0,), {"truncate": 1, "prefix": None}, TypeError, None, "truncate"),
    ],
)
def test_pad_truncate_constructor_errors(args, kwargs, exc_type, message, note):
    raises_with_note(
        lambda: core.PadTruncate(*args, **kwargs), exc_type, message, note and NOTE.format(note)
    )


def test_pad_truncate_accepts_settings_that_only_fail_at_build_time():
    options = core.PadTruncate(0, truncate=True, pad_to_max_length=True)
    assert options.max_length is None and options.truncate and options.pad_to_max_length


# ---- _WrapTruncate ------------------------------------------------------------------------------


def test_wrap_truncate_surface():
    assert core._WrapTruncate.__module__ == "builtins"
    assert core._WrapTruncate.__text_signature__ == (
        "(*, prefix=..., suffix=..., max_tokens=None, truncate_left=False, forbid=None)"
    )
    assert "fused\nforbidden-specials scan" in core._WrapTruncate.__doc__
    options = core._WrapTruncate(
        prefix=[1],
        suffix=(2,),
        max_tokens=3,
        truncate_left=True,
        forbid=core._SubstringMatcher(["x"]),
    )
    assert not [name for name in dir(options) if not name.startswith("__")]
    with pytest.raises(TypeError):
        type("Sub", (core._WrapTruncate,), {})
    core._WrapTruncate()
    core._WrapTruncate(max_tokens=None, forbid=None, truncate_left=np.False_)


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message, note",
    [
        ((1,), {}, TypeError, "_WrapTruncate() takes no positional arguments", None),
        (
            (),
            {"max_token": 1},
            TypeError,
            "_WrapTruncate() got an unexpected keyword argument 'max_token'",
            None,
        ),
        ((), {"prefix": None}, TypeError, not_instance("None", "Sequence"), "prefix"),
        ((), {"prefix": "ab"}, TypeError, None, "prefix"),
        ((), {"suffix": 5}, TypeError, not_instance("int", "Sequence"), "suffix"),
        ((), {"suffix": [4294967296]}, OverflowError, RANGE, "suffix"),
        ((), {"suffix": [-1]}, OverflowError, RANGE, "suffix"),
        ((), {"max_tokens": -1}, OverflowError, None, "max_tokens"),
        ((), {"max_tokens": 2**64}, OverflowError, None, "max_tokens"),
        ((), {"max_tokens": 1.5}, TypeError, None, "max_tokens"),
        ((), {"truncate_left": 1}, TypeError, not_instance("int", "bool"), "truncate_left"),
        ((), {"forbid": "<|x|>"}, TypeError, not_instance("str", "_SubstringMatcher"), "forbid"),
        ((), {"forbid": ["x"]}, TypeError, not_instance("list", "_SubstringMatcher"), "forbid"),
        # Parameters are converted in order: prefix, suffix, max_tokens, truncate_left, forbid.
        ((), {"forbid": 1, "max_tokens": -1}, OverflowError, None, "max_tokens"),
        ((), {"forbid": 1, "truncate_left": 1}, TypeError, None, "truncate_left"),
    ],
)
def test_wrap_truncate_constructor_errors(args, kwargs, exc_type, message, note):
    raises_with_note(
        lambda: core._WrapTruncate(*args, **kwargs), exc_type, message, note and NOTE.format(note)
    )


# ---- Rows built in Python -----------------------------------------------------------------------


def padded_reference(rows, o):
    special = len(o["prefix"]) + len(o["suffix"])
    budget = o["max_length"] - special if o["truncate"] else None
    contents = []
    for row in rows:
        keep = len(row) if budget is None else min(budget, len(row))
        kept = row[len(row) - keep :] if o["truncate_left"] else row[:keep]
        contents.append(o["prefix"] + kept + o["suffix"])
    width = o["max_length"] if o["pad_to_max_length"] else max(map(len, contents), default=0)
    matrix = []
    for c in contents:
        padding = [o["pad_id"]] * (width - len(c))
        matrix.append(padding + c if o["pad_left"] else c + padding)
    return matrix, [len(c) for c in contents], width


def compat_reference(rows, prefix=(), suffix=(), max_tokens=None, truncate_left=False):
    out = []
    for row in rows:
        keep = len(row) if max_tokens is None else min(max_tokens, len(row))
        kept = row[len(row) - keep :] if truncate_left else row[:keep]
        out.append(list(prefix) + kept + list(suffix))
    return out


def random_pad_options(rng, longest):
    o = dict(PAD_DEFAULTS)
    o["pad_id"] = rng.choice([0, 50256, 4294967295])
    o["prefix"] = rng.choice([[], [50256], [1, 2]])
    o["suffix"] = rng.choice([[], [50256], [3, 4, 5]])
    o["pad_left"] = rng.random() < 0.5
    o["truncate_left"] = rng.random() < 0.5
    special = len(o["prefix"]) + len(o["suffix"])
    if rng.random() < 0.6:
        o["truncate"] = True
        o["max_length"] = special + rng.choice([0, 1, 7, 64, 500])
    if rng.random() < 0.4:
        o["pad_to_max_length"] = True
        if o["max_length"] is None:
            o["max_length"] = special + longest + rng.randrange(3)
    return o


def test_padded_matrix_equals_rows_built_from_encode(r50k, corpus):
    rng = random.Random(7)
    for round_ in range(40):
        docs = random_batch(rng, corpus, rng.randrange(0, 30))
        rows = [r50k.encode(d).tolist() for d in docs]
        o = random_pad_options(rng, max(map(len, rows), default=0))
        matrix, lengths, width = padded_reference(rows, o)
        options = core.PadTruncate(**o)
        inputs = docs if round_ % 2 else [d.encode() for d in docs]
        results = [r50k.encode_batch_padded(inputs, options, parallel=p) for p in (True, False)]
        for grid, real in results:
            assert grid.dtype == np.uint32 and grid.shape == (len(docs), width), o
            assert real.dtype == np.int64 and real.shape == (len(docs),)
            assert grid.tolist() == matrix, o
            assert real.tolist() == lengths, o


def test_padded_matrix_cases_on_known_rows(tiny_bytes):
    docs = ["ab", "abcd"]  # byte ids [97, 98] and [97, 98, 99, 100]
    cases = [
        (dict(pad_id=9, pad_left=True), [[9, 9, 97, 98], [97, 98, 99, 100]], [2, 4]),
        (
            dict(pad_id=0, truncate=True, max_length=3, truncate_left=True),
            [[97, 98, 0], [98, 99, 100]],
            [2, 3],
        ),
        (dict(pad_id=0, truncate=True, max_length=3), [[97, 98, 0], [97, 98, 99]], [2, 3]),
        (dict(pad_id=0, truncate_left=True), [[97, 98, 0, 0], [97, 98, 99, 100]], [2, 4]),
        (dict(pad_id=0, truncate=True, max_length=2, prefix=[7], suffix=[8]), [[7, 8]] * 2, [2, 2]),
        (dict(pad_id=5, pad_to_max_length=True, max_length=6, prefix=[7], suffix=[8]),
         [[7, 97, 98, 8, 5, 5], [7, 97, 98, 99, 100, 8]], [4, 6]),
    ]
    for options, rows, lengths in cases:
        grid, real = tiny_bytes.encode_batch_padded(docs, core.PadTruncate(**options))
        assert grid.tolist() == rows, options
        assert real.tolist() == lengths, options


@pytest.fixture(scope="module")
def tiny_bytes(tmp_path_factory):
    """A vocabulary of the 256 bytes only: every byte is its own id."""
    from conftest import write_tiktoken

    path = tmp_path_factory.mktemp("tiny") / "bytes.tiktoken"
    return core.BPETokenizer.from_tiktoken(write_tiktoken(path, [bytes([b]) for b in range(256)]))


@pytest.mark.parametrize(
    "options, docs, message",
    [
        (dict(pad_id=0, truncate=True, pad_to_max_length=True), [], "truncate requires max_length"),
        (dict(pad_id=0, truncate=True), ["ab"], "truncate requires max_length"),
        (
            dict(pad_id=0, truncate=True, max_length=1, prefix=[1], suffix=[2]),
            ["ab"],
            "max_length=1 leaves no room for the 2 special tokens added per sequence",
        ),
        (dict(pad_id=0, pad_to_max_length=True), ["ab"], "pad_to_max_length requires max_length"),
        (
            dict(pad_id=0, pad_to_max_length=True, max_length=5, prefix=[1], suffix=[2]),
            ["ab", "abcd"],
            "a sequence is 6 ids long but padding to max_length=5 was requested without "
            "truncation; enable truncation or raise max_length",
        ),
    ],
)
def test_padded_matrix_value_errors(tiny_bytes, options, docs, message):
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            tiny_bytes.encode_batch_padded(docs, core.PadTruncate(**options), parallel=parallel)
        assert str(info.value) == message


def test_padded_matrix_empty_shapes(tiny_bytes):
    fixed = core.PadTruncate(0, max_length=4, pad_to_max_length=True)
    grid, real = tiny_bytes.encode_batch_padded([], fixed)
    assert grid.shape == (0, 4) and grid.dtype == np.uint32
    assert real.shape == (0,) and real.dtype == np.int64
    grid, real = tiny_bytes.encode_batch_padded([], core.PadTruncate(0))
    assert grid.shape == (0, 0)
    grid, real = tiny_bytes.encode_batch_padded(["", "", ""], core.PadTruncate(3))
    assert grid.shape == (3, 0) and real.tolist() == [0, 0, 0]


def test_padded_matrix_too_large_for_the_address_space_is_an_internal_failure(tiny_bytes):
    for max_length in (2**62, 2**61, 2**64 - 1):
        options = core.PadTruncate(1, max_length=max_length, pad_to_max_length=True)
        exc = internal_failure(lambda: tiny_bytes.encode_batch_padded(["a", "b"], options))
        assert exc.args == ("the padded matrix is too large for the address space",)
    # The object stays usable.
    grid, _ = tiny_bytes.encode_batch_padded(["a"], core.PadTruncate(0))
    assert grid.tolist() == [[97]]


@pytest.mark.parametrize("pad_id", [0, 1])  # a zeroed allocation, and one filled afterwards
def test_padded_matrix_larger_than_memory_is_a_memory_error(tiny_bytes, pad_id):
    # 2 x 2**44 cells of 4 bytes, 128 TiB: more than any system gives, under any overcommit rule.
    options = core.PadTruncate(pad_id, max_length=2**44, pad_to_max_length=True)
    with pytest.raises(MemoryError) as info:
        tiny_bytes.encode_batch_padded(["a", "b"], options)
    assert str(info.value) == (
        "Unable to allocate 128.00 TiB for a padded matrix of shape (2, 17592186044416) and data "
        "type uint32"
    )
    grid, _ = tiny_bytes.encode_batch_padded(["a"], core.PadTruncate(0))
    assert grid.tolist() == [[97]]


def test_padded_matrix_argument_errors(tiny_bytes):
    raises_with_note(
        lambda: tiny_bytes.encode_batch_padded(["a"], core._WrapTruncate()),
        TypeError,
        "'_WrapTruncate' object is not an instance of 'PadTruncate'",
        NOTE.format("options"),
    )
    raises_with_note(
        lambda: tiny_bytes.encode_batch_padded(["a"], None),
        TypeError,
        "'None' is not an instance of 'PadTruncate'",
        NOTE.format("options"),
    )
    # options is read before parallel, and parallel before the inputs.
    raises_with_note(
        lambda: tiny_bytes.encode_batch_padded(5, None, parallel=1),
        TypeError,
        None,
        NOTE.format("options"),
    )
    raises_with_note(
        lambda: tiny_bytes.encode_batch_padded(5, core.PadTruncate(0), parallel=1),
        TypeError,
        "'int' object is not an instance of 'bool'",
        NOTE.format("parallel"),
    )
    with pytest.raises(TypeError, match="takes from 2 to 2 positional|takes 2 positional"):
        tiny_bytes.encode_batch_padded(["a"], core.PadTruncate(0), True)
    grid, _ = tiny_bytes.encode_batch_padded(
        inputs=["a"], options=core.PadTruncate(0), parallel=np.False_
    )
    assert grid.tolist() == [[97]]


def test_padded_matrix_of_an_awkward_array(tiny_bytes):
    ak = pytest.importorskip("awkward")
    grid, real = tiny_bytes.encode_batch_padded(ak.Array(["ab", "", "abc"]), core.PadTruncate(0))
    assert grid.tolist() == [[97, 98, 0], [0, 0, 0], [97, 98, 99]]
    assert real.tolist() == [2, 0, 3]


# ---- _encode_batch_list_compat ------------------------------------------------------------------


def test_compat_rows_equal_rows_built_from_encode(r50k, corpus):
    rng = random.Random(11)
    for round_ in range(40):
        docs = random_batch(rng, corpus, rng.randrange(0, 30))
        rows = [r50k.encode(d).tolist() for d in docs]
        kwargs = dict(
            prefix=rng.choice([[], [50256], [1, 2]]),
            suffix=rng.choice([[], [50256], [3, 4, 5]]),
            max_tokens=rng.choice([None, 0, 1, 9, 300]),
            truncate_left=rng.random() < 0.5,
        )
        expected = compat_reference(rows, **kwargs)
        options = core._WrapTruncate(**kwargs)
        inputs = docs if round_ % 2 else [bytearray(d.encode()) for d in docs]
        for parallel in (True, False):
            assert r50k._encode_batch_list_compat(inputs, options, parallel=parallel) == expected
    # With no options the rows are those of encode_batch_list.
    docs = random_batch(rng, corpus, 20)
    plain = r50k._encode_batch_list_compat(docs, core._WrapTruncate())
    assert plain == r50k.encode_batch_list(docs)


def test_compat_rows_cases(tiny_bytes):
    five = ["abcde"]  # ids 97 .. 101
    cases = [
        (dict(max_tokens=3), [[97, 98, 99]]),
        (dict(max_tokens=3, truncate_left=True), [[99, 100, 101]]),
        (dict(truncate_left=True), [[97, 98, 99, 100, 101]]),
        (dict(max_tokens=0, prefix=[1], suffix=[2]), [[1, 2]]),
        # prefix and suffix do not count against max_tokens
        (dict(max_tokens=2, prefix=[7], suffix=[8]), [[7, 97, 98, 8]]),
    ]
    for kwargs, expected in cases:
        assert tiny_bytes._encode_batch_list_compat(five, core._WrapTruncate(**kwargs)) == expected
    # No documents: no rows, whatever the options, and no scan (an empty pattern would match).
    options = core._WrapTruncate(prefix=[1], forbid=core._SubstringMatcher([""]))
    assert tiny_bytes._encode_batch_list_compat([], options) == []


def test_compat_argument_errors(tiny_bytes):
    raises_with_note(
        lambda: tiny_bytes._encode_batch_list_compat(["a"], core.PadTruncate(0)),
        TypeError,
        "'PadTruncate' object is not an instance of '_WrapTruncate'",
        NOTE.format("options"),
    )
    raises_with_note(
        lambda: tiny_bytes._encode_batch_list_compat(["a"], core._WrapTruncate(), parallel=None),
        TypeError,
        "'None' is not an instance of 'bool'",
        NOTE.format("parallel"),
    )
    with pytest.raises(TypeError, match="expected a list of str, a list of bytes"):
        tiny_bytes._encode_batch_list_compat("a", core._WrapTruncate())
