"""The `quillmarsh_stream` package on real SNAP streams from ../shared/data
beside the clone (each table is skipped, with the reason printed, where its
file is absent).

Table 1: the 30-day CollegeMsg task. Keep the k-core, the components and the
PageRank of the last 30 days of messages current, sliding day by day, and
each week (every 7th step) take the top-5 PageRank vertices by label, the
size of the largest component and the max core. Three implementations, each
end to end from the gzip file: the package (`Pipeline` with `KCore`,
`Components`, `PageRank`); NetworkX keeping a window graph and recomputing
`core_number`, `connected_components` and `pagerank` every day; and a
hand-written loop over the raw extension (NumPy reading and window bounds, a
NumPy array of per-edge event counts, one `UpdateBatch` a day applied to three
analytics on graphs of their own). Their weekly answers are checked against
each other before anything is timed; times are CPU seconds of the process,
medians of alternating runs (5, one with --small, which also stops after 8
weeks).

Table 2: the window's bookkeeping alone on Math Overflow (1,000 steps over the
span, a window of a quarter of it, undirected without self-loops, as the
streaming demo runs it; 250 steps with --small): `WindowCounter` iteration,
with and without building each step's batch (`unweighted_batch`), next to
`Graph.apply` of those same batches timed on its own. The graph the batches
build is checked against the window's edges recomputed from the events at
sampled steps first.
"""

from __future__ import annotations

import gc
import gzip
import heapq
import statistics
from bisect import bisect_right
from collections.abc import Callable, Hashable
from dataclasses import dataclass
from operator import itemgetter
from pathlib import Path

import networkx as nx
import numpy as np
import numpy.typing as npt

import quillmarsh
from bench.generators import DATA_DIR
from bench.harness import Table, check, cpu_seconds, format_seconds
from quillmarsh_stream import (DAY, Components, KCore, Labels, PageRank, Pipeline, TimeWindow,
                               WindowCounter, read_events)
from quillmarsh_stream.batches import unweighted_batch

COLLEGE_MSG = "CollegeMsg.txt.gz"
MATH_OVERFLOW = "sx-mathoverflow.txt.gz"
WIDTH = 30 * DAY
WEEK = 7
TOP = 5
DAMPING = 0.85
# NetworkX's PageRank run to the precision of the extension's full computation
# (200 iterations at most, 1e-12; NetworkX scales tol by the vertex count).
PAGERANK_MAX_ITERATIONS = 200
PAGERANK_TOL = 1e-12
# Agreement asked of two PageRank values: NetworkX against the extension, and
# the package against the hand-written loop (the same batches in the same
# order, so in practice equal).
NETWORKX_AGREEMENT = 1e-6
LOOP_AGREEMENT = 1e-9
SMALL_WEEKS = 8
EDGE_BITS = np.uint64(32)
LOW_BITS = np.uint64(0xFFFFFFFF)


@dataclass
class NotedTable(Table):
    """A table followed by a note on what it measured."""

    note: str = ""

    def render(self) -> str:
        return super().render() + (f"\n{self.note}\n" if self.note else "")


@dataclass(frozen=True)
class Week:
    """One weekly answer: the step's end, the top PageRank vertices as
    (label, value), the largest component's size and the max core."""

    end: float
    top: list[tuple[Hashable, float]]
    largest: int
    max_core: int


