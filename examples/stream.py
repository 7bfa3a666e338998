"""Streaming demo: replays a real temporal graph as a sliding time window and
keeps every analytic current, batch by batch, against what you would run
otherwise: a full recomputation with this module, and NetworkX.

Each step inserts the edges that enter the window and removes those that leave
it, so deletions are real. Breadth-first distances, connected components, core
numbers, the triangle count and PageRank follow an undirected graph of the
window; weighted shortest paths follow a directed trust network. Every step
times each analytic's own `apply` (the batch written into the graph and the
result repaired) and nothing else. At sampled steps the demo times a full
recomputation with this module and NetworkX's computation of the same result on
the same window graph, and checks what the library promises: every exact
analytic equals a fresh computation and NetworkX, every full PageRank
computation agrees with NetworkX within 1e-7, and `apply_validated` leaves
PageRank within its tolerance. PageRank's `apply` is an approximation by
design; its error against a full computation is measured after every local
repair and reported, not checked. A failed check stops the demo with exit code 1.

    python examples/stream.py [SRC_DST_TIME_FILE] [--weighted SRC_DST_RATING_TIME_FILE]
                              [--quick] [--steps N] [--plot PATH]

By default it replays SNAP's Math Overflow network and the Bitcoin OTC ratings
from ../shared/data beside the clone; where they are absent it replays the
small CollegeMsg network and the Bitcoin OTC ratings shipped in examples/data.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable, Hashable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import networkx as nx
import numpy as np

import quillmarsh
from quillmarsh_stream import (BFS, Analytic, Components, Events, KCore, PageRank, Pipeline,
                               ShortestPaths, Step, TimeWindow, Triangles, read_events)

HERE = Path(__file__).resolve().parent
SHIPPED_DATA = HERE / "data"
SHARED_DATA = HERE.parent.parent / "shared" / "data"
# The first file present wins: the larger shared stream, then the shipped one.
UNWEIGHTED_STREAMS = ("sx-mathoverflow.txt.gz", "CollegeMsg.txt.gz")
WEIGHTED_STREAMS = ("soc-sign-bitcoinotc.csv.gz",)
SNAP = "J. Leskovec, A. Krevl, SNAP Datasets, snap.stanford.edu/data, 2014"
CITATIONS = {
    "sx-mathoverflow.txt.gz": "A. Paranjape, A. R. Benson, J. Leskovec, \"Motifs in Temporal "
                              "Networks\", WSDM 2017 (SNAP sx-mathoverflow).",
    "CollegeMsg.txt.gz": "P. Panzarasa, T. Opsahl, K. M. Carley, \"Patterns and dynamics of "
                         "users' behavior and interaction: Network analysis of an online "
                         "community\", JASIST 60(5), 2009 (SNAP CollegeMsg).",
    "soc-sign-bitcoinotc.csv.gz": "S. Kumar, F. Spezzano, V. S. Subrahmanian, C. Faloutsos, "
                                  "\"Edge Weight Prediction in Weighted Signed Networks\", "
                                  "ICDM 2016 (SNAP soc-sign-bitcoinotc).",
}
DAMPING = 0.85
# What IncrementalPageRank's full computation runs: 200 iterations at most,
# stopping once no value moves by more than 1e-12. NetworkX stops on the sum of
# the changes against n * tol, which the same tol makes comparable.
PAGERANK_MAX_ITERATIONS = 200
PAGERANK_TOL = 1e-12
# Agreement asked of our full PageRank and NetworkX's: the largest difference
# that validate_against_full accepts by default.
PAGERANK_AGREEMENT = 1e-7
# IncrementalPageRank.apply's defaults: the local repair stops after this many
# sweeps, or once no frontier value moves by more than the tolerance.
PAGERANK_LOCAL_ITERATIONS = 24
PAGERANK_LOCAL_TOL = 1e-9
# What apply_validated guarantees by default: a vector within these errors of
# a full computation.
VALIDATED_L1_TOLERANCE = 1e-6
VALIDATED_LINF_TOLERANCE = 1e-7


class SelfCheckError(Exception):
    pass


def default_file(names: tuple[str, ...], data_dir: Path) -> Path:
    for folder in (data_dir, SHIPPED_DATA):
        for name in names:
            if (folder / name).exists():
                return folder / name
    raise FileNotFoundError(f"none of {', '.join(names)} in {data_dir} or {SHIPPED_DATA}")


# ----------------------------------------------------------------------------
# Streams and windows


def read_stream(path: Path, weighted: bool) -> Events:
    if weighted:
        # Ratings from -10 (distrust) to +10 (trust) become positive lengths:
        # a trusted hop is short, a distrusted one long.
        return read_events(path, time=3, weight=2, weight_map=lambda rating: 11 - rating)
    return read_events(path)


def sliding_window(events: Events, steps: int, window_fraction: float) -> TimeWindow:
    """`steps` positions over the stream's span, each window holding the
    last `window_fraction` of the span."""
    start, end = float(events.time[0]), float(events.time[-1])
    span = max(end - start, 1.0)
    return TimeWindow(width=span * window_fraction, step=span / steps, start=start, steps=steps)


def most_connected(events: Events, outgoing: bool) -> Hashable:
    """The label with the most events (as a source only, when `outgoing`)."""
    ends = events.source if outgoing else np.concatenate([events.source, events.target])
    labels, counts = np.unique(ends, return_counts=True)
    label: Hashable = labels[int(np.argmax(counts))].item()
    return label


def update_networkx(graph: Any, step: Step) -> None:
    """The same window in NetworkX, from the window's own changes, with every
    vertex named so far."""
    change = step.change
    graph.add_nodes_from(range(graph.number_of_nodes(), change.vertex_count))
    graph.remove_edges_from(zip(change.removed[0].tolist(), change.removed[1].tolist()))
    inserted = zip(change.inserted[0].tolist(), change.inserted[1].tolist())
    if change.inserted_weights is None:
        graph.add_edges_from(inserted)
        return
    if change.reweighted is not None:
        graph.add_weighted_edges_from(zip(*(column.tolist() for column in change.reweighted)))
    graph.add_weighted_edges_from(
        (u, v, w) for (u, v), w in zip(inserted, change.inserted_weights.tolist()))


# ----------------------------------------------------------------------------
# Analytics under watch


def timed(run: Callable[[], Any]) -> tuple[float, Any]:
    """CPU seconds of this process: on a shared machine, wall-clock time would
    also count the time slices other jobs take from it."""
    start = time.process_time()
    result = run()
    return time.process_time() - start, result


def partition(labels: Any) -> set[frozenset[int]]:
    groups: dict[int, set[int]] = {}
    for v, label in enumerate(labels):
        groups.setdefault(int(label), set()).add(v)
    return {frozenset(g) for g in groups.values()}


def exact_difference(ours: Any, theirs: Any) -> str | None:
    """None when two results are equal; otherwise how they differ."""
    if ours == theirs:
        return None
    if isinstance(ours, list) and isinstance(theirs, list):
        if len(ours) != len(theirs):
            return f"{len(ours):,} entries against {len(theirs):,}"
        wrong = [v for v, (a, b) in enumerate(zip(ours, theirs)) if a != b]
        first = wrong[0]
        return (f"{len(wrong):,} of {len(ours):,} entries differ (vertex {first}: "
                f"{ours[first]} against {theirs[first]})")
    if isinstance(ours, set) and isinstance(theirs, set):
        return (f"{len(ours ^ theirs):,} components differ ({len(ours):,} components "
                f"against {len(theirs):,})")
    return f"{ours} against {theirs}"


def vector_errors(ours: Any, reference: Any) -> tuple[float, float]:
    """Largest and summed absolute differences of two vectors."""
    differences = np.abs(np.asarray(ours, dtype=np.float64)
                         - np.asarray(reference, dtype=np.float64))
    return float(np.max(differences, initial=0.0)), float(np.sum(differences))


def vectors_difference(ours: Any, theirs: Any) -> str | None:
    largest, _ = vector_errors(ours, theirs)
    if largest <= PAGERANK_AGREEMENT:
        return None
    return f"largest difference {largest:.3g} (allowed {PAGERANK_AGREEMENT:g})"


@dataclass
class Tracked:
    """One analytic of the pipeline, on its own graph, and how to check it."""

    analytic: Analytic
    build: Callable[[Any], Any]  # a fresh extension analytic on a graph's state
    result: Callable[[Any], Any]  # comparable answer of an extension analytic
    networkx: Callable[[Any], Any]  # NetworkX's computation on its window graph
    networkx_result: Callable[[Any, int], Any]  # its answer for n vertices, comparable
    summary: Callable[[], str]
    # None when our full computation's answer and NetworkX's agree, otherwise
    # how they differ (default: they must be equal).
    networkx_difference: Callable[[Any, Any], str | None] = exact_difference
    full_seconds: list[tuple[int, float]] = field(default_factory=list)
    networkx_seconds: list[tuple[int, float]] = field(default_factory=list)
    checks: int = 0

    @property
    def name(self) -> str:
        return type(self.analytic.analytic).__name__

    @property
    def repair_seconds(self) -> list[float]:
        return self.analytic.seconds

    def after_step(self, step: Step, sampled: bool) -> None:
        pass

    def check(self, step_index: int, window: Any | None) -> None:
        graph = self.analytic.graph
        seconds, fresh = timed(lambda: self.build(graph))
        self.full_seconds.append((step_index, seconds))
        self.check_against_fresh(step_index, fresh)
        if window is not None:
            seconds, computed = timed(lambda: self.networkx(window))
            self.networkx_seconds.append((step_index, seconds))
            wrong = self.networkx_difference(self.result(fresh),
                                             self.networkx_result(computed, graph.vertex_count))
            if wrong is not None:
                raise SelfCheckError(f"{self.name} differs from NetworkX at step {step_index}: "
                                     f"{wrong}")
        self.checks += 1

    def check_against_fresh(self, step_index: int, fresh: Any) -> None:
        """A repaired result must equal a fresh computation's exactly."""
        wrong = exact_difference(self.result(self.analytic.analytic), self.result(fresh))
        if wrong is not None:
            raise SelfCheckError(f"{self.name} differs from a fresh computation at step "
                                 f"{step_index}: {wrong}")

    def row(self, records: list[int]) -> list[str]:
        repair = statistics.median(self.repair_seconds)
        full = statistics.median(s for _, s in self.full_seconds)
        theirs = statistics.median(s for _, s in self.networkx_seconds)
        return [self.name, f"{statistics.mean(records):,.0f} (max {max(records):,})",
                duration(repair), duration(full), duration(theirs), speedup(full, repair),
                speedup(theirs, repair), str(self.checks), self.summary()]

    def notes(self) -> list[str]:
        return []


