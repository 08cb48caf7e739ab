"""The module's surface: registered names, classes, docstrings, signatures and argument errors."""

import importlib
import inspect
import pathlib
import re
import sys

import pytest

import vornalith_core as core

CLASSES = ["FileSource", "TextFileSource", "JsonlFileSource", "PretokenizerIter",
           "_SubstringMatcher", "_WrapTruncate", "PadTruncate", "BPETokenizer",
           "SentencePieceTokenizer"]
# Only FileSource accepts subclasses.
FINAL_CLASSES = [c for c in CLASSES if c != "FileSource"]


def test_all_lists_the_registered_names_in_order():
    # The registration order; names of parts not built yet are simply absent.
    assert core.__all__ == [
        "SpecialTokenFound",
        "train_bpe",
        "FileSource",
        "TextFileSource",
        "JsonlFileSource",
        "PretokenizerIter",
        "_SubstringMatcher",
        "_WrapTruncate",
        "PadTruncate",
        "BPETokenizer",
        "SentencePieceTokenizer",
        "pretokenizer",
        "pretokenized_counts",
        "load_hf_json",
    ]
    for name in core.__all__:
        assert hasattr(core, name)
    assert core.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES)
def test_class_names(name):
    cls = getattr(core, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


def test_function_belongs_to_the_module():
    assert core.pretokenizer.__module__ == "vornalith_core"
    assert core.pretokenizer.__name__ == "pretokenizer"


def test_second_import_reuses_the_classes():
    first = sys.modules.pop("vornalith_core")
    try:
        second = importlib.import_module("vornalith_core")
        assert second is not first
        assert second.__all__ == first.__all__
        for name in CLASSES:
            assert getattr(second, name) is getattr(first, name)
    finally:
        sys.modules["vornalith_core"] = first


@pytest.mark.parametrize("name", ["PretokenizerIter", "FileSource"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(core, name)()


@pytest.mark.parametrize(
    "args, kwargs", [((1,), {}), ((), {"path": "x"}), (("a", "b"), {})]
)
def test_bpe_tokenizer_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"BPETokenizer\(\) takes no arguments"):
        core.BPETokenizer(*args, **kwargs)


@pytest.mark.parametrize("name", FINAL_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(core, name),), {})


def test_file_source_accepts_subclasses():
    sub = type("Sub", (core.FileSource,), {})
    assert issubclass(sub, core.FileSource)
    assert issubclass(core.TextFileSource, core.FileSource)
    assert issubclass(core.JsonlFileSource, core.FileSource)


@pytest.mark.parametrize("attribute", ["vocab_size", "vocab", "merges"])
def test_attributes_are_read_only(tiny_tiktoken, attribute):
    tok = core.BPETokenizer.from_tiktoken(tiny_tiktoken)
    with pytest.raises(AttributeError):
        setattr(tok, attribute, 1)


def test_static_method_is_callable_on_the_class(tiny_tiktoken):
    assert isinstance(core.BPETokenizer.from_tiktoken(str(tiny_tiktoken)), core.BPETokenizer)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (core.BPETokenizer, "()"),
        (core.BPETokenizer.from_tiktoken, "(path)"),
        (core.BPETokenizer.from_hf, "(path)"),
        (core.BPETokenizer.encode_batch, "(self, /, inputs, *, parallel=True)"),
        (core.BPETokenizer.encode_batch_padded, "(self, /, inputs, options, *, parallel=True)"),
        (core.BPETokenizer.encode_files, "(self, /, source, *, parallel=True)"),
        (core.TextFileSource, "(paths, separator=None)"),
        (core.JsonlFileSource, "(paths, field='text')"),
        (core.load_hf_json, "(data)"),
        (core.BPETokenizer.encode, "(self, /, input)"),
        (core.BPETokenizer.decode, "(self, /, tokens)"),
        (core.pretokenizer, "(text)"),
        (core.pretokenized_counts, "(text, separator=None)"),
        (
            core.train_bpe,
            "(in_data, vocab_size, special_tokens, tie_breaking='huggingface', separator=None)",
        ),
    ],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize(
    "obj, doc",
    [
        (core.BPETokenizer, None),
        (core.BPETokenizer.from_tiktoken, None),
        (
            core.BPETokenizer.encode,
            "Encode a single document (str or bytes) with the main tokenizer,\n"
            "whose pretoken cache persists across calls.",
        ),
        (core.BPETokenizer.decode, None),
        (
            core.BPETokenizer.vocab_size,
            "Size of the vocabulary: one greater than the largest token ID,\n"
            "including added tokens.",
        ),
        (
            core.BPETokenizer.vocab,
            "The vocabulary as a freshly built dict mapping token ID to token\n"
            "bytes, in ID order, including added tokens.",
        ),
        (
            core.BPETokenizer.merges,
            "The merge rules as a freshly built list of `(left, right)` byte\n"
            "pairs in merge-priority order.",
        ),
        (core.PretokenizerIter, None),
        (core.pretokenizer, None),
        (core.pretokenized_counts, None),
        (core.train_bpe, None),
        (
            core.FileSource,
            "Base class for file sources. Not directly constructible from Python \u2014\n"
            "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
            "format and its parameters. Compression (.gz/.zst) is always detected\n"
            "from the file extension, independent of the source type.",
        ),
        (
            core.TextFileSource,
            "Plain-text files. With `separator`, documents are the pieces between\n"
            "separator occurrences (the separator itself belongs to no document);\n"
            "without one, each file is a single document.",
        ),
        (
            core.JsonlFileSource,
            "JSON Lines files: one document per line, text taken from `field`.",
        ),
    ],
)
def test_docstrings(obj, doc):
    # A docstring that is only a text signature reads as None or "", depending on the interpreter.
    assert (obj.__doc__ or None) == doc