def day_ends(first: int, last: int, weeks: int | None) -> list[int]:
    """The ends of the steps of one day, as `TimeWindow` places them: the
    first at the first event, the last once every event has entered (or after
    `weeks` weeks)."""
    steps = weeks * WEEK if weeks is not None else -(-(last - first) // DAY) + 1
    return [first + index * DAY for index in range(steps)]


# --- The 30-day task, three ways --------------------------------------------

def package_task(path: Path, weeks: int | None = None) -> list[Week]:
    """The package, as its documentation shows it."""
    events = read_events(path)
    core, components, ranks = KCore(), Components(), PageRank(DAMPING)
    window = TimeWindow(width=WIDTH, step=DAY, steps=None if weeks is None else weeks * WEEK)
    answers = []
    for step in Pipeline(events, window, [core, components, ranks]):
        if step.index % WEEK == WEEK - 1:
            answers.append(Week(step.end, ranks.top(TOP), len(components.largest()),
                                core.max_core()))
    return answers


def networkx_task(path: Path, weeks: int | None = None) -> list[Week]:
    """A window graph in NetworkX, every result recomputed each day: an edge
    stays while any of its messages is in the window (a count per edge), and
    every vertex named so far stays in the graph."""
    with gzip.open(path, "rt") as lines:
        rows = [tuple(map(int, line.split())) for line in lines if line.strip()]
    rows.sort(key=itemgetter(2))
    times = [row[2] for row in rows]
    first = times[0]
    graph = nx.Graph()
    count: dict[tuple[int, int], int] = {}
    answers = []
    entered = left = 0
    for index, end in enumerate(day_ends(first, times[-1], weeks)):
        now_entered, now_left = bisect_right(times, end), bisect_right(times, end - WIDTH)
        for u, v, _ in rows[entered:now_entered]:
            graph.add_nodes_from((u, v))
            if u != v:
                key = (u, v) if u < v else (v, u)
                count[key] = count.get(key, 0) + 1
                if count[key] == 1:
                    graph.add_edge(u, v)
        for u, v, _ in rows[left:now_left]:
            if u != v:
                key = (u, v) if u < v else (v, u)
                count[key] -= 1
                if not count[key]:
                    del count[key]
                    graph.remove_edge(u, v)
        entered, left = now_entered, now_left
        core = nx.core_number(graph)
        components = list(nx.connected_components(graph))
        ranks = nx.pagerank(graph, alpha=DAMPING, max_iter=PAGERANK_MAX_ITERATIONS,
                            tol=PAGERANK_TOL)
        if index % WEEK == WEEK - 1:
            top = heapq.nlargest(TOP, ranks.items(), key=itemgetter(1))
            answers.append(Week(float(end), top, max(map(len, components), default=0),
                                max(core.values(), default=0)))
    return answers


def read_numpy(path: Path) -> tuple[list[Hashable], npt.NDArray[np.int64],
                                    npt.NDArray[np.int64]]:
    """The file with NumPy, sorted by time: the labels by vertex id, each
    event's two vertex ids (in order of first appearance) and the times."""
    with gzip.open(path, "rt") as lines:
        table = np.loadtxt(lines, dtype=np.int64, ndmin=2)
    table = table[np.argsort(table[:, 2], kind="stable")]
    names, first_seen, inverse = np.unique(table[:, :2], return_index=True, return_inverse=True)
    by_appearance = np.argsort(first_seen)
    vertex = np.empty(len(names), dtype=np.int64)
    vertex[by_appearance] = np.arange(len(names))
    return names[by_appearance].tolist(), vertex[inverse.reshape(-1)].reshape(-1, 2), table[:, 2]


def loop_task(path: Path, weeks: int | None = None) -> list[Week]:
    """The extension driven by hand: ids in order of first appearance (the
    graphs grow to the vertices named so far), window bounds by searchsorted
    and a NumPy array of event counts per edge."""
    labels, ids, time = read_numpy(path)
    named = np.maximum.accumulate(ids.max(axis=1)) + 1
    low, high = ids.min(axis=1).astype(np.uint64), ids.max(axis=1).astype(np.uint64)
    loops = low == high
    edges, edge_of = np.unique((low << EDGE_BITS) | high, return_inverse=True)
    edge_of = edge_of.reshape(-1)
    edge_of[loops] = len(edges)  # one extra slot that never becomes an edge
    edge_u = (edges >> EDGE_BITS).astype(np.int64)
    edge_v = (edges & LOW_BITS).astype(np.int64)
    ends = np.asarray(day_ends(int(time[0]), int(time[-1]), weeks), dtype=np.int64)
    steps = len(ends)
    entered = np.searchsorted(time, ends, side="right")
    left = np.searchsorted(time, ends - WIDTH, side="right")

    graphs = [quillmarsh.Graph(0, False) for _ in range(3)]
    core = quillmarsh.IncrementalKCore(graphs[0])
    components = quillmarsh.IncrementalComponents(graphs[1])
    ranks = quillmarsh.IncrementalPageRank(graphs[2], DAMPING)
    count = np.zeros(len(edges) + 1, dtype=np.int64)
    vertices = 0
    answers = []
    for index in range(steps):
        start_in = entered[index - 1] if index else 0
        start_out = left[index - 1] if index else 0
        after = (count + np.bincount(edge_of[start_in:entered[index]], minlength=len(count))
                 - np.bincount(edge_of[start_out:left[index]], minlength=len(count)))
        after[-1] = 0
        appearing = np.flatnonzero((count == 0) & (after > 0))
        vanishing = np.flatnonzero((count > 0) & (after == 0))
        count = after
        batch = quillmarsh.UpdateBatch()
        grown = int(named[entered[index] - 1]) if entered[index] else 0
        if grown > vertices:
            batch.remove(grown - 1, grown - 1)  # an absent self-loop: grows the graphs
            vertices = grown
        for u, v in zip(edge_u[vanishing].tolist(), edge_v[vanishing].tolist()):
            batch.remove(u, v)
        for u, v in zip(edge_u[appearing].tolist(), edge_v[appearing].tolist()):
            batch.add(u, v)
        core.apply(batch)
        components.apply(batch)
        ranks.apply(batch)
        if index % WEEK == WEEK - 1:
            values = np.asarray(ranks.values)
            best = np.argsort(-values, kind="stable")[:TOP].tolist()
            component = np.fromiter(map(components.component, range(vertices)), dtype=np.int64,
                                    count=vertices)
            answers.append(Week(float(ends[index]), [(labels[v], float(values[v])) for v in best],
                                int(np.bincount(component).max()) if vertices else 0,
                                max(core.core, default=0)))
    return answers


# --- Checks -----------------------------------------------------------------

def same_top(ours: list[tuple[Hashable, float]], theirs: list[tuple[Hashable, float]],
             tol: float) -> str | None:
    """Why two top lists disagree, or None. Rank by rank the values agree
    within tol; a label in both has values within tol; a label in only one
    list ties (within tol) with the other list's last value, where the cut
    may fall either way."""
    if len(ours) != len(theirs):
        return f"{len(ours)} against {len(theirs)} vertices"
    for rank, ((_, a), (_, b)) in enumerate(zip(ours, theirs)):
        if abs(a - b) > tol:
            return f"rank {rank + 1}: {a!r} against {b!r}"
    for one, other in ((ours, theirs), (theirs, ours)):
        values = dict(other)
        for label, value in one:
            if label in values:
                if abs(values[label] - value) > tol:
                    return f"vertex {label}: {value!r} against {values[label]!r}"
            elif abs(value - other[-1][1]) > tol:
                return f"vertex {label} ({value!r}) missing from {other}"
    return None


def check_weeks(ours: list[Week], theirs: list[Week], tol: float, peer: str) -> None:
    check(len(ours) == len(theirs), f"{len(ours)} weeks against {len(theirs)} from {peer}")
    for week, (a, b) in enumerate(zip(ours, theirs)):
        where = f"{peer}, week {week + 1} (step end {a.end:.0f})"
        check(a.end == b.end, f"{where}: ends {a.end} and {b.end}")
        check(a.largest == b.largest, f"{where}: largest component {a.largest} against "
                                      f"{b.largest}")
        check(a.max_core == b.max_core, f"{where}: max core {a.max_core} against {b.max_core}")
        problem = same_top(a.top, b.top, tol)
        check(problem is None, f"{where}: top-{TOP} PageRank, {problem}")


@dataclass
class RepairReport:
    """How the package's PageRank `apply` compared with a full computation."""

    steps: int = 0
    full_computations: int = 0  # steps whose apply ended in a full computation
    largest_error: float = 0.0  # against a fresh full computation, any vertex


def pagerank_repair(path: Path, weeks: int | None) -> RepairReport:
    """Replays the package's task with a fresh full PageRank after every step."""
    ranks = PageRank(DAMPING)
    window = TimeWindow(width=WIDTH, step=DAY, steps=None if weeks is None else weeks * WEEK)
    report = RepairReport()
    for _ in Pipeline(read_events(path), window, [ranks]):
        fresh = np.asarray(quillmarsh.IncrementalPageRank(ranks.graph, DAMPING).values)
        report.steps += 1
        report.full_computations += bool(ranks.analytic.last_full_recompute_converged)
        report.largest_error = max(report.largest_error,
                                   float(np.abs(fresh - ranks.values()).max(initial=0.0)))
    return report


# --- Tables -----------------------------------------------------------------

def alternating_medians(runs: dict[str, Callable[[], Callable[[], object]]],
                        repeats: int) -> dict[str, float]:
    """The median CPU time of each run over `repeats` rounds, the runs taking
    turns in an order rotated every round. Each entry makes, untimed, the
    callable that is timed."""
    samples: dict[str, list[float]] = {name: [] for name in runs}
    order = list(runs)
    for repeat in range(repeats):
        for name in order[repeat % len(order):] + order[:repeat % len(order)]:
            timed_run = runs[name]()
            gc.collect()
            samples[name].append(cpu_seconds(timed_run))
    return {name: statistics.median(values) for name, values in samples.items()}


def college_table(small: bool) -> Table | None:
    path = DATA_DIR / COLLEGE_MSG
    if not path.exists():
        print(f"stream: the 30-day CollegeMsg table is skipped: {path} is absent\n")
        return None
    weeks = SMALL_WEEKS if small else None
    repeats = 1 if small else 5
    tasks: dict[str, Callable[[], list[Week]]] = {
        "package": lambda: package_task(path, weeks),
        "networkx": lambda: networkx_task(path, weeks),
        "loop": lambda: loop_task(path, weeks),
    }
    answers = {name: task() for name, task in tasks.items()}
    check(len(answers["package"]) > 0, "no weekly answer")
    check_weeks(answers["package"], answers["loop"], LOOP_AGREEMENT, "the hand-written loop")
    check_weeks(answers["package"], answers["networkx"], NETWORKX_AGREEMENT, "NetworkX")
    repair = pagerank_repair(path, weeks)

    seconds = alternating_medians({
        **{name: (lambda task=task: task) for name, task in tasks.items()},
        "package reading": lambda: lambda: read_events(path),
        "loop reading": lambda: lambda: read_numpy(path),
    }, repeats)
    package = seconds["package"]
    last = answers["package"][-1]
    table = NotedTable(
        f"The 30-day CollegeMsg task: k-core, components and PageRank of the last 30 days, "
        f"sliding by a day ({repair.steps} steps, {len(answers['package'])} weekly answers; CPU "
        f"time, median of {repeats})",
        ["implementation", "end to end", "of which reading the file", "package vs it"])
    table.add("`quillmarsh_stream` (`read_events`, `Pipeline` of `KCore`, `Components`, "
              "`PageRank`)", format_seconds(package), format_seconds(seconds["package reading"]),
              "1.00×")
    table.add("NetworkX, `core_number`, `connected_components` and `pagerank` recomputed daily",
              format_seconds(seconds["networkx"]), "—",
              f"{seconds['networkx'] / package:,.1f}× faster (target ≥ 20×)")
    loop = seconds["loop"]
    slower = package / loop - 1
    table.add("hand-written loop over `quillmarsh` (NumPy reading and counts, an `UpdateBatch` "
              "a day)", format_seconds(loop), format_seconds(seconds["loop reading"]),
              f"{100 * slower:+.1f}% time (target within +10%)")
    difference = ("none" if repair.largest_error == 0 else f"{repair.largest_error:.2g}")
    table.note = (
        f"Each run reads the gzip file, slides the 30-day window a day at a time keeping the "
        f"three results current (NetworkX recomputes all three every day, the package and the "
        f"loop repair them with `apply`) and takes the top-{TOP} PageRank labels, the largest "
        f"component's size and the max core every 7th day; before timing, the three runs' "
        f"weekly answers were checked equal (sizes and cores exactly, PageRank values within "
        f"{NETWORKX_AGREEMENT:g} of NetworkX's and {LOOP_AGREEMENT:g} of the loop's, labels "
        f"swapping only within ties). PageRank's `apply` is approximate by design, but on these "
        f"windows it ended in a full computation at {repair.full_computations} of "
        f"{repair.steps} steps (largest difference from a fresh full computation: "
        f"{difference}), so NetworkX is compared with full computations; last week's answer: "
        f"top {[label for label, _ in last.top]}, largest component {last.largest:,}, max core "
        f"{last.max_core}.")
    return table


def window_edges(source: npt.NDArray[np.uint32], target: npt.NDArray[np.uint32]
                 ) -> set[tuple[int, int]]:
    """The undirected edges, self-loops left out, that these events name."""
    low, high = np.minimum(source, target), np.maximum(source, target)
    kept = low != high
    keys = np.unique((low[kept].astype(np.uint64) << EDGE_BITS) | high[kept])
    return set(zip((keys >> EDGE_BITS).tolist(), (keys & LOW_BITS).tolist()))


def graph_edges(graph: quillmarsh.Graph) -> set[tuple[int, int]]:
    return {(u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u) if u < v}


def bookkeeping_table(small: bool) -> Table | None:
    path = DATA_DIR / MATH_OVERFLOW
    if not path.exists():
        print(f"stream: the Math Overflow bookkeeping table is skipped: {path} is absent\n")
        return None
    steps = 250 if small else 1_000
    repeats = 1 if small else 5
    events = read_events(path)
    both = np.empty(2 * len(events), dtype=events.source.dtype)
    both[0::2], both[1::2] = events.source, events.target
    ids = Labels().add(both)
    source, target = ids[0::2], ids[1::2]
    first, last = float(events.time[0]), float(events.time[-1])
    window = TimeWindow(width=0.25 * (last - first), step=(last - first) / steps, start=first,
                        steps=steps)

    def make_counter() -> WindowCounter:
        return WindowCounter(source, target, events.time, window)

    def build_batches(counter: WindowCounter) -> list[quillmarsh.UpdateBatch]:
        batches = []
        vertices = 0
        for change in counter:
            grow_to = change.vertex_count if change.vertex_count > vertices else 0
            vertices = max(vertices, change.vertex_count)
            batches.append(unweighted_batch(change, grow_to))
        return batches

    # The batches against the window recomputed from the events.
    bounds = make_counter()
    changes = list(bounds)
    moves = int(bounds.entered[-1] + bounds.left[-1])
    records = [change.records for change in changes]
    batches = build_batches(make_counter())
    graph = quillmarsh.Graph(0, False)
    sampled = {steps // 4 - 1, steps // 2 - 1, 3 * steps // 4 - 1, steps - 1}
    for index, batch in enumerate(batches):
        graph.apply(batch)
        if index in sampled:
            inside = slice(int(bounds.left[index]), int(bounds.entered[index]))
            expected = window_edges(source[inside], target[inside])
            check(graph_edges(graph) == expected, f"Math Overflow window at step {index + 1}")
            check(changes[index].edges == len(expected), f"edge count at step {index + 1}")
    check(graph.vertex_count == changes[-1].vertex_count, "vertices of the window's graph")

    def iterate(counter: WindowCounter) -> None:
        for _ in counter:
            pass

    def per_event_loop() -> list[quillmarsh.UpdateBatch]:
        """The window as the streaming demo kept it before the package: a
        dictionary of counts per edge, updated event by event, and a batch
        built record by record."""
        low, high = np.minimum(source, target), np.maximum(source, target)
        time = events.time
        active: dict[tuple[int, int], int] = {}
        enter = leave = 0
        built = []
        for end in bounds.ends:
            inserts, removals = [], []
            while enter < len(time) and time[enter] <= end:
                edge = (int(low[enter]), int(high[enter]))
                if edge[0] != edge[1]:
                    active[edge] = active.get(edge, 0) + 1
                    if active[edge] == 1:
                        inserts.append(edge)
                enter += 1
            while leave < enter and time[leave] <= end - window.width:
                edge = (int(low[leave]), int(high[leave]))
                if edge[0] != edge[1]:
                    active[edge] -= 1
                    if active[edge] == 0:
                        del active[edge]
                        removals.append(edge)
                leave += 1
            batch = quillmarsh.UpdateBatch()
            for u, v in removals:
                batch.remove(u, v)
            for u, v in inserts:
                batch.add(u, v)
            built.append(batch)
        return built

    def apply_all(graph: quillmarsh.Graph) -> None:
        for batch in batches:
            graph.apply(batch)

    def fresh_counter(run: Callable[[WindowCounter], object]) -> Callable[[], object]:
        counter = make_counter()
        return lambda: run(counter)

    def fresh_graph() -> Callable[[], object]:
        graph = quillmarsh.Graph(0, False)
        return lambda: apply_all(graph)

    seconds = alternating_medians({
        "construct": lambda: make_counter,
        "iterate": lambda: fresh_counter(iterate),
        "build": lambda: fresh_counter(build_batches),
        "apply": fresh_graph,
        "per event": lambda: per_event_loop,
    }, repeats)
    construct, iterated, built, applied, per_event = (
        seconds[name] for name in ("construct", "iterate", "build", "apply", "per event"))
    total = sum(records)
    table = NotedTable(
        f"Window bookkeeping on Math Overflow ({len(events):,} events, {steps:,} steps, a window "
        f"of a quarter of the span, undirected without self-loops; {total / steps:,.0f} records "
        f"per step on average, {max(records):,} at most; CPU time, median of {repeats})",
        ["work", "CPU time", "events/s", "records/s", "per step"])
    table.add("`WindowCounter` construction alone (edge keys, step bounds)",
              format_seconds(construct), "—", "—", "—")
    table.add("`WindowCounter` iteration", format_seconds(iterated),
              f"{moves / iterated:,.0f}", f"{total / iterated:,.0f}",
              format_seconds(iterated / steps))
    table.add("`WindowCounter` iteration and `unweighted_batch` for each step (not applied)",
              format_seconds(built),
              f"{moves / built:,.0f}", f"{total / built:,.0f}", format_seconds(built / steps))
    table.add("for comparison: a per-event Python loop (a dict of counts per edge, a batch "
              "built record by record; the streaming demo's before the package)",
              format_seconds(per_event), f"{moves / per_event:,.0f}", f"{total / per_event:,.0f}",
              format_seconds(per_event / steps))
    table.add("`Graph.apply` of those batches alone", format_seconds(applied), "—",
              f"{total / applied:,.0f}", format_seconds(applied / steps))
    table.note = (
        f"Events per second count each event's entry into the window and its departure "
        f"({moves:,} moves in all), records per second the edge insertions and removals the "
        f"steps hand on ({total:,}); each run starts from a counter (or, for `Graph.apply`, an "
        f"empty graph and the batches) made beforehand, untimed. "
        f"Before timing, the graph those batches build was checked against the window's edges "
        f"recomputed from the events at {len(sampled)} sampled steps.")
    return table


def run(small: bool) -> list[Table]:
    tables = [college_table(small), bookkeeping_table(small)]
    return [table for table in tables if table is not None]
