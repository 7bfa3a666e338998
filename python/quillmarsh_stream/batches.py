"""Window changes turned into the extension's batches.

The extension takes records one call at a time, so a batch is built by
mapping the bound `add` and `remove` methods over plain lists: the loop runs
in C and each record costs one call into the module.
"""

from __future__ import annotations

from collections import deque

import quillmarsh

from .windows import WindowChange

# Consumes an iterator at C speed, keeping nothing.
_drain = deque[None](maxlen=0).extend


def unweighted_batch(change: WindowChange, grow_to: int) -> quillmarsh.UpdateBatch:
    """Removals first, then insertions; a graph with fewer than `grow_to`
    vertices is first grown to that many by the removal of an absent
    self-loop on the last one (it changes no edge)."""
    batch = quillmarsh.UpdateBatch()
    if grow_to:
        batch.remove(grow_to - 1, grow_to - 1)
    drain = _drain
    drain(map(batch.remove, change.removed[0].tolist(), change.removed[1].tolist()))
    drain(map(batch.add, change.inserted[0].tolist(), change.inserted[1].tolist()))
    return batch


def weighted_batch(change: WindowChange, grow_to: int) -> quillmarsh.WeightedUpdateBatch:
    """Removals, weight updates, then insertions with their weights."""
    batch = quillmarsh.WeightedUpdateBatch()
    if grow_to:
        batch.remove(grow_to - 1, grow_to - 1)
    drain = _drain
    drain(map(batch.remove, change.removed[0].tolist(), change.removed[1].tolist()))
    if change.reweighted is not None:
        u, v, weight = change.reweighted
        drain(map(batch.update, u.tolist(), v.tolist(), weight.tolist()))
    weights = change.inserted_weights
    assert weights is not None, "a weighted batch needs the inserted edges' weights"
    drain(map(batch.add, change.inserted[0].tolist(), change.inserted[1].tolist(),
              weights.tolist()))
    return batch
