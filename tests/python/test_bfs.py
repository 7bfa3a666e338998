"""IncrementalBFS: distances from one source kept exact across batches."""

from __future__ import annotations

import random

import networkx as nx
import pytest

import quillmarsh
from streams import EdgeSetModel, random_records, to_batch

UNREACHABLE = 4294967295


def graph_with(vertices: int, edges: list[tuple[int, int]], directed: bool = False):
    graph = quillmarsh.Graph(vertices, directed)
    graph.apply(to_batch([(u, v, True) for u, v in edges]))
    return graph


def test_unreachable_is_readable_on_the_class_and_on_instances():
    assert quillmarsh.IncrementalBFS.unreachable == UNREACHABLE
    bfs = quillmarsh.IncrementalBFS(quillmarsh.Graph(1), 0)
    assert bfs.unreachable == UNREACHABLE
    with pytest.raises(AttributeError):
        bfs.unreachable = 3


def test_undirected_path_shortcut_then_cut():
    graph = graph_with(4, [(0, 1), (1, 2), (2, 3)])
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    assert bfs.distances == [0, 1, 2, 3]
    bfs.apply(to_batch([(0, 3, True)]))
    assert bfs.distances == [0, 1, 2, 1]
    bfs.apply(to_batch([(0, 1, False)]))
    assert bfs.distances == [0, 3, 2, 1]


@pytest.mark.parametrize("edges, records, expected", [
    # Arcs are followed forward only.
    ([(0, 1), (2, 1)], [], [0, 1, UNREACHABLE]),
    # Diamond: 3 keeps its second parent.
    ([(0, 1), (0, 2), (1, 3), (2, 3)], [(1, 3, False)], [0, 1, 1, 2]),
    # Deleting an absent arc, or one off every shortest path, changes nothing.
    ([(0, 1), (1, 2), (0, 2)], [(2, 0, False), (1, 2, False)], [0, 1, 1]),
    # Added then removed counts as the removal; removed then added as the addition.
    ([(0, 1), (1, 2)], [(0, 2, True), (0, 2, False), (1, 2, False), (1, 2, True)],
     [0, 1, 2]),
    # Vertices created by a batch start unreachable unless an arc reaches them.
    ([(0, 1)], [(5, 6, True), (1, 4, True)],
     [0, 1, UNREACHABLE, UNREACHABLE, 2, UNREACHABLE, UNREACHABLE]),
    # The source is never lost, whatever happens around it.
    ([(0, 1), (1, 0)], [(1, 0, False), (0, 0, True)], [0, 1]),
])
def test_directed_cases(edges, records, expected):
    graph = graph_with(max(max(e) for e in edges) + 1, edges, directed=True)
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    bfs.apply(to_batch(records))
    assert bfs.distances == expected


def test_cut_beyond_the_budget_gives_the_same_result():
    # A 10-vertex path has a budget of 3 affected vertices; cutting its first
    # edge strands 9 and ends in a full search.
    graph = graph_with(10, [(i, i + 1) for i in range(9)])
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    bfs.apply(to_batch([(0, 1, False)]))
    assert bfs.distances == [0] + [UNREACHABLE] * 9


def test_empty_batch_touches_neither_graph_nor_distances():
    graph = graph_with(3, [(0, 1)])
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    version = graph.version
    bfs.apply(quillmarsh.UpdateBatch())
    assert graph.version == version
    assert bfs.distances == [0, 1, UNREACHABLE]


def test_distances_is_a_fresh_copy():
    graph = graph_with(2, [(0, 1)])
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    first = bfs.distances
    first[1] = 99
    assert bfs.distances == [0, 1]
    assert bfs.distances is not bfs.distances


def test_source_created_by_a_later_batch_starts_its_own_search():
    graph = graph_with(3, [(0, 1), (1, 2)])
    bfs = quillmarsh.IncrementalBFS(graph, source=5)
    assert bfs.distances == [UNREACHABLE] * 3
    bfs.apply(to_batch([(5, 2, True)]))
    assert bfs.distances == [3, 2, 1, UNREACHABLE, UNREACHABLE, 0]
    bfs.recompute()
    assert bfs.distances == [3, 2, 1, UNREACHABLE, UNREACHABLE, 0]


def test_changes_by_another_path_stay_unseen_until_recompute():
    graph = graph_with(3, [(0, 1), (1, 2)])
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    graph.remove_edge(0, 1)
    graph.add_edge(3, 4)
    assert bfs.distances == [0, 1, 2]
    # The next repair builds on the stale distances (and grows to the graph).
    bfs.apply(to_batch([(2, 5, True)]))
    assert bfs.distances == [0, 1, 2, UNREACHABLE, UNREACHABLE, 3]
    bfs.recompute()
    assert bfs.distances == [0] + [UNREACHABLE] * 5


def test_arguments_are_checked_at_the_boundary():
    graph = quillmarsh.Graph(2)
    assert quillmarsh.IncrementalBFS(graph=graph, source=1).distances == [UNREACHABLE, 0]
    for source in (-1, 2**32, 1.0, "0"):
        with pytest.raises(TypeError):
            quillmarsh.IncrementalBFS(graph, source)
    with pytest.raises(TypeError):
        quillmarsh.IncrementalBFS(None, 0)
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    for batch in (None, [(0, 1, True)], graph):
        with pytest.raises(TypeError):
            bfs.apply(batch)
    with pytest.raises(TypeError):
        bfs.apply(batch=quillmarsh.UpdateBatch())
    assert graph.version == 0


def test_analytic_keeps_its_graph_alive():
    graph = quillmarsh.Graph(2)
    bfs = quillmarsh.IncrementalBFS(graph, 0)
    del graph
    bfs.apply(to_batch([(0, 1, True)]))
    assert bfs.distances == [0, 1]


def networkx_distances(model: EdgeSetModel, source: int) -> list[int]:
    graph = nx.DiGraph() if model.directed else nx.Graph()
    graph.add_nodes_from(range(model.vertex_count))
    graph.add_edges_from(model.edges())
    distances = [UNREACHABLE] * model.vertex_count
    if source < model.vertex_count:
        for v, d in nx.single_source_shortest_path_length(graph, source).items():
            distances[v] = d
    return distances


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_batches_match_recompute_and_networkx(directed, seed):
    rng = random.Random(seed)
    vertices = 40
    graph = quillmarsh.Graph(vertices, directed)
    model = EdgeSetModel(directed, vertex_count=vertices)
    # Seed 2 starts from a source the graph does not have yet.
    source = 0 if seed == 1 else vertices + 3
    bfs = quillmarsh.IncrementalBFS(graph, source)
    for step in range(120):
        # Every tenth batch is large enough to strand more than a third of
        # the vertices and cross into the full search.
        count = 150 if step % 10 == 9 else rng.randrange(1, 12)
        records = random_records(rng, model.vertex_count, count,
                                 insert_fraction=0.55, present=model.edges())
        bfs.apply(to_batch(records))
        model.apply(records)
        expected = networkx_distances(model, source)
        assert bfs.distances == expected, f"batch {step}"
        assert quillmarsh.IncrementalBFS(graph, source).distances == expected
