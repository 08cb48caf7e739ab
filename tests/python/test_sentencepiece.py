"""SentencePieceTokenizer: ids equal to those of the `tokenizers` package on the Llama-2, Phi-3 and
Gemma-3 files over every corpus, on added tokens with white space around them, on the published
expected ids, and on variants of the files that reach the other normalizers, Metaspace settings
and fused codes; decode; encode_no_normalize; the class surface.

The corpora are sampled (evenly spaced lines and a prefix of each file), because the reference
encodes about 1 MB/s and a full run would take many minutes; tools/check_hf.py checks every line
and every whole file.
"""

import json
import random
import re

import numpy as np
import pytest

import vornalith_core as core
from conftest import SP_FILES

# Per corpus: about this many bytes of evenly spaced lines, and a prefix of this many bytes (at a
# line end) as one document.
LINE_SAMPLE_BYTES = 48 << 10
WHOLE_SAMPLE_BYTES = 128 << 10


def corpus_documents(data_files, corpus):
    """The sampled documents of a corpus: lines (records for JSON Lines), then one long prefix."""
    text = data_files.text(corpus)
    if corpus.endswith(".jsonl"):
        lines = [json.loads(line)["text"] for line in text.splitlines()]
    else:
        lines = text.splitlines(keepends=True)
    step = max(1, sum(map(len, lines)) // LINE_SAMPLE_BYTES)
    whole = text
    if len(whole) > WHOLE_SAMPLE_BYTES:
        cut = whole.rfind("\n", 0, WHOLE_SAMPLE_BYTES)
        whole = whole[: cut + 1 if cut > 0 else WHOLE_SAMPLE_BYTES]
    return lines[::step] + [whole]


def mismatches(ours, theirs, documents, show=3):
    expected = [e.ids for e in theirs.encode_batch(documents, add_special_tokens=False)]
    bad = []
    for doc, want in zip(documents, expected):
        got = ours.encode(doc).tolist()
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            bad.append((doc[:100], at, got[max(0, at - 2) : at + 4], want[max(0, at - 2) : at + 4]))
            if len(bad) >= show:
                break
    return bad


# ---- The real files over every corpus --------------------------------------------------------


@pytest.mark.parametrize("name", SP_FILES)
def test_ids_equal_the_reference_on_every_corpus(data_files, sp_pairs, name):
    ours, theirs = sp_pairs.pair(name)
    assert type(ours) is core.SentencePieceTokenizer
    failures = {}
    for corpus in data_files.corpus_names():
        bad = mismatches(ours, theirs, corpus_documents(data_files, corpus))
        if bad:
            failures[corpus] = bad
    assert failures == {}


def added_token_documents(contents, rng, count=300):
    """Texts that put added tokens (chosen at random) between words, with white space of every
    kind around them, also at the start and the end."""
    words = ["hello", "Hi", "a", "日本", "über", "x.y", "(z)", "", "▁", "  "]
    spaces = ["", " ", "  ", "\n", "\t", " \n ", "\u3000"]
    docs = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 5)):
            parts += [rng.choice(words), rng.choice(spaces), rng.choice(contents), rng.choice(spaces)]
        parts.append(rng.choice(words))
        docs.append("".join(parts))
    return docs


@pytest.mark.parametrize("name", SP_FILES)
def test_added_tokens_with_white_space_around_them(sp_pairs, name):
    ours, theirs = sp_pairs.pair(name)
    contents = [t["content"] for t in sp_pairs.document(name)["added_tokens"]]
    # Gemma's raw tokens include "\n" runs and "▁" runs; keep some of each among the choices.
    rng = random.Random(16)
    chosen = rng.sample(contents, min(len(contents), 200)) + [c for c in contents if c.strip() == ""][:40]
    assert mismatches(ours, theirs, added_token_documents(chosen, rng)) == []


@pytest.mark.parametrize("normalized", [False, True], ids=["raw", "normalized"])
def test_added_tokens_with_lstrip_and_rstrip(sp_pairs, normalized):
    """Phi-3 with its added tokens stripping on either side or both (raw ones cut the text before
    the normalizer, normalized ones are found in the normalized text)."""
    doc = sp_pairs.document(SP_FILES[1])
    for i, token in enumerate(doc["added_tokens"]):
        token["lstrip"], token["rstrip"] = [(True, False), (False, True), (True, True), (False, False)][i % 4]
        token["normalized"] = normalized and i % 2 == 1
    ours, theirs = sp_pairs.derived(doc)
    contents = [t["content"] for t in doc["added_tokens"]]
    assert mismatches(ours, theirs, added_token_documents(contents, random.Random(17))) == []


