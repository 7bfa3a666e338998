"""Streaming demo: replays a real temporal graph as a sliding time window and
keeps every analytic current, batch by batch, checking itself as it goes.

Each step inserts the edges that enter the window and removes those that leave
it, so deletions are real. Breadth-first distances, connected components, core
numbers, the triangle count and PageRank follow an undirected graph of the
window; weighted shortest paths follow the Bitcoin OTC trust network. For a
sample of steps the demo also times a full recomputation of each analytic on the
same state and checks that it gives the same answer.

    python examples/stream.py [SRC_DST_TIME_FILE] [--steps N] [--plot PATH]

Without a file it reads sx-mathoverflow.txt.gz from ../shared/data; where that is
absent it makes a synthetic power-law stream with NumPy.
"""

from __future__ import annotations

import argparse
import gzip
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

import quillmarsh

DATA_DIR = Path(__file__).resolve().parent.parent.parent / "shared" / "data"
DEFAULT_STREAM = "sx-mathoverflow.txt.gz"
WEIGHTED_STREAM = "soc-sign-bitcoinotc.csv.gz"
CITATIONS = {
    DEFAULT_STREAM: "A. Paranjape, A. R. Benson, J. Leskovec, \"Motifs in Temporal Networks\", "
                    "WSDM 2017 (SNAP sx-mathoverflow).",
    WEIGHTED_STREAM: "S. Kumar, F. Spezzano, V. S. Subrahmanian, C. Faloutsos, \"Edge Weight "
                     "Prediction in Weighted Signed Networks\", ICDM 2016 (SNAP soc-sign-bitcoinotc).",
}


class SelfCheckError(Exception):
    pass


# ----------------------------------------------------------------------------
# Streams and windows


@dataclass
class Stream:
    label: str
    src: np.ndarray  # compact ids 0..n-1
    dst: np.ndarray
    time: np.ndarray
    original_ids: np.ndarray  # compact id -> id in the file
    weight: np.ndarray | None = None

    @property
    def vertex_count(self) -> int:
        return len(self.original_ids)


