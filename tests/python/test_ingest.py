"""Building graphs from NumPy edge arrays, CSR matrices and Arrow columns and
tables, and applying large batches (the grouped path these builders rely on)."""

from __future__ import annotations

import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp
from streams import EdgeSetModel, random_records, to_batch

import quillmarsh
from quillmarsh import (from_arrow_columns, from_arrow_table, from_numpy_edges,
                        from_scipy_csr)



def exactly(message: str) -> str:
    return "^" + re.escape(message) + "$"


def dimension_error(ndim: int) -> str:
    return exactly(f"array has incorrect number of dimensions: {ndim}; expected 1")


def expected_graph(pairs, directed: bool, vertex_count: int | None = None) -> EdgeSetModel:
    """The graph that inserting the pairs in order should give."""
    model = EdgeSetModel(directed)
    model.apply([(int(u), int(v), True) for u, v in pairs])
    if vertex_count is not None:
        model.vertex_count = vertex_count
    return model


def assert_same(graph: quillmarsh.Graph, model: EdgeSetModel) -> None:
    assert graph.vertex_count == model.vertex_count
    assert graph.version == model.version
    assert [graph.neighbors(u) for u in range(graph.vertex_count)] == \
        [model.neighbors(u) for u in range(model.vertex_count)]


# --- NumPy edge arrays -------------------------------------------------------

PAIRS = [(0, 5), (3, 1), (5, 0), (2, 2), (3, 1), (7, 3), (1, 3)]


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: np.array(p, dtype=np.uint32), id="uint32"),
    pytest.param(lambda p: np.array(p, dtype=np.int64), id="int64"),
    pytest.param(lambda p: np.array(p, dtype=np.uint8), id="uint8"),
    pytest.param(lambda p: np.array(p, dtype=np.int16), id="int16"),
    pytest.param(lambda p: np.array(p, dtype=np.uint64), id="uint64"),
    pytest.param(lambda p: np.array(p, dtype=np.float32) + 0.75, id="float-truncated"),
    pytest.param(lambda p: np.array(p, dtype=">u4"), id="big-endian"),
    pytest.param(lambda p: np.asfortranarray(np.array(p, dtype=np.uint32)), id="fortran"),
    pytest.param(lambda p: np.ascontiguousarray(np.array(p).T).T, id="transposed-view"),
    pytest.param(lambda p: np.repeat(np.array(p), 2, axis=0)[::2], id="strided-view"),
    pytest.param(lambda p: list(p), id="list-of-tuples"),
    pytest.param(lambda p: [list(pair) for pair in p], id="list-of-lists"),
])
@pytest.mark.parametrize("directed", [False, True])
def test_edge_arrays_of_any_dtype_and_layout(make, directed):
    graph = from_numpy_edges(make(PAIRS), directed)
    assert_same(graph, expected_graph(PAIRS, directed))


def test_edge_array_forced_casts_and_defaults():
    graph = from_numpy_edges([[0, 5]])
    assert (graph.vertex_count, graph.version, graph.neighbors(5)) == (6, 1, [0])
    assert from_numpy_edges(np.array([[0.7, 2.9]])).neighbors(0) == [2]
    assert from_numpy_edges(edges=np.array([[1, 0]]), directed=True).neighbors(0) == []
    empty = from_numpy_edges(np.empty((0, 2), dtype=np.int64))
    assert (empty.vertex_count, empty.version) == (0, 0)


def test_reversed_and_repeated_rows():
    assert from_numpy_edges([[0, 1], [1, 0], [0, 1]]).neighbors(0) == [1]
    directed = from_numpy_edges([[0, 1], [1, 0]], directed=True)
    assert (directed.neighbors(0), directed.neighbors(1)) == ([1], [0])


@pytest.mark.parametrize("edges", [
    np.zeros((4, 3)), np.zeros(8), np.zeros((4, 2, 1)), np.uint32(3), [[1, 2, 3]],
    np.zeros((2, 0)),
], ids=["N-by-3", "flat", "N-by-2-by-1", "scalar", "list-of-triples", "2-by-0"])
def test_edge_array_shape_errors(edges):
    with pytest.raises(ValueError, match=exactly("edge array must have shape (N, 2)")):
        from_numpy_edges(edges)


