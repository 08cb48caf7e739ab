"""tokenizer.json loading: BPETokenizer.from_hf and load_hf_json, their errors, and ids equal to
those of the `tokenizers` package on every byte-level file of the test data."""

import json
import os
import pathlib

import pytest

import vornalith_core as core
from conftest import on_path

# ---- The data files --------------------------------------------------------------------------

KIND_NAMES = {
    0: "R50k",
    1: "Cl100kSingleNewline",
    2: "Cl100kSingleDigit",
    3: "Cl100kMarks",
    4: "Cl100k",
    5: "CjkSequence",
    6: "O200k",
    7: "O200kSingleDigit",
}

BYTE_FALLBACK = "byte_fallback tokenizers should use load_hf_sentencepiece instead"
UNIGRAM = "Unsupported model type: Unigram (expected BPE)"

# Every tokenizer.json of the test data: the pretokenizer kind of an accepted file, or the first
# line of the refusal (for a file that does not parse, the line under "Caused by:").
HF_FILES = {
    "gpt2_tokenizer.json": 0,
    "cohere_tokenizer.json": 0,
    "phi2_tokenizer.json": 0,
    "whisper_large_v3_tokenizer.json": 0,
    "gpt35turbo_full_tokenizer.json": 4,
    "llama3_full_tokenizer.json": 4,
    "qwen3_full_tokenizer.json": 2,
    "gpt4o_full_tokenizer.json": 6,
    "gptoss_full_tokenizer.json.xz": 6,
    "deepseek_v3_full_tokenizer.json": 5,
    "claude_legacy_tokenizer.json": "Unsupported normalizer type: NFKC",
    "clip_vit_base_patch32_tokenizer.json": (
        "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: "
        "[\"<\\\\|startoftext\\\\|>|<\\\\|endoftext\\\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\\\p{L}]+|"
        "[\\\\p{N}]|[^\\\\s\\\\p{L}\\\\p{N}]+\"]"
    ),
    "falcon_7b_tokenizer.json": "Byte remapping failed: no single-byte vocab entry for byte 0x03",
    "roberta_base_tokenizer.json": (
        'Unsupported merge order: ["Ġ", "a"] gives id 10 after an earlier merge gave id 326 '
        "(expected merges sorted by the id they give)"
    ),
    "tiny_whitespace_lowercase_bpe_tokenizer.json": (
        "Byte remapping failed: no single-byte vocab entry for byte 0x00"
    ),
    "chatglm3_6b_tokenizer.json": BYTE_FALLBACK,
    "llama2_7b_chat_tokenizer.json": BYTE_FALLBACK,
    "phi3_mini_tokenizer.json": BYTE_FALLBACK,
    "gemma3_full_tokenizer.json.xz": BYTE_FALLBACK,
    "marian_opus_mt_unigram_precompiled_tokenizer.json": UNIGRAM,
    "t5_small_unigram_precompiled_tokenizer.json": UNIGRAM,
    "tiny_bytefallback_added_tokens_tokenizer.json": (
        "Failed to parse tokenizer JSON: invalid type: map, expected a sequence at line 187 "
        "column 15"
    ),
}

ACCEPTED = sorted(name for name, outcome in HF_FILES.items() if isinstance(outcome, int))

# Corpora encoded line by line and whole in the test; tools/check_hf.py runs every corpus.
SAMPLE_CORPORA = [
    "text/mixed_multilingual_sample.txt",
    "text/emoji_heavy_tweets_en_tweeteval.txt",
    "text/zh_gsd_sentences_ud.txt",
    "text/ar_pud_sentences_ud.txt",
    "text/csv_loghub_apache_2k_structured.csv",
]


def hf_path(data_files, name):
    return data_files.path(f"hf/{name}")


@pytest.fixture(scope="module")
def reference_tokenizers():
    return pytest.importorskip("tokenizers")


_loaded = {}


def both(data_files, reference_tokenizers, name, text=None):
    """Ours and the reference, from the file or from the given contents; cached per module."""
    key = (name, text is not None)
    if key not in _loaded:
        if text is None:
            path = hf_path(data_files, name)
            _loaded[key] = (
                core.BPETokenizer.from_hf(path),
                reference_tokenizers.Tokenizer.from_file(str(path)),
            )
        else:
            _loaded[key] = (
                core.load_hf_json(text),
                reference_tokenizers.Tokenizer.from_str(text),
            )
    return _loaded[key]


def mismatches(ours, theirs, documents, show=3):
    bad = []
    for doc in documents:
        expected = theirs.encode(doc, add_special_tokens=False).ids
        got = ours.encode(doc).tolist()
        if got != expected:
            bad.append((doc[:120], got[:20], expected[:20]))
            if len(bad) >= show:
                break
    return bad


def documents_of(text):
    return text.splitlines(keepends=True) + [text]


# ---- Every file ------------------------------------------------------------------------------


def test_the_table_covers_every_file(data_dir):
    present = sorted(p.name for p in (data_dir / "hf").iterdir() if p.is_file())
    assert present == sorted(HF_FILES)


