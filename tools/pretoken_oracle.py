#!/usr/bin/env python3
"""Reference pretokenization of every pretokenizer kind, by the `regex` module.

Each kind is the split pattern its tokenizer files carry, with White_Space taken as exactly the 25
code points our class tables use (the `regex` module's own \\s differs, e.g. on U+001C..U+001F)
and `$` as the end of the text. Used by the tests as the oracle our pretokenizers must equal.

    pretoken_oracle.py KIND [FILE]   prints the end offset (in UTF-8 bytes) of every pretoken of
                                     FILE (or standard input), one per line
"""

import sys

import regex

WHITE_SPACE = "\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000"

PATTERNS = {
    0: r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
    1: r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+"
    r"|\s++$|\s*[\r\n]|\s+(?!\S)|\s+",
    2: r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
    r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    3: r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
    r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    4: r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
    r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    6: r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    7: r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
}

# Kind 5 splits in three steps: number runs, then CJK and kana runs, then this pattern.
CJK_STEPS = [
    r"\p{N}{1,3}",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
]


def with_white_space(pattern: str) -> str:
    """Spells \\s and \\S out as our White_Space list, inside and outside brackets; $ as \\Z."""
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            e = pattern[i + 1]
            if e == "s":
                out.append(WHITE_SPACE if in_class else f"[{WHITE_SPACE}]")
            elif e == "S" and not in_class:
                out.append(f"[^{WHITE_SPACE}]")
            else:
                out.append(pattern[i : i + 2])
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
        elif c == "]" and in_class and not (out and out[-1] in ("[", "[^")):
            in_class = False
        out.append("\\Z" if c == "$" and not in_class else c)
        i += 1
    return "".join(out)


_compiled = {k: regex.compile(with_white_space(p)) for k, p in PATTERNS.items()}
_cjk_steps = [regex.compile(with_white_space(p)) for p in CJK_STEPS]


def _isolated_split(pieces, pattern):
    """Splits each piece into the matches of `pattern` and the stretches between them."""
    out = []
    for piece in pieces:
        at = 0
        for m in pattern.finditer(piece):
            if m.start() > at:
                out.append(piece[at : m.start()])
            out.append(m.group())
            at = m.end()
        if at < len(piece):
            out.append(piece[at:])
    return out


def pretokens(kind: int, text: str):
    """The pretokens of `text` under `kind`, as strings."""
    if kind == 5:
        pieces = [text] if text else []
        for step in _cjk_steps:
            pieces = _isolated_split(pieces, step)
        return pieces
    return _isolated_split([text] if text else [], _compiled[kind])


def pretoken_ends(kind: int, text: str):
    """End offsets in UTF-8 bytes."""
    ends, at = [], 0
    for p in pretokens(kind, text):
        at += len(p.encode("utf-8"))
        ends.append(at)
    return ends


def main(argv):
    kind = int(argv[1])
    data = open(argv[2], "rb").read() if len(argv) > 2 else sys.stdin.buffer.read()
    sys.stdout.write("".join(f"{e}\n" for e in pretoken_ends(kind, data.decode("utf-8"))))


if __name__ == "__main__":
    main(sys.argv)