@pytest.mark.parametrize("edges", [None, object(), "ab", [[0, "x"]]])
def test_unconvertible_edges_fail_argument_matching(edges):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        from_numpy_edges(edges)


@pytest.mark.parametrize("directed, is_directed", [
    (True, True), (False, False), (None, False), (np.bool_(True), True), (1, True), (0.0, False),
])
def test_directed_truth_values(directed, is_directed):
    graph = from_numpy_edges([[0, 1]], directed)
    assert graph.neighbors(1) == ([] if is_directed else [0])


@pytest.mark.parametrize("function, args", [
    (from_numpy_edges, ([[0, 1]],)),
    (from_scipy_csr, (sp.csr_matrix((2, 2)),)),
    (from_arrow_columns, (pa.array([0]), pa.array([1]))),
    (from_arrow_table, (pa.table({"src": [0], "dst": [1]}),)),
])
@pytest.mark.parametrize("directed", ["yes", [], object()])
def test_directed_without_truth_value_is_a_type_error(function, args, directed):
    with pytest.raises(TypeError):
        function(*args, directed=directed)


def test_an_id_beyond_memory_raises_memory_error():
    with pytest.raises(MemoryError):
        from_numpy_edges(np.array([[0, -1]], dtype=np.int64))  # names 4294967295


# --- CSR matrices ------------------------------------------------------------

class CsrLike:
    """Only the three attributes a CSR matrix must expose."""

    def __init__(self, indptr, indices, shape):
        self.indptr, self.indices, self.shape = indptr, indices, shape


def csr_expected(indptr, indices, n: int, directed: bool) -> EdgeSetModel:
    """Plain reading of a CSR structure: every stored entry of every row."""
    pairs = [(r, int(indices[k])) for r in range(n)
             for k in range(int(indptr[r]), int(indptr[r + 1]))
             if directed or int(indices[k]) >= r]
    model = expected_graph(pairs, directed, n)
    model.version = 1 if pairs else 0
    return model