@pytest.mark.parametrize("name", sorted(HF_FILES))
def test_each_file_loads_or_is_refused(data_files, name):
    outcome = HF_FILES[name]
    path = hf_path(data_files, name)
    if isinstance(outcome, int):
        tok = core.BPETokenizer.from_hf(path)
        assert type(tok) is core.BPETokenizer
        return
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_hf(path)
    text = info.value.args[0]
    if outcome.startswith("Failed to parse tokenizer JSON: "):
        assert text.startswith(f"Failed to parse {path}\n\nCaused by:\n    {outcome}\n\nLocation:\n")
    else:
        assert text.startswith(f"{outcome}\n\nLocation:\n    src/")


@pytest.mark.parametrize("name", ACCEPTED)
@pytest.mark.parametrize("corpus", SAMPLE_CORPORA)
def test_ids_equal_the_reference(data_files, reference_tokenizers, name, corpus, processor_path):
    ours, theirs = both(data_files, reference_tokenizers, name)
    ours = on_path(ours, processor_path)
    assert mismatches(ours, theirs, documents_of(data_files.text(corpus))) == []


def byte_level_split_contents(data_files, name):
    """The file with its pre-tokenizer replaced by a lone ByteLevel, which both tokenizers split
    with the kind-0 pattern: the rest of the loading (vocabulary, merges, added tokens,
    ignore_merges, NFC) is then checked for every file, whatever its own kind."""
    doc = json.loads(hf_path(data_files, name).read_text(encoding="utf-8"))
    doc["pre_tokenizer"] = {
        "type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True
    }
    return json.dumps(doc, ensure_ascii=False)


@pytest.mark.parametrize("name", ACCEPTED)
def test_loading_equals_the_reference_under_the_byte_level_split(
    data_files, reference_tokenizers, name
):
    ours, theirs = both(
        data_files, reference_tokenizers, name, byte_level_split_contents(data_files, name)
    )
    text = data_files.text("text/mixed_multilingual_sample.txt")
    assert mismatches(ours, theirs, documents_of(text)) == []


def test_bytes_held_by_two_vocabulary_strings(data_files, reference_tokenizers):
    # cohere's vocabulary holds 29 characters twice, raw ("🇸") and in the byte-level alphabet;
    # the encoder and the merges use the higher id, the byte-level one, as the reference does.
    ours, theirs = both(data_files, reference_tokenizers, "cohere_tokenizer.json")
    vocab = json.loads(hf_path(data_files, "cohere_tokenizer.json").read_text("utf-8"))["model"][
        "vocab"
    ]
    inverse = byte_level_inverse()
    by_bytes = {}
    for s in vocab:
        decoded = bytes(inverse[c] for c in s) if all(c in inverse for c in s) else s.encode()
        by_bytes.setdefault(decoded, []).append(s)
    twice = [strings for strings in by_bytes.values() if len(strings) > 1]
    assert len(twice) == 29
    for strings in twice:
        raw = next(s for s in strings if not all(c in inverse for c in s))
        for text in (raw, f"a{raw}b", f" {raw}{raw}", f"{raw}.", f"x {raw}"):
            assert ours.encode(text).tolist() == theirs.encode(text, add_special_tokens=False).ids


