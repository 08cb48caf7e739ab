"""A short, plain model of train_bpe's merge loop, the oracle of the trainer tests.

Words are pretokens with their counts; pair counts are kept exact by taking each rewritten word's
pairs out and putting its new pairs back. The next merge is the pair of the highest count, ties
settled by the rule's key (smallest first); the loop stops when the vocabulary is full or no pair
occurs any more. A merge whose bytes are already in the vocabulary reuses that entry's id.
"""

import heapq
from collections import defaultdict


def byte_level_rank():
    """rank[b]: the place of byte b among the 256 byte-level characters sorted by code point."""
    itself = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    code, extra = {}, 256
    for b in range(256):
        if b in itself:
            code[b] = b
        else:
            code[b] = extra
            extra += 1
    order = sorted(range(256), key=code.__getitem__)
    return {b: i for i, b in enumerate(order)}


def train_model(counts, vocab_size, special_tokens=(), rule="huggingface"):
    """counts: {pretoken bytes: count}. Returns (vocab dict id -> bytes, merges list)."""
    vocab = [bytes([b]) for b in range(256)] + [s.encode() for s in special_tokens]
    index = {}
    for i, token in enumerate(vocab):
        index.setdefault(token, i)
    rank = byte_level_rank()
    specials = len(special_tokens)

    def hf_id(i):
        if i < 256:
            return specials + rank[i]
        if i < 256 + specials:
            return i - 256
        return i

    def key(pair):
        left, right = pair
        if rule == "huggingface":
            return (hf_id(left), hf_id(right))
        if rule == "raw_token_ids":
            return pair
        return (vocab[left], vocab[right], left, right)

    words = [list(pretoken) for pretoken in counts]
    weights = list(counts.values())
    pair_counts = defaultdict(int)
    where = defaultdict(set)
    for w, ids in enumerate(words):
        for pair in zip(ids, ids[1:]):
            pair_counts[pair] += weights[w]
            where[pair].add(w)
    heap = [(-c, key(p), p) for p, c in pair_counts.items()]
    heapq.heapify(heap)

    merges = []
    while len(vocab) < vocab_size:
        # Entries whose count changed since they were pushed are stale.
        while heap and -heap[0][0] != pair_counts.get(heap[0][2]):
            heapq.heappop(heap)
        if not heap or -heap[0][0] <= 0:
            break
        _, _, (left, right) = heapq.heappop(heap)
        merged_bytes = vocab[left] + vocab[right]
        merges.append((vocab[left], vocab[right]))
        if merged_bytes in index:
            new = index[merged_bytes]
        else:
            new = len(vocab)
            vocab.append(merged_bytes)
            index[merged_bytes] = new
        touched = set()
        for w in sorted(where[(left, right)]):
            ids = words[w]
            for pair in zip(ids, ids[1:]):
                pair_counts[pair] -= weights[w]
                touched.add(pair)
            out, i = [], 0
            while i < len(ids):
                if i + 1 < len(ids) and ids[i] == left and ids[i + 1] == right:
                    out.append(new)
                    i += 2
                else:
                    out.append(ids[i])
                    i += 1
            words[w] = out
            for pair in zip(out, out[1:]):
                pair_counts[pair] += weights[w]
                touched.add(pair)
                where[pair].add(w)
        for pair in touched:
            heapq.heappush(heap, (-pair_counts[pair], key(pair), pair))
    return dict(enumerate(vocab)), merges
