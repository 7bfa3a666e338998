"""Pipelines over real SNAP streams and seeded random ones: after every window
step each analytic agrees with NetworkX (or a plain recomputation) on a
window graph the test builds itself from the events, results by label agree
with those by vertex id, and a pipeline refuses bad settings before it
changes anything."""

from __future__ import annotations

import random
from pathlib import Path

import networkx as nx
import numpy as np
import pandas as pd
import pytest

from quillmarsh_stream import (BFS, DAY, Components, CountWindow, Events, KCore, Labels,
                               PageRank, Pipeline, ShortestPaths, TimeWindow, Triangles,
                               read_events)

DATA = Path(__file__).resolve().parents[3] / "shared" / "data"
PAGERANK_TOLERANCE = 1e-7


def dataset(name: str) -> Path:
    path = DATA / name
    if not path.exists():
        pytest.skip(f"the SNAP file {name} is not in {DATA}")
    return path


# --- The window graph, from the events alone ----------------------------------

def window_positions(events, window):
    """(end, events in the window, events entered) for every step, from the
    window's definition."""
    time = np.asarray(events.time)
    total = len(time)
    if isinstance(window, CountWindow):
        for k in range(1, -(-total // window.step) + 1):
            entered = min(k * window.step, total)
            yield float(entered), np.arange(max(entered - window.size, 0), entered), entered
        return
    k = 1
    while True:
        end = float(time[0]) + (k - 1) * window.step  # the first step ends at the first event
        inside = np.flatnonzero((time > end - window.width) & (time <= end))
        entered = int(np.count_nonzero(time <= end))
        yield end, inside, entered
        if (k == window.steps) if window.steps is not None else end >= time[-1]:
            return
        k += 1


def named_so_far(columns):
    """The labels in order of first appearance, and how many of them the
    first i events name, for every i."""
    order: dict = {}
    counts = [0]
    for u, v in zip(columns[0], columns[1]):
        order.setdefault(u)
        order.setdefault(v)
        counts.append(len(order))
    return list(order), counts


def window_graph(columns, inside, nodes, directed, self_loops, policy=None):
    """The vertices named so far, and each edge with an event in the window
    (weighted by `policy` over those events)."""
    source, target, weight = columns
    graph = nx.DiGraph() if directed else nx.Graph()
    graph.add_nodes_from(nodes)
    weights: dict = {}
    for i in inside.tolist():  # in time order
        u, v = source[i], target[i]
        if u == v and not self_loops:
            continue
        key = (u, v) if directed else frozenset((u, v))
        w = None if policy is None else weight[i]
        if policy in ("min", "max") and key in weights:
            w = (min if policy == "min" else max)(weights[key][2], w)
        weights[key] = (u, v, w)
    for u, v, w in weights.values():
        if policy is None:
            graph.add_edge(u, v)
        else:
            graph.add_edge(u, v, weight=w)
    return graph


def plain_cores(graph):
    """Peels a vertex of least remaining degree at a time, a self-loop
    counting its vertex as its own neighbour. On a directed graph a vertex
    starts with its out-degree and peeling it lowers the degrees of the
    vertices its arcs point to, the rule the directed k-core follows."""
    directed = graph.is_directed()
    degree = {u: graph.out_degree(u) if directed else len(graph[u]) for u in graph}
    remaining, core, level = set(graph), {}, 0
    while remaining:
        low = min(remaining, key=degree.__getitem__)
        level = max(level, degree[low])
        core[low] = level
        remaining.discard(low)
        for u in (graph.successors(low) if directed else graph[low]):
            if u in remaining:
                degree[u] -= 1
    return core


def plain_triangles(graph):
    """Undirected: sets of three pairwise adjacent vertices. Directed: triples
    (a, b, c) of distinct vertices with a->b, a->c and b->c."""
    if not graph.is_directed():
        return sum(nx.triangles(graph).values()) // 3
    succ = {u: set(graph.successors(u)) - {u} for u in graph}
    return sum(len(succ[a] & succ[b] - {a}) for a in graph for b in succ[a])


# --- What each analytic must hold ------------------------------------------

def by_label(analytic, values, missing):
    labels = analytic.labels.labels_of(range(len(values)))
    return {label: value for label, value in zip(labels, values.tolist()) if value != missing}


def check_step(analytics, graph, step):
    """Every analytic's results against NetworkX or a plain recomputation;
    returns how many plain PageRanks were checked (they are checked only at
    steps where they fell back to a full computation)."""
    named = graph.number_of_nodes()
    assert step.change.vertex_count == named
    assert step.change.edges == graph.number_of_edges()
    checked = 0
    pagerank = None
    for analytic in analytics:
        assert analytic.vertex_count == named, analytic.name
        if isinstance(analytic, BFS):
            expected = (nx.single_source_shortest_path_length(graph, analytic.source)
                        if analytic.source in graph else {})
            assert by_label(analytic, analytic.distances(), BFS.unreachable) == expected
        elif isinstance(analytic, ShortestPaths):
            expected = (nx.single_source_dijkstra_path_length(graph, analytic.source)
                        if analytic.source in graph else {})
            assert by_label(analytic, analytic.distances(), ShortestPaths.unreachable) == expected
        elif isinstance(analytic, Components):
            components = (nx.weakly_connected_components(graph) if graph.is_directed()
                          else nx.connected_components(graph))
            ids = analytic.component_ids()
            got: dict = {}
            for label, component in zip(analytic.labels.labels_of(range(len(ids))), ids.tolist()):
                got.setdefault(component, set()).add(label)
            assert {frozenset(c) for c in got.values()} == {frozenset(c) for c in components}
        elif isinstance(analytic, KCore):
            plain = graph.is_directed() or nx.number_of_selfloops(graph)
            expected = plain_cores(graph) if plain else nx.core_number(graph)
            assert by_label(analytic, analytic.core(), None) == expected
        elif isinstance(analytic, Triangles):
            assert analytic.count() == plain_triangles(graph)
        elif isinstance(analytic, PageRank):
            fell_back = analytic.analytic.last_repaired_vertices == named
            if analytic.validated or fell_back:
                if pagerank is None:
                    pagerank = nx.pagerank(graph, alpha=0.85, max_iter=200, tol=1e-12)
                got = by_label(analytic, analytic.values(), None)
                assert got.keys() == pagerank.keys()
                error = max((abs(got[v] - pagerank[v]) for v in pagerank), default=0.0)
                assert error <= PAGERANK_TOLERANCE, (analytic.name, step.index, error)
                checked += not analytic.validated
    return checked


def check_label_helpers(analytics, sample):
    """The helpers that speak in labels against the arrays by vertex id."""
    for analytic in analytics:
        labels = analytic.labels
        n = analytic.vertex_count
        index = labels.labels_of(range(n))
        if isinstance(analytic, (BFS, ShortestPaths)):
            distances = analytic.distances()
            for label in sample:
                vertex = labels.id(label)
                want = None if vertex >= n or distances[vertex] == analytic.unreachable \
                    else int(distances[vertex])
                assert analytic.distance(label) == want
            assert analytic.reachable() == int(np.count_nonzero(distances != analytic.unreachable))
            values = distances
        elif isinstance(analytic, Components):
            ids = analytic.component_ids()
            sizes = pd.Series(ids).value_counts()
            assert analytic.count() == len(sizes)
            assert analytic.sizes().tolist() == sorted(sizes.tolist(), reverse=True)
            if n:
                # The largest component; of equal ones, the one with the smallest vertex id.
                biggest = min(sizes.index[sizes == sizes.max()],
                              key=lambda c: int(np.flatnonzero(ids == c)[0]))
                assert analytic.largest() == labels.labels_of(np.flatnonzero(ids == biggest))
            else:
                assert analytic.largest() == []
            for a, b in zip(sample, sample[1:]):
                if labels.id(a) < n and labels.id(b) < n:
                    assert analytic.same_component(a, b) == (ids[labels.id(a)] == ids[labels.id(b)])
            values = ids
        elif isinstance(analytic, (KCore, PageRank)):
            values = analytic.core() if isinstance(analytic, KCore) else analytic.values()
            order = sorted(range(n), key=lambda v: (-values[v], v))[:5]
            assert analytic.top(5) == [(labels.label(v), values[v].item()) for v in order]
            if isinstance(analytic, KCore):
                assert analytic.max_core() == (int(values.max()) if n else 0)
        else:
            continue
        series = analytic.series()
        assert series.name == analytic.name
        assert series.index.tolist() == index
        assert series.to_numpy().tolist() == values.tolist()


def run_and_check(events, window, analytics, *, directed, self_loops=False, policy=None,
                  labels_every=10):
    pipeline = Pipeline(events, window, analytics, directed=directed, self_loops=self_loops,
                        weights=policy or "latest")
    positions = list(window_positions(events, window))
    assert pipeline.steps == len(positions)
    rng = random.Random(0)
    columns = (events.source.tolist(), events.target.tolist(),
               events.weight.tolist() if events.weighted else None)
    sample_from = list(dict.fromkeys(columns[0]))
    order, named = named_so_far(columns)
    plain_checked = 0
    for step, (end, inside, entered) in zip(pipeline, positions, strict=True):
        assert step.end == end
        assert step.change.events == len(inside)
        graph = window_graph(columns, inside, order[:named[entered]], directed, self_loops,
                             policy)
        plain_checked += check_step(analytics, graph, step)
        if step.index % labels_every == 0 or step.index == len(positions) - 1:
            check_label_helpers(analytics, rng.sample(sample_from, min(12, len(sample_from))))
    return plain_checked


def unweighted_analytics(source, directed):
    return [BFS(source), Components(), Triangles(), PageRank(validated=True),
            PageRank(name="plain pagerank"), KCore()]


# --- Real streams -------------------------------------------------------------

def college_messages():
    events = read_events(dataset("CollegeMsg.txt.gz"))
    # Text labels, so that no result can lean on labels being ids.
    return Events.of(np.char.add("u", events.source.astype(str)),
                     np.char.add("u", events.target.astype(str)), events.time)


REAL_STREAMS = {
    # 30 days a day at a time over the first 100 days of the messages
    "CollegeMsg undirected": (college_messages, TimeWindow(30 * DAY, DAY, steps=100), False),
    # four weeks a week at a time over the department's e-mails
    "email Dept1 directed": (lambda: read_events(dataset("email-Eu-core-temporal-Dept1.txt.gz")),
                             TimeWindow(28 * DAY, 7 * DAY, steps=60), True),
}


@pytest.mark.parametrize("load, window, directed", REAL_STREAMS.values(), ids=REAL_STREAMS.keys())
def test_real_stream_matches_networkx_after_every_step(load, window, directed):
    events = load()
    analytics = unweighted_analytics(events.source[0], directed)
    plain_checked = run_and_check(events, window, analytics, directed=directed)
    assert plain_checked > 0, "the plain PageRank never fell back to a full computation"


@pytest.mark.parametrize("directed, policy", [(True, "latest"), (False, "min"), (False, "max")])
def test_bitcoin_ratings_shortest_paths_match_dijkstra(directed, policy):
    events = read_events(dataset("soc-sign-bitcoinotc.csv.gz"), time=3, weight=2,
                         weight_map=lambda rating: 11 - rating)
    assert events.weighted and events.weight.min() >= 1
    paths = ShortestPaths(events.source[0])
    # Half a year at a time, every 90 days, over the first three years.
    run_and_check(events, TimeWindow(180 * DAY, 90 * DAY, steps=12), [paths],
                  directed=directed, policy=policy, labels_every=3)


# --- Seeded random streams --------------------------------------------------

def random_events(seed, weighted, count=300):
    """Events among 30 labels of mixed kinds, times with many ties, repeats
    and some self-loops."""
    rng = random.Random(seed)
    names = [f"v{i}" for i in range(20)] + [(i, "t") for i in range(6)] + [2**70 + i
                                                                          for i in range(4)]
    hot = names[:8]
    records = []
    for _ in range(count):
        u = rng.choice(hot if rng.random() < 0.4 else names)
        v = u if rng.random() < 0.05 else rng.choice(names)
        record = (u, v, rng.randrange(100))
        records.append(record + (rng.randrange(1, 9),) if weighted else record)
    return Events.from_records(records, weighted=weighted)


RANDOM_WINDOWS = [TimeWindow(12, 4), TimeWindow(5, 5), CountWindow(30, 7)]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("directed, self_loops", [(False, False), (False, True), (True, False),
                                                  (True, True)])
def test_random_stream_matches_oracles(seed, directed, self_loops):
    events = random_events(seed, weighted=False)
    window = RANDOM_WINDOWS[seed % len(RANDOM_WINDOWS)]
    run_and_check(events, window, unweighted_analytics(events.source[0], directed),
                  directed=directed, self_loops=self_loops, labels_every=5)


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("policy", ["latest", "min", "max"])
@pytest.mark.parametrize("directed", [False, True])
def test_random_weighted_stream_matches_dijkstra(seed, policy, directed):
    events = random_events(seed, weighted=True)
    window = RANDOM_WINDOWS[seed % len(RANDOM_WINDOWS)]
    run_and_check(events, window, [ShortestPaths(events.source[0]), ShortestPaths("v3", name="v3")],
                  directed=directed, self_loops=seed == 1, policy=policy, labels_every=5)


# --- Settings refused before anything runs ---------------------------------

UNWEIGHTED = Events.from_records([("a", "b", 1), ("b", "c", 2), ("c", "a", 3)])
WEIGHTED = Events.from_records([("a", "b", 1, 5), ("b", "c", 2, 6)], weighted=True)

BAD_PIPELINES = {
    "no analytics": (UNWEIGHTED, lambda: [], {}, ValueError, "needs at least one analytic"),
    "shortest paths on unweighted events": (
        UNWEIGHTED, lambda: [ShortestPaths("a")], {}, ValueError,
        "analytic 'shortest_paths' needs weighted events"),
    "two analytics of one name": (
        UNWEIGHTED, lambda: [KCore(), BFS("a", name="kcore")], {}, ValueError,
        "analytics need distinct names: 'kcore' given twice"),
    "weighted and unweighted analytics together": (
        WEIGHTED, lambda: [ShortestPaths("a"), KCore()], {}, ValueError,
        "give them pipelines of their own"),
    "source label in no event": (
        UNWEIGHTED, lambda: [KCore(), BFS("nobody")], {}, KeyError, "unknown vertex label 'nobody'"),
    "unknown weight policy": (
        WEIGHTED, lambda: [ShortestPaths("a")], {"weights": "median"}, ValueError,
        "weight policy must be 'latest', 'min' or 'max', not 'median'"),
}


@pytest.mark.parametrize("events, make, options, error, message", BAD_PIPELINES.values(),
                         ids=BAD_PIPELINES.keys())
def test_bad_pipelines_are_refused_before_anything_changes(events, make, options, error, message):
    labels = Labels(["kept"])
    analytics = make()
    with pytest.raises(error, match=message):
        Pipeline(events, CountWindow(2, 1), analytics, labels=labels, **options)
    assert list(labels) == ["kept"], "the labels took labels from a refused pipeline"
    # Each analytic is still free to join a pipeline that works.
    for analytic in analytics:
        if getattr(analytic, "source", "a") == "a":
            Pipeline(WEIGHTED if analytic.weighted else UNWEIGHTED, CountWindow(2, 1),
                     [analytic]).run()


def test_an_analytic_joins_one_pipeline_only():
    core = KCore()
    Pipeline(UNWEIGHTED, CountWindow(2, 1), [core])
    with pytest.raises(ValueError, match="analytic 'kcore' already belongs to a pipeline"):
        Pipeline(UNWEIGHTED, CountWindow(2, 1), [core])
    with pytest.raises(ValueError, match="analytic 'bfs' has no results before a pipeline"):
        BFS("a").distances()