def ggml_cases(data_files, model):
    inputs = data_files.path(f"expected/llamacpp_vocab_tests/ggml-vocab-{model}.gguf.inp")
    outputs = data_files.path(f"expected/llamacpp_vocab_tests/ggml-vocab-{model}.gguf.out")
    texts = inputs.read_text(encoding="utf-8").split("\n__ggml_vocab_test__\n")
    if texts and texts[-1].endswith("\n__ggml_vocab_test__"):
        texts[-1] = texts[-1][: -len("\n__ggml_vocab_test__")]
    ids = [[int(i) for i in line.split()] for line in outputs.read_text().split("\n")]
    return list(zip(texts, ids))


@pytest.mark.parametrize(
    "model, name", [("llama-spm", SP_FILES[0]), ("phi-3", SP_FILES[1])]
)
def test_published_llamacpp_ids(data_files, model, name):
    tok = core.SentencePieceTokenizer.from_hf(data_files.path(f"hf/{name}"))
    cases = ggml_cases(data_files, model)
    assert len(cases) > 30
    assert [(t, tok.encode(t).tolist()) for t, _ in cases] == cases


def test_published_swift_transformers_ids(data_files):
    tok = core.SentencePieceTokenizer.from_hf(data_files.path(f"hf/{SP_FILES[0]}"))
    base = "expected/swift_transformers/multilingual_conformance_"
    inputs = json.loads(data_files.path(base + "inputs.json").read_text(encoding="utf-8"))
    baseline = json.loads(
        data_files.path(base + "baseline_TinyLlama__TinyLlama-1.1B-Chat-v1.0.json").read_text(
            encoding="utf-8"
        )
    )
    texts = {e["id"]: e["text"] for e in inputs["inputs"]}
    checked = 0
    for key, entry in baseline["entries"].items():
        text = texts[key]
        want = entry["input_ids"]
        assert want[0] == 1  # the tokenizer's post-processor puts <s> first
        assert tok.encode(text).tolist() == want[1:], key
        checked += 1
    assert checked > 20


# ---- Variants of the files: other normalizers, Metaspace settings, fused codes ----------------


@pytest.fixture(scope="module")
def variant_texts(data_files):
    """A subset of a corpus with tricky texts: spaces at both ends and in runs, tabs, line ends,
    "▁" already in the text, control characters and compatibility characters."""
    lines = data_files.text("text/mixed_multilingual_sample.txt").splitlines(keepends=True)[::40]
    tricky = [
        "", " ", "  ", "a", " a", "a ", "  a  b   c  ", "a\tb\r\nc\rd\n", "▁a ▁ b▁▁", "x.y, z; (w)!",
        "ﬁ ＡＢＣ ① ™ ½", "e\u0301 n\u0303", "\u00a0a\u2009b\u3000", "a\x00b\x07c", "<s> hi </s>",
        "Hello <|user|>  world", "\u200d\ufeffz", "日本語 テキスト", "👍🏽 👩‍👩‍👧",
    ]
    return tricky + lines


def phi3_without_normalizer(sp_pairs, pre_tokenizer):
    doc = sp_pairs.document(SP_FILES[1])
    doc["normalizer"] = None
    doc["pre_tokenizer"] = pre_tokenizer
    return doc


METASPACE_VARIANTS = [
    (split, scheme) for split in (True, False) for scheme in ("always", "first", "never")
]


@pytest.mark.parametrize("split, scheme", METASPACE_VARIANTS)
def test_metaspace_variants(sp_pairs, variant_texts, split, scheme):
    doc = phi3_without_normalizer(
        sp_pairs,
        {"type": "Metaspace", "replacement": "▁", "prepend_scheme": scheme, "split": split},
    )
    ours, theirs = sp_pairs.derived(doc)
    assert mismatches(ours, theirs, variant_texts) == []


def test_metaspace_without_prepend_scheme_and_add_prefix_space_false(sp_pairs, variant_texts):
    # Without prepend_scheme, add_prefix_space false means "never"; the reference wants both
    # spelled out, and gives the ids that we give for the short form.
    short = {"type": "Metaspace", "replacement": "▁", "add_prefix_space": False}
    ours = core.load_hf_json(json.dumps(phi3_without_normalizer(sp_pairs, short)))
    _, theirs = sp_pairs.derived(
        phi3_without_normalizer(sp_pairs, dict(short, prepend_scheme="never"))
    )
    assert mismatches(ours, theirs, variant_texts) == []


def llama2_with_normalizers(sp_pairs, steps):
    doc = sp_pairs.document(SP_FILES[0])
    doc["normalizer"] = {"type": "Sequence", "normalizers": steps + doc["normalizer"]["normalizers"]}
    return doc