def test_members_of_the_classes():
    bpe = {n for n in vars(core.BPETokenizer) if not n.startswith("__")}
    assert bpe == {
        "from_tiktoken",
        "from_hf",
        "encode",
        "encode_batch",
        "encode_batch_list",
        "_encode_batch_list_compat",
        "encode_batch_padded",
        "encode_files",
        "decode",
        "vocab_size",
        "vocab",
        "merges",
        # Test hooks: forcing the pretokenizer's processor path.
        "_processor_paths",
        "_with_processor_path",
    }
    # The method table's order is the order of the class dictionary.
    assert list(vars(core.BPETokenizer)).index("encode_files") == (
        list(vars(core.BPETokenizer)).index("encode_batch_padded") + 1
    )
    for name in ["PretokenizerIter", "FileSource", "TextFileSource", "JsonlFileSource"]:
        assert {n for n in vars(getattr(core, name)) if not n.startswith("__")} == set()


class Fspath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


# (call, exception type, message regex, note or None)
ARGUMENT_ERRORS = [
    (lambda t: core.pretokenizer(), TypeError,
     r"^pretokenizer\(\) missing 1 required positional argument: 'text'$", None),
    (lambda t: core.pretokenizer(b"a", b"b"), TypeError,
     r"^pretokenizer\(\) takes 1 positional argument but 2 were given$", None),
    (lambda t: core.pretokenizer(b"a", text=b"b"), TypeError,
     r"^pretokenizer\(\) got multiple values for argument 'text'$", None),
    (lambda t: core.pretokenizer(txt=b"a"), TypeError,
     r"^pretokenizer\(\) got an unexpected keyword argument 'txt'$", None),
    (lambda t: t.encode(), TypeError,
     r"^BPETokenizer\.encode\(\) missing 1 required positional argument: 'input'$", None),
    (lambda t: t.decode([1], [2]), TypeError,
     r"^BPETokenizer\.decode\(\) takes 1 positional argument but 2 were given$", None),
    (lambda t: core.BPETokenizer.from_tiktoken(), TypeError,
     r"^BPETokenizer\.from_tiktoken\(\) missing 1 required positional argument: 'path'$", None),
    (lambda t: core.pretokenizer("text"), TypeError,
     r"^'str' object is not an instance of 'bytes'$", "while processing 'text'"),
    (lambda t: core.pretokenizer(text=None), TypeError,
     r"^'None' is not an instance of 'bytes'$", "while processing 'text'"),
    (lambda t: core.pretokenizer(bytearray(b"a")), TypeError,
     r"^'bytearray' object is not an instance of 'bytes'$", "while processing 'text'"),
    (lambda t: core.pretokenizer(memoryview(b"a")), TypeError,
     r"^'memoryview' object is not an instance of 'bytes'$", "while processing 'text'"),
    (lambda t: core.BPETokenizer.from_tiktoken(5), TypeError,
     r"^expected str or os\.PathLike object, not int$", "while processing 'path'"),
    (lambda t: core.BPETokenizer.from_tiktoken(b"/tmp/x"), TypeError,
     r"^expected str or os\.PathLike object, not bytes$", "while processing 'path'"),
    (lambda t: core.BPETokenizer.from_tiktoken(Fspath(b"/tmp/x")), TypeError,
     r"^expected Fspath\.__fspath__\(\) to return str, not bytes$", "while processing 'path'"),
    (lambda t: core.BPETokenizer.from_tiktoken("/tmp/\ud800"), UnicodeEncodeError,
     r"surrogates not allowed", "while processing 'path'"),
    # Documents and token ids are converted by the bodies: their errors carry no note.
    (lambda t: t.encode(5), TypeError, r"^expected str or bytes, got <class 'int'>$", None),
    (lambda t: t.encode(pathlib.Path("a.txt")), TypeError,
     r"^expected str or bytes, got <class 'pathlib\.\w*Path'>; to encode files, use encode_files$",
     None),
    (lambda t: t.decode("abc"), TypeError, r"str", None),
    (lambda t: t.decode(5), TypeError, r"^'int' object is not an instance of 'Sequence'$", None),
    (lambda t: t.decode(None), TypeError, r"^'None' is not an instance of 'Sequence'$", None),
    (lambda t: t.decode([1, 2.0]), TypeError, r"float", None),
    (lambda t: t.decode([-1]), OverflowError, r"^token id -1 does not fit in uint32$", None),
    (lambda t: t.decode([2**32]), OverflowError,
     r"^token id 4294967296 does not fit in uint32$", None),
    (lambda t: t.decode([2**80]), OverflowError,
     rf"^token id {2**80} does not fit in uint32$", None),
]


@pytest.mark.parametrize("call, exc_type, message, note", ARGUMENT_ERRORS)
def test_argument_errors(tiny_tiktoken, call, exc_type, message, note):
    tok = core.BPETokenizer.from_tiktoken(tiny_tiktoken)
    with pytest.raises(exc_type) as info:
        call(tok)
    assert type(info.value) is exc_type
    assert re.search(message, str(info.value)), str(info.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([note] if note else [])


def test_path_like_arguments_are_accepted(tiny_tiktoken):
    for path in (str(tiny_tiktoken), tiny_tiktoken, Fspath(str(tiny_tiktoken))):
        assert core.BPETokenizer.from_tiktoken(path=path).vocab_size == 260
