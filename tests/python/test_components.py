"""IncrementalComponents: union-find labels kept current across batches."""

from __future__ import annotations

import random

import networkx as nx
import pytest

import quillmarsh
from streams import EdgeSetModel, random_records, to_batch


def graph_with(vertices: int, edges: list[tuple[int, int]], directed: bool = False):
    graph = quillmarsh.Graph(vertices, directed)
    graph.apply(to_batch([(u, v, True) for u, v in edges]))
    return graph


def labels(components, vertices: int) -> list[int]:
    return [components.component(v) for v in range(vertices)]


def test_insertion_joins_under_the_first_endpoints_root():
    graph = graph_with(5, [(3, 4), (1, 2)])
    components = quillmarsh.IncrementalComponents(graph)
    assert labels(components, 5) == [0, 1, 1, 3, 3]
    assert components.last_repaired_vertices == 5
    components.apply(to_batch([(4, 1, True)]))
    assert labels(components, 5) == [0, 3, 3, 3, 3]
    assert components.last_repaired_vertices == 0


def test_removal_splits_and_reports_the_rebuilt_vertices():
    graph = graph_with(4, [(0, 1), (2, 3)])
    components = quillmarsh.IncrementalComponents(graph)
    components.apply(to_batch([(1, 2, True)]))
    assert labels(components, 4) == [0, 0, 0, 0]
    components.apply(to_batch([(1, 2, False)]))
    assert labels(components, 4) == [0, 0, 2, 2]
    assert components.last_repaired_vertices == 4


@pytest.mark.parametrize("vertices, edges, directed, records, expected, repaired", [
    # Weak components on a directed graph.
    (3, [(0, 1), (2, 1)], True, [], [0, 0, 0], 0),
    # Removing an absent edge rebuilds both endpoints' components in ascending
    # order: membership stays, the labels follow the rebuild.
    (4, [(1, 0), (2, 3)], False, [(3, 1, False)], [0, 0, 2, 2], 4),
    # Added and removed again in one batch: the endpoints stay apart.
    (2, [], False, [(0, 1, True), (1, 0, False)], [0, 1], 2),
    # A removal naming an unlabelled id rebuilds nothing; new vertices are
    # their own components unless an insertion of the batch joins them.
    (2, [(0, 1)], False, [(1, 5, False), (6, 4, True)], [0, 0, 2, 3, 6, 5, 6], 0),
    # An empty batch keeps every label.
    (3, [(2, 1)], False, [], [0, 1, 1], 0),
])
def test_batch_cases(vertices, edges, directed, records, expected, repaired):
    graph = graph_with(vertices, edges, directed)
    components = quillmarsh.IncrementalComponents(graph)
    components.apply(to_batch(records))
    assert labels(components, len(expected)) == expected
    assert components.last_repaired_vertices == repaired


def test_rebuilt_labels_follow_the_ascending_rebuild():
    graph = quillmarsh.Graph(3)
    components = quillmarsh.IncrementalComponents(graph)
    components.apply(to_batch([(2, 1, True)]))
    components.apply(to_batch([(1, 0, True)]))
    assert labels(components, 3) == [2, 2, 2]
    components.apply(to_batch([(0, 2, False)]))
    assert labels(components, 3) == [0, 0, 0]


def test_component_beyond_the_labels():
    graph = graph_with(2, [(0, 1)])
    components = quillmarsh.IncrementalComponents(graph)
    # Vertices the graph gained by another path are labelled on demand as
    # their own components: the arc 3 - 0 itself is not seen (stale).
    graph.add_edge(3, 0)
    assert components.component(3) == 3
    assert components.component(2) == 2
    assert components.component(0) == 0
    with pytest.raises(IndexError, match="vertex 4"):
        components.component(4)
    with pytest.raises(TypeError):
        components.component(-1)
    with pytest.raises(TypeError):
        components.component(v=0)


def test_changes_by_another_path_stay_unseen():
    graph = graph_with(4, [(0, 1), (2, 3)])
    components = quillmarsh.IncrementalComponents(graph)
    graph.remove_edge(0, 1)
    graph.add_edge(1, 2)
    assert labels(components, 4) == [0, 0, 2, 2]
    # A later removal rebuilds the touched components from the graph as it is.
    components.apply(to_batch([(0, 3, False)]))
    assert labels(components, 4) == [0, 1, 1, 1]


def test_arguments_are_checked_at_the_boundary():
    graph = quillmarsh.Graph(2)
    components = quillmarsh.IncrementalComponents(graph=graph)
    with pytest.raises(TypeError):
        quillmarsh.IncrementalComponents(None)
    for batch in (None, [(0, 1, True)]):
        with pytest.raises(TypeError):
            components.apply(batch)
    assert graph.version == 0


def test_analytic_keeps_its_graph_alive():
    graph = quillmarsh.Graph(2)
    components = quillmarsh.IncrementalComponents(graph)
    del graph
    components.apply(to_batch([(0, 1, True)]))
    assert labels(components, 2) == [0, 0]


