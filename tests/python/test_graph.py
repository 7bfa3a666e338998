import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quillmarsh
from streams import EdgeSetModel, random_records, to_batch


def batch_of(*records):
    return to_batch(list(records))


@pytest.fixture
def graph5():
    return quillmarsh.Graph(5)


def test_empty_graph_answers_queries():
    graph = quillmarsh.Graph()
    assert (graph.vertex_count, graph.version) == (0, 0)
    assert graph.neighbors(0) == []


@pytest.mark.parametrize("directed, expected_reverse", [(False, [1]), (True, [])])
def test_direction(directed, expected_reverse):
    graph = quillmarsh.Graph(5, directed)
    graph.add_edge(1, 2)
    assert graph.neighbors(1) == [2]
    assert graph.neighbors(2) == expected_reverse


def test_constructor_keywords_and_truth_values():
    assert quillmarsh.Graph(vertices=3, directed=True).vertex_count == 3
    for flag, directed in [(None, False), (np.bool_(True), True), (0, False), (2, True)]:
        graph = quillmarsh.Graph(2, flag)
        graph.add_edge(0, 1)
        assert graph.neighbors(1) == ([] if directed else [0])


@pytest.mark.parametrize("directed", [False, True])
def test_self_loop_is_listed_once(directed):
    graph = quillmarsh.Graph(5, directed)
    graph.add_edge(4, 4)
    graph.add_edge(4, 4)
    assert graph.neighbors(4) == [4]


def test_neighbors_ascending_whatever_the_insertion_order(graph5):
    for v in (3, 1, 2):
        graph5.add_edge(0, v)
    assert graph5.neighbors(0) == [1, 2, 3]


def test_growth_across_chunks(graph5):
    assert graph5.neighbors(10) == []
    graph5.add_edge(1, 70000)
    assert graph5.vertex_count == 70001
    assert graph5.neighbors(70000) == [1]
    graph5.remove_edge(0, 100000)
    assert graph5.vertex_count == 100001


@pytest.mark.parametrize("vertices", [65535, 65536, 65537, 131072])
def test_chunk_boundaries(vertices):
    graph = quillmarsh.Graph(vertices)
    assert graph.vertex_count == vertices
    graph.add_edge(0, vertices - 1)
    assert graph.neighbors(vertices - 1) == [0]
    graph.add_edge(vertices, 0)
    assert graph.vertex_count == vertices + 1


def test_version_counts_non_empty_batches(graph5):
    graph5.apply(quillmarsh.UpdateBatch())
    assert graph5.version == 0
    graph5.add_edge(1, 2)
    graph5.add_edge(1, 2)  # changes nothing, still a batch
    assert graph5.version == 2
    graph5.apply(batch_of((1, 2, True), (3, 4, True)))
    assert graph5.version == 3
    graph5.compact()
    assert graph5.version == 3


def test_records_take_effect_in_array_order_not_timestamp_order(graph5):
    batch = quillmarsh.UpdateBatch()
    batch.add(1, 2, timestamp=5)
    batch.remove(1, 2, timestamp=1)
    graph5.apply(batch)
    assert graph5.neighbors(1) == []
    graph5.apply(batch_of((1, 2, True), (1, 2, False), (1, 2, True)))
    assert graph5.neighbors(1) == [2]


def test_batch_is_reusable_and_unchanged_by_application():
    batch = batch_of((0, 1, True), (1, 2, True))
    first, second = quillmarsh.Graph(), quillmarsh.Graph(directed=True)
    first.apply(batch)
    second.apply(batch)
    second.apply(batch)
    assert first.neighbors(1) == [0, 2]
    assert second.neighbors(1) == [2]
    assert second.version == 2


def test_undirected_removal_in_either_orientation(graph5):
    graph5.add_edge(2, 1)
    graph5.remove_edge(1, 2)
    assert graph5.neighbors(1) == graph5.neighbors(2) == []


def test_removal_and_readdition_of_a_base_row_edge_restores_the_row():
    graph = quillmarsh.Graph(10)
    graph.apply(to_batch([(0, v, True) for v in range(1, 10)]))
    graph.compact()  # the row is now a base row
    before = graph.neighbors(0)
    graph.remove_edge(0, 5)
    assert 5 not in graph.neighbors(0)
    graph.add_edge(0, 5)
    assert graph.neighbors(0) == before


def test_directed_in_structure_survives_rebuilds():
    """Removing and re-adding u→v around compactions keeps the arc one-way."""
    graph = quillmarsh.Graph(directed=True)
    graph.add_edge(3, 7)
    for step in range(4):
        graph.remove_edge(3, 7)
        if step % 2:
            graph.compact()
        graph.add_edge(3, 7)
    assert graph.neighbors(3) == [7]
    assert graph.neighbors(7) == []


def test_heavy_batch_triggers_merging_without_changing_queries():
    rng = random.Random(7)
    edges = {(rng.randrange(20000), rng.randrange(20000)) for _ in range(70000)}
    model = EdgeSetModel(directed=True)
    records = [(u, v, True) for u, v in edges]
    graph = quillmarsh.Graph(directed=True)
    graph.apply(to_batch(records))
    model.apply(records)
    for u in range(0, 20000, 37):
        assert graph.neighbors(u) == model.neighbors(u)
    graph.compact()
    for u in range(0, 20000, 37):
        assert graph.neighbors(u) == model.neighbors(u)


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_batches_match_an_edge_set_model(directed, seed):
    rng = random.Random(seed)
    graph = quillmarsh.Graph(directed=directed)
    model = EdgeSetModel(directed=directed)
    vertices = 40
    for step in range(120):
        size = rng.choice([0, 1, 5, 30, 200])
        records = random_records(rng, vertices, size, present=model.edges())
        graph.apply(to_batch(records))
        model.apply(records)
        vertices = max(vertices, model.vertex_count)
        if step % 25 == 24:
            graph.compact()
        assert graph.version == model.version
        assert graph.vertex_count == model.vertex_count
        for u in range(model.vertex_count + 2):
            assert graph.neighbors(u) == model.neighbors(u)


def test_ungrowable_vertex_count_raises_memory_error_and_leaves_graph_usable():
    code = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import quillmarsh
        graph = quillmarsh.Graph()
        graph.add_edge(0, 1)
        batch = quillmarsh.UpdateBatch()
        batch.add(1, 2)
        batch.add(0, 4294967295)
        try:
            graph.apply(batch)
        except MemoryError:
            print("MemoryError")
        print(graph.vertex_count, graph.version, graph.neighbors(1))
        graph.add_edge(2, 3)
        print(graph.neighbors(2), graph.version)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["MemoryError", "3 1 [0, 2]", "[1, 3] 2"]
