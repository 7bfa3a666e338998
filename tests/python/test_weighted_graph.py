import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quillmarsh
from weighted_streams import (MAX_WEIGHT, WeightedModel, random_weighted_records,
                              to_weighted_batch)

MAX_VERTEX = (1 << 32) - 1


def batch_of(*records):
    """Records as ("add" | "update" | "remove", u, v[, weight])."""
    batch = quillmarsh.WeightedUpdateBatch()
    for kind, *args in records:
        getattr(batch, kind)(*args)
    return batch


def applied(records, directed=False, vertices=0):
    graph = quillmarsh.WeightedGraph(vertices, directed)
    graph.apply(batch_of(*records))
    return graph


# --- WeightedUpdateBatch ---------------------------------------------------


def test_batch_has_only_its_three_methods():
    batch = quillmarsh.WeightedUpdateBatch()
    public = {name for name in dir(batch) if not name.startswith("_")}
    assert public == {"add", "remove", "update"}
    with pytest.raises(TypeError):
        len(batch)
    with pytest.raises(TypeError):
        iter(batch)
    with pytest.raises(TypeError):
        quillmarsh.WeightedUpdateBatch([])


def test_batch_methods_take_keywords_and_numpy_integers():
    batch = quillmarsh.WeightedUpdateBatch()
    batch.add(u=0, v=1, weight=3, timestamp=9)
    batch.update(u=np.uint32(1), v=np.int64(2), weight=np.uint64(MAX_WEIGHT), timestamp=1)
    batch.remove(u=0, v=1, timestamp=2)
    graph = quillmarsh.WeightedGraph()
    graph.apply(batch)
    assert graph.weight(0, 1) is None
    assert graph.weight(2, 1) == MAX_WEIGHT


@pytest.mark.parametrize("kind, args", [
    ("add", (0, MAX_VERTEX + 1, 1)),
    ("add", (-1, 0, 1)),
    ("add", (0, 1, 2.5)),
    ("add", (0, 1, MAX_WEIGHT + 1)),
    ("add", (0, 1, -1)),
    ("update", (0, 1, 1, -1)),
    ("remove", (0, 1.0)),
    ("remove", (0, 1, 1 << 64)),
])
def test_batch_rejects_out_of_range_arguments_and_records_nothing(kind, args):
    batch = quillmarsh.WeightedUpdateBatch()
    with pytest.raises(TypeError):
        getattr(batch, kind)(*args)
    graph = quillmarsh.WeightedGraph()
    graph.apply(batch)
    assert (graph.version, graph.vertex_count) == (0, 0)


def test_add_and_update_record_the_same_change_and_batches_can_be_reused():
    by_add = batch_of(("add", 1, 2, 5))
    by_update = batch_of(("update", 1, 2, 5))
    first, second = quillmarsh.WeightedGraph(), quillmarsh.WeightedGraph()
    first.apply(by_add)
    second.apply(by_update)
    first.apply(by_add)
    assert first.neighbors(1) == second.neighbors(1) == [(2, 5)]
    assert first.version == 2


# --- WeightedGraph: construction and argument conversion --------------------


def test_default_graph_is_empty_and_undirected():
    graph = quillmarsh.WeightedGraph()
    assert (graph.vertex_count, graph.version, graph.directed) == (0, 0, False)
    assert graph.weight(0, 0) is None
    assert graph.neighbors(5) == []


@pytest.mark.parametrize("directed, expected", [
    (True, True), (False, False), (None, False), (np.bool_(True), True), (0, False), (2.0, True),
])
def test_directed_flag_conversion(directed, expected):
    graph = quillmarsh.WeightedGraph(vertices=3, directed=directed)
    assert (graph.vertex_count, graph.directed) == (3, expected)
    assert all(graph.neighbors(u) == [] for u in range(3))


@pytest.mark.parametrize("args, kwargs", [
    ((-1,), {}), ((2.0,), {}), ((1 << 64,), {}), ((), {"directed": "yes"}),
    ((), {"directed": [True]}), ((), {"nodes": 3}),
])
def test_constructor_rejects_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        quillmarsh.WeightedGraph(*args, **kwargs)


def test_constructor_beyond_the_largest_array_is_a_value_error():
    with pytest.raises(ValueError):
        quillmarsh.WeightedGraph(MAX_WEIGHT)


@pytest.mark.parametrize("call", [
    lambda g: g.apply(batch=quillmarsh.WeightedUpdateBatch()),
    lambda g: g.apply(None),
    lambda g: g.apply(quillmarsh.UpdateBatch()),
    lambda g: g.weight(u=0, v=1),
    lambda g: g.weight(0, MAX_VERTEX + 1),
    lambda g: g.weight(0, -1),
    lambda g: g.neighbors(u=0),
    lambda g: g.neighbors(1.0),
])
def test_methods_take_positional_arguments_of_the_right_type(call):
    graph = applied([("add", 0, 1, 2)])
    with pytest.raises(TypeError):
        call(graph)
    assert (graph.version, graph.neighbors(0)) == (1, [(1, 2)])