@dataclass
class TrackedPageRank(Tracked):
    """PageRank's `apply` repairs locally for a bounded number of sweeps, so its
    vector is measured against a full computation after every local repair,
    not required to equal one. What is required: our full computation agrees
    with NetworkX, and `apply_validated` leaves a vector within its tolerance.
    The latter runs on a second engine that follows the same batches through
    its own graph and, at each sampled step, computes its vector afresh and
    takes that step's batch through `apply_validated`."""

    validated_graph: Any = None
    validated: Any = None
    local_repairs: int = 0
    fallbacks: int = 0
    capped: int = 0
    largest_error: float = 0.0
    largest_l1_error: float = 0.0
    validated_fallbacks: int = 0

    def __post_init__(self) -> None:
        self.validated_graph = quillmarsh.Graph()
        self.validated = quillmarsh.IncrementalPageRank(self.validated_graph, DAMPING)

    def after_step(self, step: Step, sampled: bool) -> None:
        engine = self.analytic.analytic
        repaired = engine.last_repaired_vertices  # 0 after an empty batch
        if repaired != 0 and repaired == self.analytic.vertex_count:
            self.fallbacks += 1
        elif repaired != 0:
            self.local_repairs += 1
            if (engine.last_repair_iterations == PAGERANK_LOCAL_ITERATIONS
                    and engine.last_residual_linf > PAGERANK_LOCAL_TOL):
                self.capped += 1
            # Outside the timed apply: a full computation to measure against.
            report = engine.validate_against_full()
            self.largest_error = max(self.largest_error, report.linf_error)
            self.largest_l1_error = max(self.largest_l1_error, report.l1_error)
        if sampled:
            self.validated.recompute()
            if self.validated.apply_validated(step.batch).fallback_applied:
                self.validated_fallbacks += 1
        else:
            self.validated_graph.apply(step.batch)

    def check_against_fresh(self, step_index: int, fresh: Any) -> None:
        largest, l1 = vector_errors(self.validated.values, fresh.values)
        if largest > VALIDATED_LINF_TOLERANCE or l1 > VALIDATED_L1_TOLERANCE:
            raise SelfCheckError(
                f"{self.name}.apply_validated left a vector beyond its tolerance at step "
                f"{step_index}: largest error {largest:.3g} (allowed "
                f"{VALIDATED_LINF_TOLERANCE:g}), L1 error {l1:.3g} (allowed "
                f"{VALIDATED_L1_TOLERANCE:g}) against a full computation")

    def notes(self) -> list[str]:
        batches = self.fallbacks + self.local_repairs

        def share(count: int) -> str:
            return f"{count:,} ({count / batches:.0%})" if batches else f"{count:,}"

        return [
            f"{self.name}.apply: of {batches:,} non-empty batches, {share(self.fallbacks)} fell "
            f"back to a full computation and {share(self.local_repairs)} were repaired "
            f"locally, {self.capped:,} of them stopping at the cap of "
            f"{PAGERANK_LOCAL_ITERATIONS} sweeps before converging.",
            (f"{self.name}.apply after each local repair, against a full computation: largest "
             f"error {self.largest_error:.2g}, largest L1 error {self.largest_l1_error:.2g} (an "
             "approximation by design: apply_validated bounds it)." if self.local_repairs else
             f"{self.name}.apply: every batch was a full computation, so no error to report."),
            f"{self.name}.apply_validated on a second engine: within "
            f"{VALIDATED_LINF_TOLERANCE:g} (largest error) and {VALIDATED_L1_TOLERANCE:g} (L1) "
            f"of a full computation at all {self.checks} sampled steps, falling back to the "
            f"full computation at {self.validated_fallbacks} of them.",
        ]