@pytest.mark.parametrize(
    "steps",
    [
        [{"type": "Strip", "strip_left": True, "strip_right": True}],
        [{"type": "Strip", "strip_left": False, "strip_right": True}],
        [{"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "▁"}],
        [{"type": "Replace", "pattern": {"String": "e"}, "content": "ee"}],
    ],
    ids=["strip", "strip right", "space runs", "replace"],
)
def test_normalizer_steps_before_llama2s(sp_pairs, variant_texts, steps):
    ours, theirs = sp_pairs.derived(llama2_with_normalizers(sp_pairs, steps))
    assert mismatches(ours, theirs, variant_texts) == []


@pytest.mark.parametrize(
    "source",
    ["t5_small_unigram_precompiled_tokenizer.json", "marian_opus_mt_unigram_precompiled_tokenizer.json"],
)
def test_precompiled_charsmaps_before_llama2s_normalizer(data_files, sp_pairs, source):
    other = json.loads(data_files.path(f"hf/{source}").read_text(encoding="utf-8"))
    found = re.search(r'"precompiled_charsmap":\s*"([^"]*)"', json.dumps(other["normalizer"]))
    charsmap = {"type": "Precompiled", "precompiled_charsmap": found.group(1)}
    ours, theirs = sp_pairs.derived(llama2_with_normalizers(sp_pairs, [charsmap]))
    texts = variant_texts_for_charsmaps(data_files)
    assert mismatches(ours, theirs, texts) == []


def variant_texts_for_charsmaps(data_files):
    """Lines of many scripts plus characters the maps change: full-width forms, ligatures,
    circled digits, combining marks, control characters, CR LF."""
    lines = data_files.text("text/mixed_multilingual_sample.txt").splitlines(keepends=True)[::25]
    udhr = data_files.text("text/udhr_all_languages.txt.xz").splitlines(keepends=True)[::400]
    return [
        "ＡＢＣ　ｄｅｆ ﬁﬂ ①② ™ ½ ｶﾞ",
        "a\r\nb\rc\n\td\x0be\x0cf\x1fg\x7fh",
        "e\u0301 a\u0308o\u0308 n\u0303 \u1100\u1161\u11a8",
        "x\u200by\u00adz \ufeff",
        "  lead and trail  ",
        "ǅ ǆ ℌ ℍ ㍱ ㌀",
    ] + lines + udhr


def test_forced_general_road_equals_the_fused_road(data_files, sp_pairs, variant_texts):
    """Phi-3 runs fused code 1; the same file with its normalizer steps written so that the loader
    cannot fuse them takes the general road."""
    ours_fused, _ = sp_pairs.pair(SP_FILES[1])
    doc = sp_pairs.document(SP_FILES[1])
    doc["normalizer"]["normalizers"].append({"type": "Replace", "pattern": {"String": "\x00\x01"}, "content": "\x00\x01"})
    ours_general, theirs = sp_pairs.derived(doc)
    for text in variant_texts:
        assert ours_general.encode(text).tolist() == ours_fused.encode(text).tolist(), text


# ---- decode ----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", SP_FILES)
def test_decode_equals_the_reference(data_files, sp_pairs, variant_texts, name):
    """On the ids of text without added tokens: the reference joins the text around an added
    token with spaces of its own, where decode gives the tokens' bytes one after the other."""
    ours, theirs = sp_pairs.pair(name)
    added = {t["id"] for t in sp_pairs.document(name)["added_tokens"]}
    docs = variant_texts + corpus_documents(data_files, "text/emoji_heavy_tweets_en_tweeteval.txt")[:200]
    docs += corpus_documents(data_files, "text/zh_gsd_sentences_ud.txt")[:100]
    for doc in docs:
        ids = ours.encode(doc.rstrip("\n")).tolist()  # Gemma's "\n" is an added token
        if added.intersection(ids):
            continue
        assert ours.decode(ids) == theirs.decode(ids, skip_special_tokens=False).encode(), doc


def test_decode_rules(sp_pairs):
    ours, _ = sp_pairs.pair(SP_FILES[0])  # prepends "▁"
    vocab = {v: k for k, v in ours.vocab.items()}
    piece = lambda s: vocab[s.encode()]  # noqa: E731
    hello, world = piece("▁Hello"), piece("▁world")
    assert ours.decode([hello, world]) == b"Hello world"
    # At most one leading space goes.
    assert ours.decode([piece("▁"), piece("▁"), piece("x")]) == b" x"
    # Ids beyond the vocabulary are skipped; an incomplete character becomes U+FFFD.
    assert ours.decode([hello, ours.vocab_size, 10**6]) == ours.decode([hello])
    e2 = vocab[b"\xe2"]
    assert ours.decode([piece("x"), e2]) == "x\ufffd".encode()
    assert ours.decode(np.array([hello], dtype=np.uint32)) == b"Hello"
    with pytest.raises(OverflowError):
        ours.decode([-1])
    # A model that prepends nothing keeps the leading space.
    gemma, _ = sp_pairs.pair(SP_FILES[2])
    gvocab = {v: k for k, v in gemma.vocab.items()}
    assert gemma.decode([gvocab["▁Hello".encode()]]) == b" Hello"


# ---- encode_no_normalize and the object's own caches -----------------------------------------


def test_encode_no_normalize(sp_pairs):
    llama, _ = sp_pairs.pair(SP_FILES[0])  # word split 0
    phi3, _ = sp_pairs.pair(SP_FILES[1])  # fused road: encode reads " " as "▁"
    gemma, _ = sp_pairs.pair(SP_FILES[2])  # no word split
    vocab = {v: k for k, v in llama.vocab.items()}
    ids = lambda *pieces: [vocab[p.encode()] for p in pieces]  # noqa: E731
    assert llama.encode_no_normalize("x▁▁a").tolist() == llama.encode_no_normalize("x").tolist() + llama.encode_no_normalize("▁▁a").tolist()
    # " " goes through the one-byte tokens, not "▁".
    assert llama.encode_no_normalize("a b").tolist() == ids("a", " ", "b")
    assert llama.encode_no_normalize("").tolist() == []
    # The ids of a word never depend on which encoder met it first on the object.
    for tok in (phi3, gemma):
        text = "a b c. d"
        before = tok.encode_no_normalize(text).tolist()
        encoded = tok.encode(text).tolist()
        assert tok.encode_no_normalize(text).tolist() == before
        assert tok.encode(text).tolist() == encoded
        assert before != encoded
    with pytest.raises(TypeError) as info:
        llama.encode_no_normalize(b"a b")
    assert "while processing 'input'" in info.value.__notes__
    with pytest.raises(UnicodeEncodeError):
        llama.encode_no_normalize("a\ud800")


def test_encode_inputs(sp_pairs):
    ours, theirs = sp_pairs.pair(SP_FILES[1])
    want = theirs.encode("héllo wörld", add_special_tokens=False).ids
    for form in ("héllo wörld", "héllo wörld".encode(), bytearray("héllo wörld".encode())):
        result = ours.encode(form)
        assert result.dtype == np.uint32 and result.tolist() == want
    assert ours.encode("").tolist() == []
    with pytest.raises(ValueError) as info:
        ours.encode(b"ab\xff")
    assert info.value.args[0] == "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 2"
    with pytest.raises(ValueError) as info:
        ours.encode(b"ab\xe2\x96")
    assert info.value.args[0] == "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2"
    with pytest.raises(TypeError) as info:
        ours.encode(5)
    assert info.value.args[0] == "expected str or bytes, got <class 'int'>"


# ---- The class -------------------------------------------------------------------------------


def test_class_surface(sp_pairs):
    cls = core.SentencePieceTokenizer
    assert core.__all__.index("SentencePieceTokenizer") == core.__all__.index("BPETokenizer") + 1
    assert cls.__module__ == "builtins" and cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names[:7] == [
        "from_hf", "encode_batch", "encode_batch_list", "_encode_batch_list_compat",
        "encode_batch_padded", "encode", "encode_files",
    ]
    assert isinstance(vars(cls)["from_hf"], staticmethod)
    assert cls.from_hf.__text_signature__ == "(path)"
    assert cls.encode.__doc__ == (
        "Encode a single document (str or UTF-8 bytes), with a pretoken cache\n"
        "that persists across calls."
    )
    assert cls.encode_batch.__doc__.startswith("Encode a batch of documents in parallel, releasing")
    assert cls.encode_batch.__text_signature__ == "($self, inputs, *, parallel=True)"
    assert cls.encode_files.__text_signature__ == "($self, source, *, parallel=True)"
    assert cls.encode_files.__doc__ == (
        "Encode all documents from files in parallel. Accepts the same\n"
        "sources, applies the same chunking policy, and honors the same\n"
        "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
        "returns an awkward.Array with one row of token ids per document."
    )
    assert cls.encode_no_normalize.__text_signature__ == "($self, input)"
    assert cls.decode.__text_signature__ == "($self, tokens)"
    assert cls.vocab_size.__doc__ == core.BPETokenizer.vocab_size.__doc__

    llama, _ = sp_pairs.pair(SP_FILES[0])
    assert repr(llama) == "SentencePieceBPE { vocab_size: 32000, merges_count: 61249 }"
    assert llama.vocab_size == 32000
    with pytest.raises(AttributeError):
        llama.vocab_size = 5
    vocab = llama.vocab
    assert vocab[1] == b"<s>" and vocab[13] == b"\n" and vocab[29871] == "▁".encode()
    merges = llama.merges
    assert len(merges) == 61249 and merges[0] == ("▁".encode(), b"t")
