import itertools
import random

import pytest

import quillmarsh
from streams import EdgeSetModel, random_records, to_batch

K4 = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
TRIANGLE = [(0, 1), (1, 2), (2, 0)]


def build(edges, vertices=0, directed=False):
    graph = quillmarsh.Graph(vertices, directed)
    if edges:
        graph.apply(to_batch([(u, v, True) for u, v in edges]))
    return graph


def brute_force_count(model: EdgeSetModel) -> int:
    """Undirected: sets of three distinct pairwise adjacent vertices. Directed:
    ordered triples (a, b, c) of distinct vertices with a->b, a->c and b->c."""
    out = lambda x: model.out.get(x, set())
    if model.directed:
        return sum(1 for a, b, c in itertools.permutations(range(model.vertex_count), 3)
                   if b in out(a) and c in out(a) and c in out(b))
    return sum(1 for a, b, c in itertools.combinations(range(model.vertex_count), 3)
               if b in out(a) and c in out(a) and c in out(b))


@pytest.mark.parametrize("edges, vertices, directed, expected", [
    ([], 0, False, 0),
    ([], 5, True, 0),
    (TRIANGLE, 0, False, 1),
    (K4, 0, False, 4),
    (TRIANGLE + [(0, 0), (1, 1), (2, 2)], 0, False, 1),
    ([(0, 1), (0, 2), (1, 2)], 0, True, 1),
    (TRIANGLE, 0, True, 0),  # a directed cycle is not transitive
    (TRIANGLE + [(1, 0), (2, 1), (0, 2)], 0, True, 6),
    ([(0, 1), (0, 2), (1, 2), (0, 0), (1, 1)], 0, True, 1),
])
def test_initial_count(edges, vertices, directed, expected):
    assert quillmarsh.IncrementalTriangleCount(build(edges, vertices, directed)).value() == expected


@pytest.mark.parametrize("edges, directed, records, expected", [
    (K4, False, [(0, 1, False)], 2),
    (K4, False, [(0, 1, True), (2, 3, True)], 4),  # present edges
    (TRIANGLE, False, [(0, 5, False)], 1),  # absent edge, reaching a new vertex
    ([(0, 1), (1, 2)], False, [(0, 2, True), (0, 2, False)], 0),
    ([(0, 2), (1, 2)], False, [(0, 1, True), (1, 0, True)], 1),
    (TRIANGLE, False, [(0, 0, True), (1, 1, True), (0, 0, False)], 1),  # self-loops
    (TRIANGLE + [(0, 0)], False, [(0, 1, False)], 0),
    (TRIANGLE, False, [(7, 9, True), (1, 9, True), (2, 9, True)], 2),
    # Directed: the new arc as a->b, a->c and b->c of a transitive triangle.
    ([(0, 2), (1, 2)], True, [(0, 1, True)], 1),
    ([(0, 1), (1, 2)], True, [(0, 2, True)], 1),
    ([(0, 1), (0, 2)], True, [(1, 2, True)], 1),
    ([(0, 1), (0, 2)], True, [(1, 2, True), (2, 1, True), (0, 1, False)], 0),
    (TRIANGLE, True, [(1, 0, True), (1, 1, True)], 1),
])
def test_apply_adjusts_per_record(edges, directed, records, expected):
    graph = build(edges, directed=directed)
    counter = quillmarsh.IncrementalTriangleCount(graph)
    counter.apply(to_batch(records))
    assert counter.value() == expected
    assert graph.version == 2
    assert counter.value() == quillmarsh.IncrementalTriangleCount(graph).value()


def test_empty_batch_changes_neither_count_nor_version():
    graph = build(K4)
    counter = quillmarsh.IncrementalTriangleCount(graph)
    counter.apply(quillmarsh.UpdateBatch())
    assert (counter.value(), graph.version) == (4, 1)


def test_changes_made_around_the_counter_leave_it_stale():
    graph = build([(0, 1), (1, 2)])
    counter = quillmarsh.IncrementalTriangleCount(graph)
    graph.add_edge(0, 2)
    assert counter.value() == 0
    assert quillmarsh.IncrementalTriangleCount(graph).value() == 1


def test_binding_surface():
    graph = build([(0, 1), (1, 2)])
    counter = quillmarsh.IncrementalTriangleCount(graph)
    del graph
    counter.apply(to_batch([(0, 2, True)]))  # the graph outlives its last name
    assert counter.value() == 1
    for call in (lambda: quillmarsh.IncrementalTriangleCount(None),
                 lambda: quillmarsh.IncrementalTriangleCount(graph=quillmarsh.Graph()),
                 lambda: quillmarsh.IncrementalTriangleCount(quillmarsh.UpdateBatch()),
                 lambda: counter.apply(None),
                 lambda: counter.apply(batch=quillmarsh.UpdateBatch())):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(5))
def test_stream_matches_a_fresh_counter_and_a_brute_force_count(seed, directed):
    rng = random.Random(seed)
    model = EdgeSetModel(directed)
    graph = quillmarsh.Graph(0, directed)
    counter = quillmarsh.IncrementalTriangleCount(graph)
    for _ in range(50):
        records = random_records(rng, max(model.vertex_count, 16), rng.randint(0, 15),
                                 present=model.edges())
        counter.apply(to_batch(records))
        model.apply(records)
        assert counter.value() == brute_force_count(model)
        assert counter.value() == quillmarsh.IncrementalTriangleCount(graph).value()
        assert graph.version == model.version
        assert [graph.neighbors(u) for u in range(graph.vertex_count)] == [
            model.neighbors(u) for u in range(model.vertex_count)]
