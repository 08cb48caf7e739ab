"""vornalith: fast exact byte-level BPE tokenization for language-model data pipelines.

The work is done by the native extension module ``vornalith_core``; this package re-exports
everything it offers, private helpers included, so ``vornalith.X is vornalith_core.X``.
"""

import vornalith_core as _core

for _name in dir(_core):
    if not _name.startswith("__"):
        globals()[_name] = getattr(_core, _name)
del _name

__all__ = list(_core.__all__)
