"""The tokenizers package's BpeTrainer, configured as the byte-level trainer that train_bpe
reproduces under its "huggingface" rule, with its result mapped back to bytes. Shared by the
trainer tests and bench/bench_train.py.

    bpe_trainer(vocab_size, special_tokens)     the tokenizer and trainer, ready to train
    hf_train(documents, vocab_size, special_tokens)
                                                (vocab {id: bytes}, merges [(bytes, bytes)])
"""


def byte_level_chars():
    """Byte -> its byte-level character: printable Latin-1 bytes stand for themselves, the other
    68 bytes for the code points from 256 up, in byte order."""
    itself = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    table, extra = {}, 256
    for b in range(256):
        if b in itself:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


_CHAR_TO_BYTE = {c: b for b, c in byte_level_chars().items()}


def to_bytes(token: str) -> bytes:
    return bytes(_CHAR_TO_BYTE[c] for c in token)


def bpe_trainer(vocab_size, special_tokens=("<|endoftext|>",)):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers

    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(
        vocab_size=vocab_size,
        special_tokens=list(special_tokens),
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        min_frequency=0,
        show_progress=False,
    )
    return tokenizer, trainer


def result_of(tokenizer, special_tokens=("<|endoftext|>",)):
    """(vocab {id: bytes}, merges [(bytes, bytes)]) of a trained tokenizer."""
    import json

    model = json.loads(tokenizer.to_str())["model"]
    merges = []
    for merge in model["merges"]:
        left, right = merge if isinstance(merge, list) else merge.split(" ", 1)
        merges.append((to_bytes(left), to_bytes(right)))
    specials = set(special_tokens)
    vocab = {i: t.encode() if t in specials else to_bytes(t) for t, i in model["vocab"].items()}
    return vocab, merges


def hf_train(documents, vocab_size, special_tokens=("<|endoftext|>",)):
    tokenizer, trainer = bpe_trainer(vocab_size, special_tokens)
    tokenizer.train_from_iterator(documents, trainer)
    return result_of(tokenizer, special_tokens)