def duration(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def speedup(other: float, repair: float) -> str:
    return f"{other / repair:,.1f}×" if repair > 0 else "—"


def networkx_distances(distances: dict[int, int], n: int, unreachable: int) -> list[int]:
    return [distances.get(v, unreachable) for v in range(n)]


def unweighted_analytics(source: Hashable) -> list[Tracked]:
    bfs, components, cores = BFS(source), Components(), KCore()
    triangles = Triangles()
    ranks = PageRank(DAMPING, local_iterations=PAGERANK_LOCAL_ITERATIONS, tol=PAGERANK_LOCAL_TOL)
    unreachable = quillmarsh.IncrementalBFS.unreachable

    def source_id() -> int:
        return bfs.labels.id(source)

    def top_pagerank() -> str:
        return "top " + ", ".join(f"{label} ({value:.4f})" for label, value in ranks.top(3))

    return [
        Tracked(bfs, lambda g: quillmarsh.IncrementalBFS(g, source_id()),
                lambda a: a.distances,
                lambda w: nx.single_source_shortest_path_length(w, source_id())
                if source_id() in w else {},
                lambda d, n: networkx_distances(d, n, unreachable),
                lambda: f"{bfs.reachable():,} reachable from {source}"),
        Tracked(components, quillmarsh.IncrementalComponents,
                lambda a: partition(a.component(v) for v in range(components.vertex_count)),
                lambda w: list(nx.connected_components(w)),
                lambda parts, n: {frozenset(p) for p in parts},
                lambda: f"largest component {len(components.largest()):,} vertices"),
        Tracked(cores, quillmarsh.IncrementalKCore, lambda a: a.core, nx.core_number,
                lambda core, n: [core[v] for v in range(n)],
                lambda: f"max core {cores.max_core()}"),
        Tracked(triangles, quillmarsh.IncrementalTriangleCount, lambda a: a.value(),
                nx.triangles, lambda per_vertex, n: sum(per_vertex.values()) // 3,
                lambda: f"{triangles.count():,} triangles"),
        TrackedPageRank(ranks, lambda g: quillmarsh.IncrementalPageRank(g, DAMPING),
                        lambda a: a.values,
                        lambda w: nx.pagerank(w, alpha=DAMPING, max_iter=PAGERANK_MAX_ITERATIONS,
                                              tol=PAGERANK_TOL),
                        lambda values, n: [values[v] for v in range(n)], top_pagerank,
                        networkx_difference=vectors_difference),
    ]


def weighted_analytics(source: Hashable) -> list[Tracked]:
    paths = ShortestPaths(source)
    unreachable = quillmarsh.IncrementalWeightedSSSP.unreachable

    def summary() -> str:
        reached = paths.distances()
        reached = reached[reached != unreachable]
        median = float(np.median(reached)) if len(reached) else 0.0
        return f"{len(reached):,} reachable from {source}, median length {median:g}"

    return [Tracked(paths,
                    lambda g: quillmarsh.IncrementalWeightedSSSP(g, paths.labels.id(source)),
                    lambda a: a.distances,
                    lambda w: nx.single_source_dijkstra_path_length(w, paths.labels.id(source))
                    if paths.labels.id(source) in w else {},
                    lambda d, n: networkx_distances(d, n, unreachable), summary)]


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


@dataclass
class Phase:
    title: str
    label: str  # the stream's file name
    pipeline: Pipeline
    tracked: list[Tracked]
    directed: bool
    sample_every: int
    networkx_every: int
    records: list[int] = field(default_factory=list)
    slide_start: int | None = None  # the first step that removes an edge


def run_phase(phase: Phase) -> None:
    print(f"\n## {phase.title}\n")
    window = nx.DiGraph() if phase.directed else nx.Graph()
    # NetworkX loads parts of itself and SciPy on first use; that is not
    # the computation's cost.
    for t in phase.tracked:
        t.networkx(window)
    steps = phase.pipeline.steps
    last = steps - 1
    for step in phase.pipeline:
        index = step.index
        if len(step.change.removed[0]) and phase.slide_start is None:
            phase.slide_start = index
        phase.records.append(step.change.records)
        sampled = index % phase.sample_every == phase.sample_every - 1 or index == last
        for t in phase.tracked:
            t.after_step(step, sampled)
        update_networkx(window, step)
        if sampled:
            compare = index % phase.networkx_every == phase.networkx_every - 1 or index == last
            for t in phase.tracked:
                t.check(index, window if compare else None)
        progress(phase.label, index + 1, steps, step.change.edges)
    columns = ["analytic", "records per batch", "repair", "our recomputation", "NetworkX",
               "vs ours", "vs NetworkX", "checks", "result at the end"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for t in phase.tracked:
        print("| " + " | ".join(t.row(phase.records)) + " |")
    t = phase.tracked[0]
    slides = (f"the window starts to slide (edges leave) at step {phase.slide_start}"
              if phase.slide_start is not None else "no edge leaves the window")
    print(f"\nMedians of CPU time: repair over all {len(t.repair_seconds)} steps, our "
          f"recomputation over {len(t.full_seconds)} sampled steps, NetworkX over "
          f"{len(t.networkx_seconds)} of them; {slides}. \"vs\" is how many times faster the "
          "repair is. NetworkX computes each result from scratch in pure Python, so its time "
          "includes the language's cost, not only the algorithm's.")
    for t in phase.tracked:
        for note in t.notes():
            print(note)


def plot(phases: list[Phase], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(phase, t) for phase in phases for t in phase.tracked]
    columns = 2
    rows = -(-len(panels) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(12, 3.1 * rows + 0.3), squeeze=False)
    for ax, (phase, t) in zip(axes.flat, panels):
        ax.plot(np.array(t.repair_seconds) * 1e3, lw=0.7, color="tab:blue",
                label="repair (apply), every step")
        for series, style, colour, label in (
                (t.full_seconds, "o-", "tab:green", "our full recomputation"),
                (t.networkx_seconds, "s--", "tab:orange",
                 "NetworkX, from scratch in pure Python")):
            steps, seconds = zip(*series)
            ax.plot(steps, np.array(seconds) * 1e3, style, color=colour, ms=3.5, lw=0.9,
                    label=label)
        if phase.slide_start is not None:
            ax.axvline(phase.slide_start, color="grey", ls=":", lw=1.0,
                       label="window starts to slide")
        ax.set_yscale("log")
        ax.set_ylabel("CPU ms")
        ax.set_xlabel(f"window step ({phase.label})", fontsize=8)
        ax.set_title(t.name, fontsize=10)
        ax.grid(True, which="major", lw=0.3, alpha=0.6)
    for ax in list(axes.flat)[len(panels):]:
        ax.axis("off")
    streams = " and ".join(dict.fromkeys(phase.label for phase in phases))
    fig.suptitle(f"Repair against recomputation on a sliding window over {streams}",
                 fontsize=11)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=4, fontsize=9, frameon=False,
               bbox_to_anchor=(0.5, 1 - 0.25 / (3.1 * rows + 0.3)))
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.5 / (3.1 * rows + 0.3)))
    fig.savefig(path, dpi=110)


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive whole number")
    return value


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("stream", nargs="?", type=Path,
                        help="a SRC DST TIME edge file (default: "
                             f"{' or '.join(UNWEIGHTED_STREAMS)}, see --data-dir)")
    parser.add_argument("--weighted", type=Path,
                        help="a SRC,DST,RATING,TIME file for the weighted phase (default: "
                             f"{WEIGHTED_STREAMS[0]}, see --data-dir)")
    parser.add_argument("--data-dir", type=Path, default=SHARED_DATA,
                        help="folder searched for the default files before the shipped "
                             f"{SHIPPED_DATA.relative_to(HERE.parent)} (default: {SHARED_DATA})")
    parser.add_argument("--quick", action="store_true",
                        help="250 window steps instead of 1000, for a run of a few seconds")
    parser.add_argument("--steps", type=positive, help="window positions (default 1000)")
    parser.add_argument("--window", type=float, default=0.25,
                        help="window length as a fraction of the stream's span (default 0.25)")
    parser.add_argument("--sample-every", type=positive,
                        help="time and check full recomputations every N steps (default 50)")
    parser.add_argument("--networkx-every", type=positive, default=2,
                        help="also time NetworkX at every Nth sampled step (default 2)")
    parser.add_argument("--plot", type=Path, default=Path("stream-repair-times.png"))
    args = parser.parse_args()
    steps = args.steps or (250 if args.quick else 1000)
    sample_every = args.sample_every or (25 if args.quick else 50)
    networkx_every = sample_every * args.networkx_every

    try:
        path = args.stream or default_file(UNWEIGHTED_STREAMS, args.data_dir)
        weighted_path = args.weighted or default_file(WEIGHTED_STREAMS, args.data_dir)
    except FileNotFoundError as error:
        parser.error(str(error))
    for given in (path, weighted_path):
        if not given.exists():
            parser.error(f"no such file: {given}")

    events = read_stream(path, weighted=False)
    tracked = unweighted_analytics(most_connected(events, outgoing=False))
    pipeline = Pipeline(events, sliding_window(events, steps, args.window),
                        [t.analytic for t in tracked])
    print(f"# Quillmarsh streaming demo\n\nstream: {path.name}, {len(events):,} events, "
          f"{len(pipeline.labels):,} vertices; {steps} window steps, window "
          f"{args.window:.0%} of the span, self-loops left out")
    phases = [Phase(f"Undirected window over {path.name}", path.name, pipeline, tracked, False,
                    sample_every, networkx_every)]
    ratings = read_stream(weighted_path, weighted=True)
    weighted_tracked = weighted_analytics(most_connected(ratings, outgoing=True))
    weighted_steps = 60 if args.quick else 120
    phases.append(Phase(f"Directed weighted window over {weighted_path.name}",
                        weighted_path.name,
                        Pipeline(ratings, sliding_window(ratings, weighted_steps, args.window),
                                 [t.analytic for t in weighted_tracked], directed=True),
                        weighted_tracked, True, 10, 10))
    try:
        for phase in phases:
            if phase.directed:
                print(f"\nweighted stream: {weighted_path.name}, {len(ratings):,} ratings; "
                      "rating r in [-10, 10] becomes the length 11 - r (trust 10 -> 1, "
                      "distrust -10 -> 21)")
            run_phase(phase)
    except SelfCheckError as error:
        print(f"\nself-check failed: {error}", file=sys.stderr)
        return 1
    plot(phases, args.plot)
    print(f"\nall self-checks passed; plot of repair against recomputation times: {args.plot}")
    cited = [CITATIONS[name] for name in dict.fromkeys((path.name, weighted_path.name))
             if name in CITATIONS]
    if cited:
        print(f"\ndata: SNAP ({SNAP}); " + " ".join(cited))
    return 0


if __name__ == "__main__":
    sys.exit(main())