def compact(src: np.ndarray, dst: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    ids, inverse = np.unique(np.concatenate([src, dst]), return_inverse=True)
    inverse = inverse.astype(np.uint32)
    return inverse[: len(src)], inverse[len(src):], ids


def read_text_stream(path: Path) -> Stream:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        table = np.loadtxt(lines, comments="#", dtype=np.float64, ndmin=2,
                           delimiter="," if ".csv" in path.name else None)
    src, dst, ids = compact(table[:, 0].astype(np.int64), table[:, 1].astype(np.int64))
    order = np.argsort(table[:, -1], kind="stable")
    weight = None
    if table.shape[1] >= 4:
        # Ratings from -10 (distrust) to +10 (trust) become positive lengths:
        # a trusted hop is short, a distrusted one long.
        weight = (11 - table[:, 2]).astype(np.uint64)[order]
    return Stream(path.name, src[order], dst[order], table[order, -1], ids, weight)


def synthetic_stream(vertices: int = 20_000, events: int = 300_000, seed: int = 7) -> Stream:
    """Preferential-attachment flavoured events: endpoints drawn from a Zipf law."""
    rng = np.random.default_rng(seed)
    src = (rng.zipf(1.8, events) - 1) % vertices
    dst = rng.integers(0, vertices, events)
    src, dst, ids = compact(src, dst)
    return Stream("synthetic power-law stream", src, dst, np.arange(events, dtype=np.float64), ids)


@dataclass
class Step:
    end_time: float
    inserts: list[tuple[int, int]]
    removals: list[tuple[int, int]]
    weights: list[int] = field(default_factory=list)

    @property
    def size(self) -> int:
        return len(self.inserts) + len(self.removals)


def window_steps(stream: Stream, steps: int, window_fraction: float, directed: bool):
    """Yields one Step per window position. An edge stays in the window while
    any of its events does (events are counted per edge), and self-loops are
    left out."""
    t0, t1 = float(stream.time[0]), float(stream.time[-1])
    width = (t1 - t0) / steps
    window = (t1 - t0) * window_fraction
    keys = stream.src.astype(np.int64), stream.dst.astype(np.int64)
    if not directed:
        keys = np.minimum(*keys), np.maximum(*keys)
    active: dict[tuple[int, int], int] = {}
    enter = leave = 0
    for i in range(1, steps + 1):
        end = t0 + i * width
        step = Step(end, [], [])
        while enter < len(stream.time) and stream.time[enter] <= end:
            edge = (int(keys[0][enter]), int(keys[1][enter]))
            if edge[0] != edge[1]:
                active[edge] = active.get(edge, 0) + 1
                if active[edge] == 1:
                    step.inserts.append(edge)
                    if stream.weight is not None:
                        step.weights.append(int(stream.weight[enter]))
            enter += 1
        while leave < enter and stream.time[leave] < end - window:
            edge = (int(keys[0][leave]), int(keys[1][leave]))
            if edge[0] != edge[1]:
                active[edge] -= 1
                if active[edge] == 0:
                    del active[edge]
                    step.removals.append(edge)
            leave += 1
        yield step, len(active)


def unweighted_batch(step: Step) -> quillmarsh.UpdateBatch:
    batch = quillmarsh.UpdateBatch()
    for u, v in step.removals:
        batch.remove(u, v)
    for u, v in step.inserts:
        batch.add(u, v)
    return batch


def weighted_batch(step: Step) -> quillmarsh.WeightedUpdateBatch:
    batch = quillmarsh.WeightedUpdateBatch()
    for u, v in step.removals:
        batch.remove(u, v)
    for (u, v), w in zip(step.inserts, step.weights):
        batch.add(u, v, w)
    return batch


# ----------------------------------------------------------------------------
# Analytics under watch


def timed(run: Callable[[], object]) -> tuple[float, object]:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def partition(labels: list[int]) -> set[frozenset[int]]:
    groups: dict[int, set[int]] = {}
    for v, label in enumerate(labels):
        groups.setdefault(label, set()).add(v)
    return {frozenset(g) for g in groups.values()}


@dataclass
class Tracked:
    """One analytic on its own graph: every analytic writes each batch into its
    graph, so analytics that share a graph would see it already changed."""

    name: str
    graph: object
    build: Callable[[object], object]  # full computation on the graph's state
    apply: Callable[[object, object], object]  # (analytic, batch) -> report or None
    result: Callable[[object], object]  # comparable answer
    summary: Callable[[object], str]
    analytic: object = None
    repair_seconds: list[float] = field(default_factory=list)
    full_seconds: list[tuple[int, float]] = field(default_factory=list)
    batch_sizes: list[int] = field(default_factory=list)
    checks: int = 0
    validated: bool = False

    def __post_init__(self) -> None:
        self.analytic = self.build(self.graph)

    def step(self, batch, size: int) -> None:
        seconds, report = timed(lambda: self.apply(self.analytic, batch))
        self.repair_seconds.append(seconds)
        self.batch_sizes.append(size)
        if report is not None and not (report.within_tolerance or report.fallback_applied):
            raise SelfCheckError(f"{self.name}: validation neither within tolerance nor fallen back")

    def measure_and_check(self, step_index: int) -> None:
        seconds, fresh = timed(lambda: self.build(self.graph))
        self.full_seconds.append((step_index, seconds))
        ours, theirs = self.result(self.analytic), self.result(fresh)
        if ours != theirs:
            raise SelfCheckError(f"{self.name} differs from a fresh computation at step "
                                 f"{step_index}")
        self.checks += 1

    def row(self) -> list[str]:
        sampled = [i for i, _ in self.full_seconds]
        repair = statistics.median(self.repair_seconds[i] for i in sampled)
        full = statistics.median(s for _, s in self.full_seconds)
        sizes = self.batch_sizes
        return [self.name, f"{statistics.mean(sizes):,.0f} (max {max(sizes):,})",
                ms(repair), ms(full), f"{full / repair:,.1f}×", str(self.checks),
                self.summary(self.analytic)]


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def pagerank_within_tolerance(analytic) -> bool:
    """A fresh engine is within tolerance of a full computation by construction;
    the streamed one must be too."""
    return analytic.validate_against_full().within_tolerance


def unweighted_analytics(stream: Stream, source: int) -> list[Tracked]:
    n = stream.vertex_count
    unreachable = quillmarsh.IncrementalBFS.unreachable
    ids = stream.original_ids

    def top_pagerank(a) -> str:
        values = np.asarray(a.values)
        top = np.argsort(-values, kind="stable")[:3]
        return "top " + ", ".join(f"{ids[v]} ({values[v]:.4f})" for v in top)

    def largest_component(a) -> str:
        sizes: dict[int, int] = {}
        for v in range(n):
            label = a.component(v)
            sizes[label] = sizes.get(label, 0) + 1
        return f"largest component {max(sizes.values()):,} vertices"

    return [
        Tracked("IncrementalBFS", quillmarsh.Graph(n),
                lambda g: quillmarsh.IncrementalBFS(g, source), lambda a, b: a.apply(b),
                lambda a: a.distances,
                lambda a: f"{sum(d != unreachable for d in a.distances):,} reachable from "
                          f"{ids[source]}"),
        Tracked("IncrementalComponents", quillmarsh.Graph(n), quillmarsh.IncrementalComponents,
                lambda a, b: a.apply(b), lambda a: partition([a.component(v) for v in range(n)]),
                largest_component),
        Tracked("IncrementalKCore", quillmarsh.Graph(n), quillmarsh.IncrementalKCore,
                lambda a, b: a.apply(b), lambda a: a.core,
                lambda a: f"max core {max(a.core)}"),
        Tracked("IncrementalTriangleCount", quillmarsh.Graph(n),
                quillmarsh.IncrementalTriangleCount, lambda a, b: a.apply(b),
                lambda a: a.value(), lambda a: f"{a.value():,} triangles"),
        Tracked("IncrementalPageRank (validated)", quillmarsh.Graph(n),
                quillmarsh.IncrementalPageRank, lambda a, b: a.apply_validated(b),
                pagerank_within_tolerance, top_pagerank, validated=True),
    ]


def weighted_analytics(stream: Stream, source: int) -> list[Tracked]:
    unreachable = quillmarsh.IncrementalWeightedSSSP.unreachable

    def summary(a) -> str:
        reached = [d for d in a.distances if d != unreachable]
        return (f"{len(reached):,} reachable from {stream.original_ids[source]}, "
                f"median length {statistics.median(reached) if reached else 0:g}")

    return [Tracked("IncrementalWeightedSSSP",
                    quillmarsh.WeightedGraph(stream.vertex_count, directed=True),
                    lambda g: quillmarsh.IncrementalWeightedSSSP(g, source),
                    lambda a, b: a.apply(b), lambda a: a.distances, summary)]


# ----------------------------------------------------------------------------
# Running a phase


def progress(label: str, done: int, total: int, edges: int) -> None:
    """A bar redrawn in place on a terminal; a line per tenth elsewhere."""
    interactive = sys.stderr.isatty()
    if not interactive and done % max(total // 10, 1) and done != total:
        return
    width = 30
    filled = width * done // total
    sys.stderr.write(f"{chr(13) if interactive else ''}  {label:<28} "
                     f"[{'#' * filled}{'.' * (width - filled)}] {done}/{total} steps, "
                     f"{edges:,} edges in window")
    if done == total or not interactive:
        sys.stderr.write("\n")
    sys.stderr.flush()


def run_phase(title: str, stream: Stream, tracked: list[Tracked], steps: int,
              window_fraction: float, directed: bool, make_batch, sample_every: int) -> None:
    print(f"\n## {title}\n")
    for index, (step, window_edges) in enumerate(
            window_steps(stream, steps, window_fraction, directed)):
        batch = make_batch(step)
        for t in tracked:
            t.step(batch, step.size)
        if index % sample_every == sample_every - 1 or index == steps - 1:
            for t in tracked:
                t.measure_and_check(index)
        progress(stream.label, index + 1, steps, window_edges)
    columns = ["analytic", "records per batch", "repair (median)", "full recomputation",
               "speedup", "checks", "result at the end"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for t in tracked:
        print("| " + " | ".join(t.row()) + " |")
    if any(t.validated for t in tracked):
        print("\nPageRank goes through apply_validated: every step compares the repaired "
              "vector with a full computation, so its time includes one.")


def plot(phases: list[tuple[str, list[Tracked]]], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = sum(len(t) for _, t in phases)
    fig, axes = plt.subplots(rows, 1, figsize=(9, 2.2 * rows), sharex=False)
    axes = np.atleast_1d(axes)
    i = 0
    for title, tracked in phases:
        for t in tracked:
            ax = axes[i]
            i += 1
            ax.plot(np.array(t.repair_seconds) * 1e3, lw=0.8, label="incremental repair")
            steps, seconds = zip(*t.full_seconds)
            ax.plot(steps, np.array(seconds) * 1e3, "o-", ms=3, lw=0.8,
                    label="full recomputation")
            ax.set_yscale("log")
            ax.set_ylabel("ms")
            ax.set_title(f"{t.name} — {title}", fontsize=9)
            ax.legend(fontsize=7, loc="upper left")
    axes[-1].set_xlabel("window step")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("stream", nargs="?", type=Path,
                        help=f"a SRC DST TIME edge file (default: {DEFAULT_STREAM} in {DATA_DIR})")
    parser.add_argument("--steps", type=int, default=1000, help="window positions (default 1000)")
    parser.add_argument("--window", type=float, default=0.25,
                        help="window length as a fraction of the stream's span (default 0.25)")
    parser.add_argument("--sample-every", type=int, default=50,
                        help="time and check full recomputations every N steps (default 50)")
    parser.add_argument("--plot", type=Path, default=Path("stream-repair-times.png"))
    args = parser.parse_args()

    path = args.stream or DATA_DIR / DEFAULT_STREAM
    stream = read_text_stream(path) if path.exists() else synthetic_stream()
    if args.stream and not path.exists():
        parser.error(f"no such file: {path}")
    print(f"# Quillmarsh streaming demo\n\nstream: {stream.label}, {len(stream.time):,} events, "
          f"{stream.vertex_count:,} vertices; {args.steps} window steps, window "
          f"{args.window:.0%} of the span, self-loops left out")
    degree = np.bincount(np.concatenate([stream.src, stream.dst]), minlength=stream.vertex_count)
    tracked = unweighted_analytics(stream, int(np.argmax(degree)))
    phases = []
    try:
        run_phase(f"Undirected window over {stream.label}", stream, tracked, args.steps,
                  args.window, False, unweighted_batch, args.sample_every)
        phases.append((stream.label, tracked))
        weighted_path = DATA_DIR / WEIGHTED_STREAM
        if weighted_path.exists():
            weighted = read_text_stream(weighted_path)
            print(f"\nweighted stream: {weighted.label}, {len(weighted.time):,} ratings; "
                  "rating r in [-10, 10] becomes the length 11 - r (trust 10 -> 1, distrust "
                  "-10 -> 21)")
            out_degree = np.bincount(weighted.src, minlength=weighted.vertex_count)
            wtracked = weighted_analytics(weighted, int(np.argmax(out_degree)))
            run_phase(f"Directed weighted window over {weighted.label}", weighted, wtracked,
                      120, 0.25, True, weighted_batch, 10)
            phases.append((weighted.label, wtracked))
    except SelfCheckError as error:
        print(f"\nself-check failed: {error}", file=sys.stderr)
        return 1
    plot(phases, args.plot)
    print(f"\nall self-checks passed; plot of repair against recomputation time: {args.plot}")
    cited = [CITATIONS[name] for name in (path.name, WEIGHTED_STREAM)
             if name in CITATIONS and (DATA_DIR / name).exists()]
    if cited:
        print("\ndata: SNAP (J. Leskovec, A. Krevl, snap.stanford.edu/data, 2014); "
              + " ".join(cited))
    return 0


if __name__ == "__main__":
    sys.exit(main())