def byte_level_inverse():
    """The byte-level alphabet: character -> the byte it stands for."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    others = [b for b in range(256) if b not in printable]
    inverse = {chr(b): b for b in printable}
    inverse.update({chr(0x100 + i): b for i, b in enumerate(others)})
    return inverse


# ---- The entry points ------------------------------------------------------------------------

GPT2_LIKE = "gpt2_tokenizer.json"


@pytest.fixture(scope="module")
def gpt2_contents(data_dir):
    path = data_dir / "hf" / GPT2_LIKE
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path.read_text(encoding="utf-8")


def test_load_hf_json_takes_str_bytes_and_bytearray(gpt2_contents):
    text = "Hello world, it's 2024 <|endoftext|> ünïcödé"
    expected = core.load_hf_json(gpt2_contents).encode(text).tolist()
    data = gpt2_contents.encode()
    for contents in (data, bytearray(data), type("S", (str,), {})(gpt2_contents)):
        tok = core.load_hf_json(contents)
        assert type(tok) is core.BPETokenizer
        assert tok.encode(text).tolist() == expected
    assert expected.count(50256) == 1  # the added token is one id


@pytest.mark.parametrize("value", [5, pathlib.Path("tokenizer.json"), memoryview(b"{}"), None])
def test_load_hf_json_refuses_other_objects(value):
    # A path is refused like any other object: contents are expected.
    with pytest.raises(TypeError) as info:
        core.load_hf_json(value)
    assert str(info.value) == f"expected tokenizer.json contents as str or bytes, got {type(value)}"
    assert not getattr(info.value, "__notes__", None)


def test_load_hf_json_of_a_str_without_utf8_form_says_why():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        core.load_hf_json('{"model": "\ud800"}')


@pytest.mark.parametrize(
    "contents, first_line",
    [
        ("not json", "Failed to parse tokenizer JSON: invalid literal at line 1 column 1"),
        ("?", "Failed to parse tokenizer JSON: expected value at line 1 column 0"),
        ("{}", "Failed to parse tokenizer JSON: missing field `model` at line 1 column 2"),
        (b'{"model": "\xff"}', "Failed to parse tokenizer JSON: invalid UTF-8 at line 1 column 11"),
        ('{"model": {"vocab": {}, "merges": []}}',
         "Byte remapping failed: no single-byte vocab entry for byte 0x00"),
        ('{"model": {"type": "Unigram", "vocab": {}, "merges": []}}',
         "Unsupported model type: Unigram (expected BPE)"),
    ],
)
def test_load_hf_json_failures_are_runtime_errors_with_the_report(contents, first_line):
    with pytest.raises(RuntimeError) as info:
        core.load_hf_json(contents)
    assert len(info.value.args) == 1
    text = info.value.args[0]
    assert text.startswith(first_line + "\n\nLocation:\n    src/")
    assert "Caused by:" not in text


@pytest.mark.parametrize(
    "source",
    [
        "t5_small_unigram_precompiled_tokenizer.json",  # no `type`: its list vocab tells
        "marian_opus_mt_unigram_precompiled_tokenizer.json",
        {"vocab": [["a", 0.0]], "type": "Unigram"},
        {"type": "Unigram", "vocab": [["a", 0.0]]},
    ],
    ids=["t5", "marian", "type after vocab", "type first"],
)
def test_unigram_models_are_refused_by_name(data_files, tmp_path, source):
    # A Unigram vocab is a list of (piece, score) pairs, and there are no merges: the model is
    # refused for its type, not for the shape of its fields.
    if isinstance(source, str):
        path = hf_path(data_files, source)
    else:
        path = tmp_path / "tokenizer.json"
        path.write_text(json.dumps({"model": source}), encoding="utf-8")
    contents = path.read_text(encoding="utf-8")
    loads = (core.BPETokenizer.from_hf, core.SentencePieceTokenizer.from_hf,
             lambda path: core.load_hf_json(contents))
    for load in loads:
        with pytest.raises(RuntimeError) as info:
            load(path)
        assert info.value.args[0].startswith(f"{UNIGRAM}\n\nLocation:\n    src/")


def test_byte_fallback_documents_go_to_the_sentencepiece_loader(data_files):
    contents = '{"model": {"vocab": {}, "merges": [], "byte_fallback": true}}'
    with pytest.raises(RuntimeError) as info:
        core.load_hf_json(contents)
    assert info.value.args[0].startswith(
        "byte_fallback is set but the vocab has no <0xHH> byte tokens\n\nLocation:\n"
    )
    contents = hf_path(data_files, "phi3_mini_tokenizer.json").read_text(encoding="utf-8")
    assert type(core.load_hf_json(contents)) is core.SentencePieceTokenizer


def test_from_hf_paths(data_files, tmp_path):
    path = hf_path(data_files, GPT2_LIKE)
    for arg in (path, str(path)):
        assert core.BPETokenizer.from_hf(arg).encode("Hello world").tolist() == [15496, 995]
    assert core.BPETokenizer.from_hf(path=path).vocab_size == 50257

    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_hf(missing)
    assert info.value.args[0].startswith(
        f"Failed to read {missing}\n\nCaused by:\n    No such file or directory (os error 2)\n\n"
        "Location:\n    src/load_tokenizer/hf_records.cpp:"
    )

    empty = tmp_path / "empty.json"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_hf(empty)
    assert info.value.args[0].startswith(
        f"Failed to parse {empty}\n\nCaused by:\n    Failed to parse tokenizer JSON: EOF while "
        "parsing a value at line 1 column 0\n\nLocation:\n"
    )

    with pytest.raises(TypeError) as info:
        core.BPETokenizer.from_hf(os.fsencode(str(path)))
    assert "while processing 'path'" in info.value.__notes__


def test_entry_points_surface():
    names = list(vars(core.BPETokenizer))
    assert names.index("from_hf") == names.index("from_tiktoken") + 1
    assert isinstance(vars(core.BPETokenizer)["from_hf"], staticmethod)
    assert core.BPETokenizer.from_hf.__text_signature__ == "(path)"
    assert core.BPETokenizer.from_hf.__doc__ is None
    assert core.load_hf_json.__text_signature__ == "(data)"
    assert core.load_hf_json.__doc__ == (
        "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
        "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
        "byte_fallback, a BPETokenizer otherwise \u2014 the same split as the two\n"
        "classes' from_hf constructors."
    )
    assert core.load_hf_json.__module__ == "vornalith_core"
    assert core.__all__.index("load_hf_json") > core.__all__.index("pretokenizer")
    with pytest.raises(TypeError):
        core.load_hf_json()
    with pytest.raises(TypeError):
        core.BPETokenizer.from_hf()