# --- WeightedGraph: applying batches ----------------------------------------


def test_empty_batch_changes_nothing_and_a_no_op_batch_counts():
    graph = quillmarsh.WeightedGraph(2)
    graph.apply(quillmarsh.WeightedUpdateBatch())
    assert graph.version == 0
    graph.apply(batch_of(("remove", 0, 1)))
    assert (graph.version, graph.vertex_count, graph.neighbors(0)) == (1, 2, [])


def test_removal_alone_grows_the_vertex_set():
    graph = applied([("remove", 5, 9)])
    assert graph.vertex_count == 10
    assert all(graph.neighbors(u) == [] for u in range(10))


@pytest.mark.parametrize("directed", [False, True])
def test_edges_mirror_only_in_undirected_graphs(directed):
    graph = applied([("add", 2, 7, 4), ("add", 3, 3, 1)], directed=directed)
    assert graph.weight(2, 7) == 4
    assert graph.weight(7, 2) == (None if directed else 4)
    assert graph.neighbors(7) == ([] if directed else [(2, 4)])
    assert graph.neighbors(3) == [(3, 1)]
    graph.apply(batch_of(("remove", 7, 2)))
    assert graph.weight(2, 7) == (4 if directed else None)


@pytest.mark.parametrize("records, expected", [
    ([("add", 1, 2, 5), ("add", 1, 2, 9)], 9),
    ([("add", 1, 2, 5), ("update", 1, 2, 2)], 2),
    ([("add", 1, 2, 5), ("remove", 1, 2)], None),
    ([("remove", 1, 2), ("add", 1, 2, 5)], 5),
    ([("add", 1, 2, 5), ("add", 2, 1, 0)], 0),
    ([("add", 1, 2, MAX_WEIGHT)], MAX_WEIGHT),
])
def test_the_last_record_for_an_edge_decides_it(records, expected):
    graph = applied(records)
    assert graph.weight(1, 2) == expected
    assert graph.weight(2, 1) == expected
    assert graph.version == 1


def test_neighbors_ascend_and_are_fresh_copies():
    graph = applied([("add", 0, v, v * 10) for v in (9, 3, 7, 1, 5)], directed=True)
    listed = graph.neighbors(0)
    assert listed == [(1, 10), (3, 30), (5, 50), (7, 70), (9, 90)]
    listed.clear()
    graph.apply(batch_of(("remove", 0, 3)))
    assert graph.neighbors(0) == [(1, 10), (5, 50), (7, 70), (9, 90)]


@pytest.mark.parametrize("directed", [False, True])
def test_random_batches_match_a_dictionary_model(directed):
    rng = random.Random(11 + directed)
    graph = quillmarsh.WeightedGraph(directed=directed)
    model = WeightedModel(directed)
    for _ in range(150):
        records = random_weighted_records(rng, model, rng.randrange(0, 10),
                                          only_lowering=rng.random() < 0.3)
        graph.apply(to_weighted_batch(records))
        model.apply(records)
        assert (graph.vertex_count, graph.version) == (model.vertex_count, model.version)
    for u in range(model.vertex_count + 2):
        assert graph.neighbors(u) == model.neighbors(u)
        for v in range(model.vertex_count + 2):
            assert graph.weight(u, v) == model.arcs.get((u, v))


# --- Allocation failure -----------------------------------------------------


def run_with_address_limit(script):
    """Runs script in a fresh interpreter whose address space is capped at
    4 GiB, so that an impossible allocation fails at once."""
    prelude = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import quillmarsh
    """)
    subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                   check=True, timeout=60)


def test_growth_that_cannot_be_allocated_fails_fast_and_changes_nothing():
    run_with_address_limit("""
        graph = quillmarsh.WeightedGraph(3, directed=False)
        batch = quillmarsh.WeightedUpdateBatch()
        batch.add(0, 1, 5)
        batch.add(2, 4294967295, 1)
        batch.add(1, 2, 7)
        try:
            graph.apply(batch)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        assert graph.vertex_count == 3 and graph.version == 0
        assert graph.neighbors(0) == [(1, 5)] and graph.neighbors(2) == []
        more = quillmarsh.WeightedUpdateBatch()
        more.add(1, 3, 2)
        graph.apply(more)
        assert graph.vertex_count == 4 and graph.version == 1
        assert graph.neighbors(1) == [(0, 5), (3, 2)]
        try:
            quillmarsh.WeightedGraph(1 << 40)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
    """)
