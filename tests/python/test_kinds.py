"""Every pretokenizer kind end to end: ids equal to tiktoken on tokenizer.json files converted from
its rank files (p50k_base too, whose rank gap the rank file loader refuses), and batches of
documents large enough to be cut into fragments equal to single encodes, in parallel and serially;
both on every processor path."""

import json
import sys

import pytest

import vornalith_core as core
from conftest import REPO, on_path

sys.path.insert(0, str(REPO / "tools"))
import tiktoken_to_hf  # noqa: E402
from pretoken_oracle import PATTERNS  # noqa: E402

SAMPLE = ["text/mixed_multilingual_sample.txt", "text/emoji_heavy_tweets_en_tweeteval.txt",
          "text/code_python311_stdlib.py.txt.xz"]


@pytest.mark.parametrize("name", ["p50k", "cl100k", "o200k"])
def test_converted_rank_files_encode_like_tiktoken(converted, data_files, name, processor_path):
    tok, enc = converted[name]
    tok = on_path(tok, processor_path)
    for corpus in SAMPLE:
        text = data_files.text(corpus)
        assert list(tok.encode(text)) == enc.encode_ordinary(text), corpus
        for line in text.splitlines()[:3000]:
            assert list(tok.encode(line)) == enc.encode_ordinary(line), repr(line)


def with_pattern(source, regex_text, tmp_path):
    """A copy of a tokenizer.json whose Split pattern is `regex_text`."""
    doc = json.loads(source.read_text(encoding="utf-8"))
    doc["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {"Regex": regex_text}
    path = tmp_path / f"pattern-{abs(hash(regex_text))}.json"
    path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return path


# kind -> (tokenizer.json, the Split pattern to put in it or None)
KIND_FILES = {
    0: ("gpt2_tokenizer.json", None),
    1: ("gpt35turbo_full_tokenizer.json", tiktoken_to_hf.PATTERNS["cl100k"]),
    2: ("qwen3_full_tokenizer.json", None),  # NFC
    3: ("gpt35turbo_full_tokenizer.json", PATTERNS[3]),
    4: ("llama3_full_tokenizer.json", None),  # ignore_merges
    5: ("deepseek_v3_full_tokenizer.json", None),
    6: ("gptoss_full_tokenizer.json.xz", None),  # ignore_merges
    7: ("gpt4o_full_tokenizer.json", PATTERNS[7]),
}


@pytest.fixture(scope="module")
def big_documents(data_files):
    """Documents of several MiB (cut into fragments by parallel encoding) among small ones."""
    texts = [data_files.text(c) for c in SAMPLE]
    big = "".join(texts)
    while len(big.encode("utf-8")) < 5 << 20:
        big += big
    return [big, "", texts[1][:1000], big[: 3 << 20], "x"]


@pytest.mark.parametrize("kind", sorted(KIND_FILES))
def test_fragmented_batches_equal_single_encodes(
    kind, data_files, big_documents, tmp_path, processor_path
):
    name, pattern = KIND_FILES[kind]
    path = data_files.path(f"hf/{name}")
    if pattern is not None:
        path = with_pattern(path, pattern, tmp_path)
    tok = core.BPETokenizer.from_hf(str(path))
    want = [list(tok.encode(d)) for d in big_documents]  # on the fastest path
    tok = on_path(tok, processor_path)
    for parallel in (True, False):
        got = tok.encode_batch_list(big_documents, parallel=parallel)
        assert got == want, f"kind {kind}, parallel={parallel}"