def messy_csr(n: int, seed: int, index_dtype) -> sp.csr_matrix:
    """Rows of random column ids drawn with repeats and left unsorted, a third
    of the values explicit zeros, and entries past indptr[-1] that no row
    reads."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 12, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
    indices = rng.integers(0, n, int(indptr[-1]) + 5).astype(index_dtype)
    data = rng.integers(0, 3, len(indices)).astype(float)
    messy = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    # SciPy narrows index types and drops unread entries; set the arrays under
    # test directly.
    messy.data, messy.indptr, messy.indices = data, indptr, indices
    return messy


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("directed", [False, True])
def test_scipy_matrices_with_zeros_duplicates_and_unsorted_indices(index_dtype, directed):
    matrix = messy_csr(60, seed=3, index_dtype=index_dtype)
    assert matrix.indices.dtype == index_dtype and matrix.indptr[-1] < len(matrix.indices)
    rows = [matrix.indices[matrix.indptr[r]:matrix.indptr[r + 1]] for r in range(60)]
    assert any(np.any(np.diff(row) < 0) for row in rows)
    assert any(len(set(row)) < len(row) for row in rows)
    for csr in (matrix, sp.csr_array(matrix)):
        graph = from_scipy_csr(csr, directed)
        assert_same(graph, csr_expected(csr.indptr, csr.indices, 60, directed))


def test_scipy_explicit_zero_is_an_edge():
    matrix = sp.csr_matrix((np.array([0.0]), np.array([1]), np.array([0, 1, 1])), shape=(2, 2))
    assert matrix.nnz == 1
    assert from_scipy_csr(csr=matrix).neighbors(1) == [0]


@pytest.mark.parametrize("csr, directed, neighbors, version", [
    (sp.csr_matrix((3, 3)), False, [[], [], []], 0),
    (CsrLike([0, 0, 0, 1], [0], (3, 3)), False, [[], [], []], 0),   # (2, 0): lower
    (CsrLike([0, 0, 0, 1], [0], (3, 3)), True, [[], [], [0]], 1),
    (CsrLike([1, 1, 2], [9, 0], (2, 2)), True, [[], [0]], 1),      # indptr[0] = 1
    (CsrLike([1, 1, 2], [9, 0], (2, 2)), False, [[], []], 0),
    (CsrLike(np.array([0, 1, 2]), np.array([1, 1]), [2, 2]), False, [[1], [0, 1]], 1),
    (CsrLike([0.0, 1.9, 2.2], [1.5, 0.2], (2, 2)), True, [[1], [0]], 1),
], ids=["empty-3x3", "lower-undirected", "lower-directed", "offset-start-directed",
        "offset-start-undirected", "list-shape", "float-offsets"])
def test_csr_like_objects(csr, directed, neighbors, version):
    graph = from_scipy_csr(csr, directed)
    assert graph.vertex_count == len(neighbors)
    assert [graph.neighbors(u) for u in range(len(neighbors))] == neighbors
    assert graph.version == version


def lacking(*names):
    """A CSR-like object without the named attributes."""
    attributes = {"indptr": [0, 0], "indices": [], "shape": (1, 1)}
    return type("Partial", (), {k: v for k, v in attributes.items() if k not in names})()


SQUARE = exactly("CSR graph matrix must be square")
CSR_CASES = [
    # (object, exception, message): each case also breaks what later checks
    # look at, so that the check that fires proves the order.
    (object(), ValueError,
     exactly("expected a SciPy CSR-like object with indptr, indices, and shape")),
    (lacking("indptr"), ValueError, "^expected a SciPy CSR-like object"),
    (lacking("indices"), ValueError, "^expected a SciPy CSR-like object"),
    (lacking("shape"), ValueError, "^expected a SciPy CSR-like object"),
    (CsrLike([[0]], [], 5), TypeError, "not iterable"),
    (CsrLike([[0]], [], (2, 2, 2)), ValueError, SQUARE),
    (CsrLike([[0]], [], (2,)), ValueError, SQUARE),
    (CsrLike([[0]], [], (2, 3)), ValueError, SQUARE),
    (CsrLike([[0]], [], (2.0, 2.0)), RuntimeError, "^Unable to cast Python instance of type"),
    (CsrLike([[0]], [], ("2", 2)), RuntimeError, "^Unable to cast Python instance of type"),
    (CsrLike(["a", "b", "c"], [[0]], (2, 2)), ValueError, "invalid literal"),
    (CsrLike([0, 0, 0], ["z"], (2, 2)), ValueError, "invalid literal"),
    (CsrLike([[0, 0, 0]], [[0]], (2, 2)), ValueError, dimension_error(2)),
    (CsrLike([0, 0], [[0]], (2, 2)), ValueError, dimension_error(2)),
    (CsrLike(0, [0], (2, 2)), ValueError, dimension_error(0)),
    (CsrLike([0, 0], [9], (2, 2)), ValueError, exactly("invalid CSR indptr length")),
    (CsrLike([0, 0, 0, 0], [9], (2, 2)), ValueError, exactly("invalid CSR indptr length")),
    (CsrLike([], [], (-1, -1)), ValueError, exactly("invalid CSR indptr length")),
    (CsrLike([0, 2, 1], [0, 1], (2, 2)), ValueError, exactly("invalid CSR offsets")),
    (CsrLike([-1, 0, 1], [0, 1], (2, 2)), ValueError, exactly("invalid CSR offsets")),
    (CsrLike([0, 1, 3], [0, 1], (2, 2)), ValueError, exactly("invalid CSR offsets")),
    (CsrLike([0, 1, 3], [5, 1], (2, 2)), ValueError, exactly("CSR contains out-of-range vertex id")),
    (CsrLike([0, 1, 2], [0, 2], (2, 2)), ValueError, exactly("CSR contains out-of-range vertex id")),
    (CsrLike([0, 1, 2], [-1, 0], (2, 2)), ValueError, exactly("CSR contains out-of-range vertex id")),
    (CsrLike([0, 2, 1], [1, 7], (2, 2)), ValueError, exactly("CSR contains out-of-range vertex id")),
]


@pytest.mark.parametrize("csr, error, message", CSR_CASES)
def test_csr_checks_and_their_order(csr, error, message):
    with pytest.raises(error, match=message):
        from_scipy_csr(csr)


# --- Arrow columns and tables ------------------------------------------------

def test_arrow_arrays_chunked_arrays_and_tables():
    rng = np.random.default_rng(7)
    src = rng.integers(0, 50, 400)
    dst = rng.integers(0, 50, 400)
    expected = expected_graph(zip(src, dst), directed=True)
    chunked_src = pa.chunked_array([src[:100], src[100:101], src[101:]], type=pa.int64())
    chunked_dst = pa.chunked_array([dst[:250], dst[250:]], type=pa.uint16())
    assert_same(from_arrow_columns(pa.array(src), pa.array(dst), True), expected)
    assert_same(from_arrow_columns(chunked_src, chunked_dst, directed=True), expected)
    table = pa.Table.from_arrays([chunked_src, chunked_dst], names=["src", "dst"])
    assert_same(from_arrow_table(table, directed=True), expected)
    renamed = pa.table({"to": pa.array(dst, pa.float64()), "from": pa.array(src, pa.int8())})
    assert_same(from_arrow_table(renamed, "from", "to", True), expected)
    assert_same(from_arrow_table(renamed, src=b"from", dst=b"to", directed=True), expected)


def test_arrow_columns_edge_cases():
    empty = from_arrow_columns(pa.array([], pa.int32()), pa.array([], pa.int32()))
    assert (empty.vertex_count, empty.version) == (0, 0)
    assert from_arrow_columns(pa.array([0, 1]), pa.array([1, 0])).neighbors(0) == [1]
    directed = from_arrow_columns(pa.array([0, 1]), pa.array([1, 0]), directed=True)
    assert (directed.neighbors(0), directed.neighbors(1)) == ([1], [0])
    assert from_arrow_columns(pa.array([2.9]), pa.array([0.1])).neighbors(2) == [0]
    with pytest.raises(MemoryError):
        from_arrow_columns(pa.array([0]), pa.array([-1]))  # names 4294967295


class Column:
    """A column that hands back `result` from to_numpy and records the call."""

    def __init__(self, result, log: list | None = None, name: str = ""):
        self.result, self.log, self.name = result, log, name

    def to_numpy(self, *, zero_copy_only):
        assert zero_copy_only is False
        if self.log is not None:
            self.log.append(self.name)
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class StrictColumn:
    def to_numpy(self):
        return np.array([0])


class Unconvertible:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array here")


class Table:
    """Looks columns up by name in a dict and records the lookups."""

    def __init__(self, columns: dict, log: list):
        self.columns, self.log = columns, log

    def column(self, name):
        self.log.append(name)
        return self.columns[name]


COLUMN = exactly("expected an Arrow-like column exposing to_numpy()")
ARROW_CASES = [
    # (src, dst, exception, message)
    (object(), Column([0]), ValueError, COLUMN),
    (Column([[0, 1]]), object(), ValueError, COLUMN),                  # dst checked after src converted
    (StrictColumn(), Column([0]), TypeError, "zero_copy_only"),
    (Column(KeyError("src broke")), object(), KeyError, "src broke"),
    (Column(Unconvertible()), Column([0]), ValueError,
     exactly("cannot create a pybind11::array_t from a nullptr")),
    (Column(["a"]), Column([[0]]), ValueError, "invalid literal"),
    (Column(np.zeros((2, 2))), Column(np.zeros((3, 3))), ValueError,
     dimension_error(2)),
    (Column([0, 1]), Column(np.uint8(1)), ValueError, dimension_error(0)),
    (Column([0, 1, 2]), Column([1, 2]), ValueError,
     exactly("Arrow source and destination columns must have equal length")),
]


@pytest.mark.parametrize("src, dst, error, message", ARROW_CASES)
def test_arrow_column_checks_and_their_order(src, dst, error, message):
    with pytest.raises(error, match=message):
        from_arrow_columns(src, dst)
    table = Table({"src": src, "dst": dst}, log=[])
    with pytest.raises(error, match=message):
        from_arrow_table(table)
    assert table.log == ["dst", "src"]


def test_columns_are_converted_source_first_before_any_check():
    log = []
    with pytest.raises(ValueError, match="equal length"):
        from_arrow_columns(Column([0, 1, 2], log, "src"), Column([1, 2], log, "dst"))
    assert log == ["src", "dst"]


def test_table_errors():
    with pytest.raises(ValueError,
                       match=exactly("expected an Arrow-like table exposing column(name)")):
        from_arrow_table(Column([0]))
    log = []
    with pytest.raises(KeyError, match="dst"):
        from_arrow_table(Table({}, log))                           # both missing: dst's error
    assert log == ["dst"]
    log = []
    with pytest.raises(KeyError, match="'src'"):
        from_arrow_table(Table({"dst": Column([0])}, log))
    assert log == ["dst", "src"]
    with pytest.raises(KeyError, match='Field "b" does not exist'):
        from_arrow_table(pa.table({"src": [0], "dst": [1]}), "src", "b")
    with pytest.raises(TypeError):
        from_arrow_table(pa.table({"src": [0], "dst": [1]}), 3, "dst")


# --- Import without NumPy ----------------------------------------------------

def test_import_works_where_numpy_is_absent():
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import quillmarsh
        graph = quillmarsh.Graph(3)
        graph.add_edge(0, 2)
        assert graph.neighbors(2) == [0]
        try:
            quillmarsh.from_numpy_edges([[0, 1]])
        except ImportError:
            print("ImportError")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


def test_import_does_not_load_numpy():
    script = "import sys, quillmarsh; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "False", result.stderr


# --- Large batches -----------------------------------------------------------

def one_at_a_time(records, directed: bool) -> quillmarsh.Graph:
    """The same records through single-record batches, each applied in order."""
    graph = quillmarsh.Graph(directed=directed)
    for u, v, insert in records:
        (graph.add_edge if insert else graph.remove_edge)(u, v)
    return graph


def hub_records(rng: random.Random, hub: int, count: int, vertices: int):
    records = [(hub, rng.randrange(vertices), rng.random() < 0.8) for _ in range(count)]
    return [(v, u, insert) if rng.random() < 0.5 else (u, v, insert) for u, v, insert in records]


@pytest.mark.parametrize("directed", [False, True])
def test_large_batches_match_record_by_record_application(directed):
    rng = random.Random(21 if directed else 22)
    graph = quillmarsh.Graph(directed=directed)
    model = EdgeSetModel(directed)
    applied = []
    batches = [
        lambda: hub_records(rng, 0, 4000, 300) + random_records(rng, 300, 2000),
        lambda: random_records(rng, 300, 5, present=model.edges()),
        lambda: hub_records(rng, 7, 1000, 900) + random_records(
            rng, 900, 3000, insert_fraction=0.4, present=model.edges()),
        lambda: random_records(rng, 900, 3),
        lambda: random_records(rng, 900, 600, insert_fraction=0.2, present=model.edges()),
        lambda: random_records(rng, 900, 1),
    ]
    for make_records in batches:
        records = make_records()
        graph.apply(to_batch(records))
        model.apply(records)
        applied += records
        assert_same(graph, model)
    reference = one_at_a_time(applied, directed)
    assert [reference.neighbors(u) for u in range(reference.vertex_count)] == \
        [graph.neighbors(u) for u in range(graph.vertex_count)]
    graph.compact()
    assert_same(graph, model)


@pytest.mark.parametrize("huge", [2**31 - 1, 2**32 - 1])
def test_batch_naming_an_impossible_vertex_keeps_earlier_records(huge):
    # Large enough for the grouped path, which must fail as record order does.
    records = [(i % 40, (7 * i) % 97, True) for i in range(3000)]
    failing = records[:150] + [(3, huge, False)] + records[150:]
    graph = quillmarsh.Graph(2)
    graph.add_edge(0, 1)
    with pytest.raises(MemoryError):
        graph.apply(to_batch(failing))
    model = EdgeSetModel(False)
    model.apply([(0, 1, True)])
    model.apply(records[:150])
    model.version = 1  # the failed batch does not count
    assert_same(graph, model)
    graph.apply(to_batch(records))
    model.apply(records)
    assert_same(graph, model)
