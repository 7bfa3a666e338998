"""Graph generators for the benchmarks: R-MAT, Barabási–Albert, grids and the
real SNAP graphs in ../shared/data (None where that folder is absent)."""

from __future__ import annotations

import gzip
from pathlib import Path

import numpy as np

DATA_DIR = Path(__file__).resolve().parent.parent.parent / "shared" / "data"


def rmat_edges(scale: int, edge_count: int, seed: int = 1,
               probabilities=(0.57, 0.19, 0.19, 0.05)) -> np.ndarray:
    """R-MAT edges on 2**scale vertices as an (edge_count, 2) uint32 array.

    Self-loops and repeats are kept: they are what a real stream carries.
    """
    rng = np.random.default_rng(seed)
    a, b, c, _ = probabilities
    src = np.zeros(edge_count, dtype=np.uint64)
    dst = np.zeros(edge_count, dtype=np.uint64)
    for level in range(scale):
        r = rng.random(edge_count)
        right = ((r >= a) & (r < a + b)) | (r >= a + b + c)
        down = r >= a + b
        src |= down.astype(np.uint64) << np.uint64(level)
        dst |= right.astype(np.uint64) << np.uint64(level)
    # Scramble ids so that high-degree vertices are not all small numbers.
    perm = rng.permutation(1 << scale).astype(np.uint64)
    return np.stack([perm[src], perm[dst]], axis=1).astype(np.uint32)


def barabasi_albert_edges(n: int, m: int, seed: int = 1) -> np.ndarray:
    """Preferential attachment: each new vertex links to m earlier ones, chosen
    in proportion to their degree (with repeats, as in the classic model)."""
    rng = np.random.default_rng(seed)
    targets = np.empty(2 * n * m, dtype=np.uint32)
    edges = np.empty((max(n - m, 0) * m, 2), dtype=np.uint32)
    filled = 0
    targets[:m] = np.arange(m, dtype=np.uint32)
    filled = m
    for i, v in enumerate(range(m, n)):
        picks = targets[rng.integers(0, filled, size=m)]
        edges[i * m:(i + 1) * m, 0] = v
        edges[i * m:(i + 1) * m, 1] = picks
        targets[filled:filled + m] = picks
        targets[filled + m:filled + 2 * m] = v
        filled += 2 * m
    return edges


def grid_edges(rows: int, cols: int) -> np.ndarray:
    """A rows × cols 4-neighbour grid, vertex r * cols + c."""
    ids = np.arange(rows * cols, dtype=np.uint32).reshape(rows, cols)
    horizontal = np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()], axis=1)
    vertical = np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()], axis=1)
    return np.concatenate([horizontal, vertical])


def snap_edges(name: str) -> np.ndarray | None:
    """The first two columns of a SNAP file in DATA_DIR as uint32 pairs, ids
    compacted to 0..n-1 in order of first appearance; None if it is absent."""
    path = DATA_DIR / name
    if not path.exists():
        return None
    rows = []
    with gzip.open(path, "rt") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.replace(",", " ").split()
            rows.append((int(parts[0]), int(parts[1])))
    raw = np.asarray(rows, dtype=np.int64)
    _, compact = np.unique(raw.ravel(), return_inverse=True)
    return compact.reshape(-1, 2).astype(np.uint32)
