"""Shared fixtures: the test data directory and its files, and the processor paths.

The data directory is VORNALITH_TEST_DATA, or ../shared/data beside the repository root. Tests that
need it are skipped when it is absent, except under CI (env CI set), where they fail.

Differential tests take the `processor_path` fixture, which runs them once per pretokenizer path
this processor has (scalar, AVX2, AVX-512), each on a tokenizer forced onto it with `on_path`.
"""

import json
import lzma
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vornalith_core as core

REPO = Path(__file__).resolve().parents[2]


def data_root() -> Path:
    return Path(os.environ.get("VORNALITH_TEST_DATA") or REPO.parent / "shared" / "data")


@pytest.fixture(scope="session")
def data_dir() -> Path:
    root = data_root()
    if not root.is_dir():
        message = f"test data not found at {root} (set VORNALITH_TEST_DATA)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return root


class DataFiles:
    """Paths of data files, with .xz files decompressed once into a temporary directory."""

    def __init__(self, root: Path, scratch: Path):
        self.root = root
        self.scratch = scratch
        self._texts = {}

    def path(self, relative: str) -> Path:
        source = self.root / relative
        if not source.exists():
            message = f"test data file {source} is missing"
            if os.environ.get("CI"):
                pytest.fail(message)
            pytest.skip(message)
        if source.suffix != ".xz":
            return source
        target = self.scratch / relative[: -len(".xz")]
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            with lzma.open(source) as f:
                target.write_bytes(f.read())
        return target

    def text(self, relative: str) -> str:
        """The file's contents as text (decompressed, decoded as UTF-8), cached per session."""
        if relative not in self._texts:
            self._texts[relative] = self.path(relative).read_bytes().decode("utf-8")
        return self._texts[relative]

    def corpus_names(self):
        """Every corpus under text/, as names relative to the data directory, sorted."""
        return sorted(f"text/{p.name}" for p in (self.root / "text").iterdir() if p.is_file())


# Every path this processor can run, fastest last; a tokenizer is built on the fastest.
PROCESSOR_PATHS = core.BPETokenizer._processor_paths()


@pytest.fixture(params=PROCESSOR_PATHS)
def processor_path(request) -> str:
    return request.param


def on_path(tokenizer, path: str):
    """The tokenizer's model on the given processor path (the tokenizer itself on the default)."""
    return tokenizer if path == PROCESSOR_PATHS[-1] else tokenizer._with_processor_path(path)


@pytest.fixture(scope="session")
def data_files(data_dir, tmp_path_factory) -> DataFiles:
    return DataFiles(data_dir, tmp_path_factory.mktemp("data"))


def write_tiktoken(path: Path, tokens) -> Path:
    """A .tiktoken rank file whose line i holds tokens[i] (bytes)."""
    import base64

    lines = [f"{base64.b64encode(t).decode()} {i}\n" for i, t in enumerate(tokens)]
    path.write_text("".join(lines), encoding="utf-8")
    return path


# The 256 one-byte tokens in byte order, two merges (a+b, ab+c) and an id without bytes.
TINY_TOKENS = [bytes([b]) for b in range(256)] + [b"ab", b"abc", b""]
TINY_EMPTY_ID = 258


@pytest.fixture
def tiny_tiktoken(tmp_path) -> Path:
    return write_tiktoken(tmp_path / "tiny.tiktoken", TINY_TOKENS)


# The 25 code points with the Unicode White_Space property, as a character-class body.
WHITE_SPACE = "\\t\\n\\x0b\\x0c\\r\\x20\\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000"

# The r50k pretokenization rules for the `regex` module, \s spelled out as White_Space so that the
# reference does not depend on the module's own idea of \s.
R50K_REGEX_PATTERN = (
    rf"'(?:[sdmt]|ll|ve|re)| ?\p{{L}}+| ?\p{{N}}+| ?[^{WHITE_SPACE}\p{{L}}\p{{N}}]+"
    rf"|[{WHITE_SPACE}]+(?![^{WHITE_SPACE}])|[{WHITE_SPACE}]+"
)

# The split pattern that tiktoken publishes for r50k_base.
R50K_TIKTOKEN_PATTERN = (
    r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
)


@pytest.fixture(scope="session")
def r50k_regex():
    regex = pytest.importorskip("regex")
    return regex.compile(R50K_REGEX_PATTERN)


@pytest.fixture(scope="session")
def r50k_path(data_files) -> Path:
    return data_files.path("tiktoken/r50k_base.tiktoken")


@pytest.fixture(scope="session")
def r50k_tiktoken(r50k_path):
    """tiktoken's encoder built from the same rank file."""
    tiktoken = pytest.importorskip("tiktoken")
    import tiktoken.load

    return tiktoken.Encoding(
        name="r50k_test",
        pat_str=R50K_TIKTOKEN_PATTERN,
        mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(r50k_path)),
        special_tokens={"<|endoftext|>": 50256},
    )


