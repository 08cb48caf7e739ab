"""Loading SentencePiece tokenizers: SentencePieceTokenizer.from_hf and load_hf_json's
byte_fallback branch, and every refusal of the loader and of its normalizer construction, raised
as RuntimeError with the report's layout."""

import base64
import json
import struct

import pytest

import vornalith_core as core

# ---- A small document ------------------------------------------------------------------------


def base_document(**changes):
    """A byte-fallback BPE document: the 256 byte tokens, "▁", a few letters and one merge."""
    vocab = {f"<0x{b:02X}>": b for b in range(256)}
    for i, piece in enumerate(["▁", "a", "b", "ab", "▁a"]):
        vocab[piece] = 256 + i
    doc = {
        "model": {"type": "BPE", "byte_fallback": True, "vocab": vocab,
                  "merges": [["a", "b"], ["▁", "a"]]},
        "added_tokens": [],
        "normalizer": None,
        "pre_tokenizer": None,
    }
    doc.update(changes)
    return doc


def load(doc):
    return core.load_hf_json(json.dumps(doc, ensure_ascii=False))


def charsmap_blob(mapping, trie_size=None, tail=b""):
    """A precompiled_charsmap blob whose trie maps each key (bytes) to its replacement (str):
    every trie node gets a block of 256 units of its own, the root's at 256."""
    children = [{}]  # node -> {byte: child}
    ends = {}  # node -> replacement offset
    texts = b""
    for key, replacement in mapping.items():
        node = 0
        for b in key:
            if b not in children[node]:
                children.append({})
                children[node][b] = len(children) - 1
            node = children[node][b]
        ends[node] = len(texts)
        texts += replacement.encode() + b"\0"
    base = lambda n: 256 * (n + 1)  # noqa: E731
    units = [0] * (256 * (len(children) + 1))
    units[0] = base(0) << 10
    for node, edges in enumerate(children):
        for b, child in edges.items():
            at = base(node) + b
            units[at] = b | ((at ^ base(child)) << 10) | (0x100 if child in ends else 0)
            if child in ends:
                units[base(child)] = 0x80000000 | ends[child]
    size = 4 * len(units) if trie_size is None else trie_size
    return struct.pack("<I", size) + struct.pack(f"<{len(units)}I", *units) + texts + tail


def precompiled(blob):
    return {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(blob).decode()}


def test_a_small_document_loads_and_encodes():
    tok = load(base_document())
    assert type(tok) is core.SentencePieceTokenizer
    # No normalizer and no pre-tokenizer: the text is merged as it stands, " " through its byte.
    assert tok.encode("ab a").tolist() == [259, 0x20, 257]
    assert tok.encode("é").tolist() == [0xC3, 0xA9]


def test_a_precompiled_charsmap_applies():
    doc = base_document(
        normalizer=precompiled(charsmap_blob({b"A": "a", "é".encode(): "ab", b"\x07": ""}))
    )
    tok = load(doc)
    assert tok.encode("Ab\x07é").tolist() == [259, 259]


# ---- Refusals --------------------------------------------------------------------------------

# Byte tokens written in lowercase or with "+" enter the vocabulary but not the byte-fallback table.
BYTE_TOKENS_LOWER = {"<0x0a>": 0, "<0xff>": 1, "<0x+A>": 2}
VALID_MAP = charsmap_blob({b"A": "a"})


def with_model(**changes):
    doc = base_document()
    doc["model"].update(changes)
    return doc


def with_normalizer(normalizer):
    return base_document(normalizer=normalizer)


def with_pre_tokenizer(pre_tokenizer, normalizer=None):
    return base_document(pre_tokenizer=pre_tokenizer, normalizer=normalizer)


def metaspace(**settings):
    return dict({"type": "Metaspace", "replacement": "▁"}, **settings)


def vocab_without(*removed):
    doc = base_document()
    for piece in removed:
        del doc["model"]["vocab"][piece]
    return doc