def partition(label_of: list[int]) -> set[frozenset[int]]:
    groups: dict[int, set[int]] = {}
    for v, label in enumerate(label_of):
        groups.setdefault(label, set()).add(v)
    return {frozenset(group) for group in groups.values()}


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_batches_match_networkx_and_a_fresh_build(directed, seed):
    rng = random.Random(seed)
    graph = quillmarsh.Graph(50, directed)
    model = EdgeSetModel(directed, vertex_count=50)
    components = quillmarsh.IncrementalComponents(graph)
    for step in range(120):
        count = rng.randrange(1, 40 if step % 5 == 4 else 8)
        # Insert-heavy streams merge, deletion-heavy ones split.
        insert_fraction = 0.75 if (step // 30) % 2 == 0 else 0.35
        records = random_records(rng, model.vertex_count, count,
                                 insert_fraction=insert_fraction, present=model.edges())
        components.apply(to_batch(records))
        model.apply(records)
        oracle = nx.Graph()
        oracle.add_nodes_from(range(model.vertex_count))
        oracle.add_edges_from(model.edges())
        expected = {frozenset(c) for c in nx.connected_components(oracle)}
        actual = labels(components, model.vertex_count)
        assert partition(actual) == expected, f"batch {step}"
        assert all(actual[label] == label for label in actual), "a label is not its own root"
        fresh = quillmarsh.IncrementalComponents(graph)
        assert partition(labels(fresh, model.vertex_count)) == expected


class LiteralLabels:
    """The labelling rules replayed on an edge-set model: union by rank with
    ties to the first endpoint's root, construction over every arc in order, a
    removal dissolving the components it names and rebuilding them over their
    own arcs in ascending order, then the insertions the graph still holds.
    Changes made by another path reach the model but not the labels."""

    def __init__(self, model: EdgeSetModel):
        self.parent: list[int] = []
        self.rank: list[int] = []
        self.grow(model.vertex_count)
        for i in range(model.vertex_count):
            for w in model.neighbors(i):
                self.unite(i, w)
        self.repaired = model.vertex_count

    def grow(self, vertices: int) -> None:
        while len(self.parent) < vertices:
            self.parent.append(len(self.parent))
            self.rank.append(0)

    def find(self, x: int) -> int:
        while self.parent[x] != x:
            x = self.parent[x]
        return x

    def unite(self, a: int, b: int) -> None:
        ra, rb = self.find(a), self.find(b)
        if ra == rb:
            return
        if self.rank[ra] < self.rank[rb]:
            self.parent[ra] = rb
        else:
            self.parent[rb] = ra
            self.rank[ra] += self.rank[ra] == self.rank[rb]

    def apply(self, model: EdgeSetModel, records: list) -> None:
        labelled = len(self.parent)
        touched = {self.find(x) for u, v, insert in records
                   if not insert and u < labelled and v < labelled for x in (u, v)}
        rebuild = [bool(touched) and self.find(i) in touched for i in range(labelled)]
        self.repaired = sum(rebuild)
        model.apply(records)
        self.grow(model.vertex_count)
        for i in range(labelled):
            if rebuild[i]:
                self.parent[i], self.rank[i] = i, 0
        for j in range(labelled):
            if rebuild[j]:
                for x in model.neighbors(j):
                    if x < labelled and rebuild[x]:
                        self.unite(j, x)
        for u, v, insert in records:
            if insert and v in model.out.get(u, ()):
                self.unite(u, v)

    def labels(self, vertices: int) -> list[int]:
        self.grow(vertices)  # reading a label first labels new vertices
        return [self.find(v) for v in range(vertices)]


@pytest.mark.parametrize("outside_every", [12, 2], ids=["now-and-then", "every-other-batch"])
@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
def test_exact_labels_match_a_plain_replay_of_the_rules(directed, outside_every):
    """Construction and repair are free in how they get there, not in the
    labels they leave: a giant component with a hub, split and joined again,
    and changed now and then (or before every other batch) directly or
    through another analytic."""
    rng = random.Random(11 + directed)
    vertices = 1200
    edges = [(rng.randrange(vertices), rng.randrange(vertices)) for _ in range(2000)]
    edges += [(0, rng.randrange(vertices)) for _ in range(200)]
    graph = graph_with(vertices, edges, directed)
    model = EdgeSetModel(directed, vertex_count=vertices)
    model.apply([(u, v, True) for u, v in edges])
    components = quillmarsh.IncrementalComponents(graph)
    replay = LiteralLabels(model)
    bystander = quillmarsh.IncrementalBFS(graph, 0)
    assert labels(components, vertices) == replay.labels(vertices)
    for step in range(36):
        if step % outside_every == outside_every - 1:
            records = random_records(rng, model.vertex_count, 6, present=model.edges())
            (graph if step % (2 * outside_every) == outside_every - 1 else bystander).apply(
                to_batch(records))
            model.apply(records)
            fresh = quillmarsh.IncrementalComponents(graph)
            assert labels(fresh, model.vertex_count) == LiteralLabels(model).labels(
                model.vertex_count), f"fresh labels at step {step}"
        records = random_records(rng, model.vertex_count, rng.randrange(1, 12),
                                 insert_fraction=0.5, present=model.edges())
        components.apply(to_batch(records))
        replay.apply(model, records)
        assert components.last_repaired_vertices == replay.repaired, f"step {step}"
        assert labels(components, model.vertex_count) == replay.labels(model.vertex_count), \
            f"labels at step {step}"