# ---- SentencePiece files and their reference ---------------------------------------------------

# The SentencePiece BPE files of the test data that the loader accepts: Llama-2 (general road,
# normalized added tokens), Phi-3 (fused road 1, rstrip added tokens) and Gemma-3 (segments merged
# whole, thousands of raw added tokens).
SP_FILES = [
    "llama2_7b_chat_tokenizer.json",
    "phi3_mini_tokenizer.json",
    "gemma3_full_tokenizer.json.xz",
]


class SentencePiecePairs:
    """Ours and the `tokenizers` package's tokenizer for a file, or for contents derived from one;
    loaded once per session."""

    def __init__(self, data_files: DataFiles, reference):
        self.data_files = data_files
        self.reference = reference
        self._loaded = {}

    def contents(self, name: str) -> str:
        return self.data_files.text(f"hf/{name}")

    def document(self, name: str) -> dict:
        return json.loads(self.contents(name))

    def pair(self, name: str):
        if name not in self._loaded:
            contents = self.contents(name)
            self._loaded[name] = (
                core.load_hf_json(contents), self.reference.Tokenizer.from_str(contents)
            )
        return self._loaded[name]

    def derived(self, document: dict):
        """The pair for a tokenizer.json given as a (modified) document."""
        contents = json.dumps(document, ensure_ascii=False)
        return core.load_hf_json(contents), self.reference.Tokenizer.from_str(contents)


@pytest.fixture(scope="session")
def sp_pairs(data_files) -> SentencePiecePairs:
    return SentencePiecePairs(data_files, pytest.importorskip("tokenizers"))
# ---- Batch results -----------------------------------------------------------------------------


@pytest.fixture(params=["awkward", "no awkward"])
def awkward_mode(request, monkeypatch):
    if request.param == "no awkward":
        monkeypatch.setitem(sys.modules, "awkward", None)  # every import of it now fails
    else:
        pytest.importorskip("awkward")
    return request.param


def flat_and_counts(result):
    """An encode_batch result (awkward array or list of arrays) as (flat ids, row lengths)."""
    if isinstance(result, list):
        assert all(r.dtype == np.uint32 and r.ndim == 1 for r in result)
        flat = np.concatenate(result) if result else np.zeros(0, np.uint32)
        return flat, np.array([len(r) for r in result], dtype=np.int64)
    import awkward as ak

    assert isinstance(result, ak.Array)
    assert str(result.type.content) == "var * uint32"
    return ak.to_numpy(ak.flatten(result)), ak.to_numpy(ak.num(result))


def assert_same(got, want):
    got_flat, got_counts = got
    want_flat, want_counts = want
    assert np.array_equal(got_counts, want_counts)
    assert np.array_equal(got_flat, want_flat)


def progress_during(call) -> int:
    """How often another Python thread made progress in the middle half of `call()` (away from the
    switches around entering and leaving it): many times when the call releases the interpreter
    lock while it works. Fails when the call was too short to tell."""
    stop = threading.Event()
    seen = []

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 1000 == 0:
                seen.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    assert end - start > 0.1, "the call was too short to tell"
    margin = (end - start) / 4
    return sum(start + margin < t < end - margin for t in seen)


# ---- Converted rank files ------------------------------------------------------------------------

# tiktoken's published patterns (cl100k ends in \s where the converted file has \s+).
TIKTOKEN_CL100K_PATTERN = (
    r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+"""
    r"""|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""
)


@pytest.fixture(scope="session")
def converted(data_files, tmp_path_factory):
    """(vornalith tokenizer, tiktoken encoding) per rank file (p50k_base, cl100k_base,
    o200k_base): ours from the tokenizer.json that tools/tiktoken_to_hf.py makes of it."""
    tiktoken = pytest.importorskip("tiktoken")
    import tiktoken.load

    sys.path.insert(0, str(REPO / "tools"))
    import tiktoken_to_hf

    patterns = {"p50k": R50K_TIKTOKEN_PATTERN, "cl100k": TIKTOKEN_CL100K_PATTERN,
                "o200k": tiktoken_to_hf.PATTERNS["o200k"]}
    out = {}
    for name, encoding in (("p50k", "r50k"), ("cl100k", "cl100k"), ("o200k", "o200k")):
        ranks_path = data_files.path(f"tiktoken/{name}_base.tiktoken")
        doc = tiktoken_to_hf.convert(str(ranks_path), encoding)
        path = tmp_path_factory.mktemp("conv") / f"{name}.json"
        path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
        enc = tiktoken.Encoding(name=f"{name}_test", pat_str=patterns[name],
                                mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(ranks_path)),
                                special_tokens=tiktoken_to_hf.SPECIAL_TOKENS[encoding])
        out[name] = (core.BPETokenizer.from_hf(str(path)), enc)
    return out