REFUSALS = [
    ("model type", with_model(type="bpe"), "Unsupported model type: bpe (expected BPE)"),
    ("lowercase byte tokens only", with_model(vocab=dict(BYTE_TOKENS_LOWER, a=300)),
     "byte_fallback is set but the vocab has no <0xHH> byte tokens"),
    ("a byte without a token", vocab_without("<0x00>"),
     "byte_fallback is set but the vocab has no <0x00> byte token"),
    ("a lead byte without a token", vocab_without("<0xC3>"),
     "byte_fallback is set but the vocab has no <0xC3> byte token"),
    ("vocabulary id beyond the bound", with_model(vocab=dict(base_document()["model"]["vocab"], x=1 << 24)),
     "Unsupported token id: 16777216 (expected ids below 16777216)"),
    ("added-token id beyond the bound",
     base_document(added_tokens=[{"id": 4294967295, "content": "<x>"}]),
     "Unsupported token id: 4294967295 (expected ids below 16777216)"),
    ("normalizer type", with_normalizer({"type": "NFC"}),
     "Unsupported normalizer type for SentencePiece tokenizers: NFC"),
    ("normalizer type in a Sequence",
     with_normalizer({"type": "Sequence", "normalizers": [{"type": "Strip"}, {"type": "NFKC"}]}),
     "Unsupported normalizer type for SentencePiece tokenizers: NFKC"),
    ("Prepend without prepend", with_normalizer({"type": "Prepend"}),
     "Prepend normalizer without a `prepend` string"),
    ("Replace without content", with_normalizer({"type": "Replace", "pattern": {"Regex": "x"}}),
     "Replace normalizer without a `content` string"),
    ("Replace without pattern", with_normalizer({"type": "Replace", "content": "x"}),
     "Replace normalizer without a pattern"),
    ("Replace with an empty pattern", with_normalizer({"type": "Replace", "pattern": {}, "content": "x"}),
     "Replace normalizer without a pattern"),
    ("Replace regex", with_normalizer({"type": "Replace", "pattern": {"Regex": " {3,}"}, "content": "x"}),
     'Unsupported Replace normalizer regex: " {3,}" (only " {2,}" is supported)'),
    ("Precompiled without charsmap", with_normalizer({"type": "Precompiled"}),
     "Precompiled normalizer without a `precompiled_charsmap`"),
    ("charsmap of three bytes", with_normalizer(precompiled(b"abc")),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("charsmap shorter than its trie", with_normalizer(precompiled(charsmap_blob({b"A": "a"}, trie_size=1 << 20))),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("charsmap texts not UTF-8", with_normalizer(precompiled(VALID_MAP + b"\xff")),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("charsmap without a root unit", with_normalizer(precompiled(struct.pack("<I", 3) + b"abc")),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("charsmap leaf past the texts",
     with_normalizer(precompiled(struct.pack("<II", 4, 0x80000009) + b"a\0")),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("charsmap leaf inside a character",
     with_normalizer(precompiled(struct.pack("<II", 4, 0x80000001) + "é\0".encode())),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("Metaspace replacement", with_pre_tokenizer(metaspace(replacement="_")),
     'Unsupported Metaspace replacement: Some("_") (expected "▁")'),
    ("Metaspace replacement in a Sequence",
     with_pre_tokenizer({"type": "Sequence", "pretokenizers": [metaspace(replacement="\t")]}),
     'Unsupported Metaspace replacement: Some("\\t") (expected "▁")'),
    ("Metaspace prepend_scheme", with_pre_tokenizer(metaspace(prepend_scheme="First")),
     "Unsupported Metaspace prepend_scheme: First"),
    ("ByteLevel", with_pre_tokenizer({"type": "ByteLevel"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: ByteLevel"),
    ("Sequence of two", with_pre_tokenizer({"type": "Sequence", "pretokenizers": [metaspace(), metaspace()]}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence"),
    ("Split without a space Replace",
     with_pre_tokenizer({"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"},
                        {"type": "Replace", "pattern": {"String": " "}, "content": "a b"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split"),
    ("Split with another behavior",
     with_pre_tokenizer({"type": "Split", "pattern": {"String": " "}, "behavior": "Isolated"},
                        {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split"),
]


@pytest.mark.parametrize("case, doc, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_are_runtime_errors_with_the_report(case, doc, message):
    with pytest.raises(RuntimeError) as info:
        load(doc)
    assert len(info.value.args) == 1
    text = info.value.args[0]
    assert text.startswith(message + "\n\nLocation:\n    src/load_tokenizer/"), text


def test_a_charsmap_that_is_not_base64_names_the_decoder_error():
    for text in ("AAAA AAA", "AAA\nAAAA", "AAAAA", "AAB="):
        with pytest.raises(RuntimeError) as info:
            load(with_normalizer({"type": "Precompiled", "precompiled_charsmap": text}))
        report = info.value.args[0]
        assert report.startswith(
            "Failed to base64-decode precompiled_charsmap\n\nCaused by:\n    "
        ), report
        assert "\n\nLocation:\n    src/load_tokenizer/" in report


def test_only_byte_fallback_documents(tmp_path):
    doc = base_document()
    doc["model"]["byte_fallback"] = False
    path = tmp_path / "t.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    with pytest.raises(RuntimeError) as info:
        core.SentencePieceTokenizer.from_hf(path)
    assert info.value.args[0].startswith(
        "Only byte_fallback tokenizers are supported\n\nLocation:\n    src/"
    )
    # load_hf_json takes the byte-level loader for such a document.
    with pytest.raises(RuntimeError) as info:
        core.load_hf_json(json.dumps(doc))
    assert info.value.args[0].startswith("Byte remapping failed")


def test_accepted_shapes():
    cases = [
        # Metaspace alone, in a one-member Sequence, and the Split of a space that the normalizer
        # has already turned into "▁" (or removed).
        with_pre_tokenizer(metaspace()),
        with_pre_tokenizer(metaspace(replacement=None, prepend_scheme="first", split=False)),
        with_pre_tokenizer({"type": "Sequence", "pretokenizers": [metaspace(prepend_scheme="never")]}),
        with_pre_tokenizer({"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"},
                           {"type": "Replace", "pattern": {"String": " "}, "content": ""}),
        with_normalizer({"type": "Strip", "prepend": "ignored"}),
        with_normalizer({"type": "Replace", "pattern": {"String": "a", "Regex": "b"}, "content": "b"}),
        with_normalizer({"type": "Sequence", "normalizers": []}),
        with_normalizer(precompiled(struct.pack("<I", 6) + b"\0\0\0\0\0\0")),
    ]
    for doc in cases:
        assert type(load(doc)) is core.SentencePieceTokenizer


def test_added_tokens_with_empty_contents_are_dropped():
    doc = base_document(
        added_tokens=[
            {"id": 300, "content": ""},
            {"id": 301, "content": "x", "normalized": True},
            # Normalizes to nothing: the Replace below deletes "q".
            {"id": 302, "content": "q", "normalized": True},
        ],
        normalizer={"type": "Replace", "pattern": {"String": "q"}, "content": ""},
    )
    tok = load(doc)
    assert tok.encode("axq").tolist() == [257, 301]
    assert tok.encode("").tolist() == []
    assert tok.vocab_size == 303


# ---- The real files --------------------------------------------------------------------------


def test_chatglm3_is_refused_naming_split(data_files):
    with pytest.raises(RuntimeError) as info:
        core.SentencePieceTokenizer.from_hf(data_files.path("hf/chatglm3_6b_tokenizer.json"))
    assert info.value.args[0].startswith(
        "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split\n\nLocation:\n"
    )


def test_tiny_bytefallback_file(data_files):
    path = data_files.path("hf/tiny_bytefallback_added_tokens_tokenizer.json")
    with pytest.raises(RuntimeError) as info:
        core.SentencePieceTokenizer.from_hf(path)
    assert info.value.args[0].startswith(
        f"Failed to parse {path}\n\nCaused by:\n    Failed to parse tokenizer JSON: invalid type: "
        "map, expected a sequence at line 187 column 15\n\nLocation:\n"
    )
    # With its merges written as a list it reaches the loader, which finds bytes without tokens.
    doc = json.loads(path.read_text(encoding="utf-8"))
    doc["model"]["merges"] = []
    with pytest.raises(RuntimeError) as info:
        load(doc)
    assert info.value.args[0].startswith(
        "byte_fallback is set but the vocab has no <0x00> byte token\n\nLocation:\n"
    )


def test_from_hf_and_load_hf_json(data_files, tmp_path):
    path = data_files.path("hf/llama2_7b_chat_tokenizer.json")
    for arg in (path, str(path)):
        tok = core.SentencePieceTokenizer.from_hf(arg)
        assert type(tok) is core.SentencePieceTokenizer
        assert tok.encode("Hello world").tolist() == [15043, 3186]
    contents = path.read_text(encoding="utf-8")
    for form in (contents, contents.encode(), bytearray(contents.encode())):
        tok = core.load_hf_json(form)
        assert type(tok) is core.SentencePieceTokenizer
        assert tok.encode("Hello world").tolist() == [15043, 3186]
    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as info:
        core.SentencePieceTokenizer.from_hf(missing)
    assert info.value.args[0].startswith(
        f"Failed to read {missing}\n\nCaused by:\n    No such file or directory (os error 2)\n\n"
    )
    with pytest.raises(TypeError) as info:
        core.SentencePieceTokenizer.from_hf(str(path).encode())
    assert "while processing 'path'" in info.value.__notes__
    # The byte-level loader refuses these files and names the other loader.
    with pytest.raises(RuntimeError) as info:
        core.BPETokenizer.from_hf(path)
    assert info.value.args[0].startswith(
        "byte_fallback tokenizers should use load_hf_sentencepiece instead"
    )
