"""Seeded random update streams and a plain edge-set model of a graph, shared by
the differential tests."""

from __future__ import annotations

import random
from dataclasses import dataclass, field

import quillmarsh

Record = tuple[int, int, bool]


def random_records(rng: random.Random, vertices: int, count: int,
                   insert_fraction: float = 0.6, new_vertex_fraction: float = 0.02,
                   present: list[tuple[int, int]] | None = None) -> list[Record]:
    """Mixed records: repeats, self-loops, deletions of absent edges, ids past
    the current vertex count, and (when `present` lists edges) deletions that
    hit real edges."""
    records = []
    for _ in range(count):
        roll = rng.random()
        if present and roll > insert_fraction and rng.random() < 0.7:
            u, v = rng.choice(present)
            records.append((u, v, False))
            continue
        top = vertices + (8 if rng.random() < new_vertex_fraction else 0)
        u = rng.randrange(max(top, 1))
        v = u if rng.random() < 0.03 else rng.randrange(max(top, 1))
        records.append((u, v, roll <= insert_fraction))
    if count >= 2 and rng.random() < 0.5:
        # One edge added and removed again inside the batch.
        u, v = rng.randrange(max(vertices, 1)), rng.randrange(max(vertices, 1))
        records += [(u, v, True), (u, v, False)]
    return records


def to_batch(records: list[Record]) -> quillmarsh.UpdateBatch:
    batch = quillmarsh.UpdateBatch()
    for u, v, insert in records:
        if insert:
            batch.add(u, v)
        else:
            batch.remove(u, v)
    return batch


@dataclass
class EdgeSetModel:
    """What a graph should hold after a sequence of records, kept as sets."""

    directed: bool
    vertex_count: int = 0
    version: int = 0
    out: dict[int, set[int]] = field(default_factory=dict)

    def apply(self, records: list[Record]) -> None:
        if not records:
            return
        for u, v, insert in records:
            self.vertex_count = max(self.vertex_count, u + 1, v + 1)
            arcs = [(u, v)] if self.directed or u == v else [(u, v), (v, u)]
            for x, y in arcs:
                row = self.out.setdefault(x, set())
                if insert:
                    row.add(y)
                else:
                    row.discard(y)
        self.version += 1

    def neighbors(self, u: int) -> list[int]:
        return sorted(self.out.get(u, ()))

    def edges(self) -> list[tuple[int, int]]:
        return [(u, v) for u, row in self.out.items() for v in row]
