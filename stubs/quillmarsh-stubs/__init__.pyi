"""Quillmarsh CPU-native dynamic graph analytics bindings"""

from typing import Any, ClassVar, SupportsFloat, SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex
_Bool = bool | None | SupportsInt | SupportsFloat

class UpdateBatch:
    """An ordered list of edge insertions and removals, applied whole."""

    def __init__(self) -> None: ...
    def add(self, u: _Int, v: _Int, timestamp: _Int = 0) -> None:
        """Append an insertion of edge (u, v); the timestamp is carried, never read."""
    def remove(self, u: _Int, v: _Int, timestamp: _Int = 0) -> None:
        """Append a removal of edge (u, v); removing an absent edge is a no-op."""

class Graph:
    """An unweighted dynamic graph, directed or undirected, changed by batches."""

    def __init__(self, vertices: _Int = 0, directed: _Bool = False) -> None: ...
    def add_edge(self, u: _Int, v: _Int, /) -> None:
        """Apply a batch holding one insertion of (u, v)."""
    def remove_edge(self, u: _Int, v: _Int, /) -> None:
        """Apply a batch holding one removal of (u, v)."""
    def apply(self, batch: UpdateBatch, /) -> None:
        """Apply every record in order; a non-empty batch advances version by one."""
    def neighbors(self, u: _Int, /) -> list[int]:
        """The ascending out-neighbours of u; empty beyond the vertex count."""
    @property
    def version(self) -> int:
        """Number of non-empty batches applied so far."""
    @property
    def vertex_count(self) -> int:
        """Number of vertices; grows to cover every id an applied record names."""
    def compact(self) -> None:
        """Fold every pending change into the base rows; no query result changes."""

class PageRankValidation:
    """How an engine's PageRank vector compares with a full reference computation."""

    @property
    def l1_error(self) -> float:
        """Sum of absolute differences to the reference (inf if lengths differ)."""
    @property
    def linf_error(self) -> float:
        """Largest absolute difference to the reference (inf if lengths differ)."""
    @property
    def local_residual_l1(self) -> float:
        """The engine's last L1 residual at the time of measurement."""
    @property
    def local_residual_linf(self) -> float:
        """The engine's last largest residual at the time of measurement."""
    @property
    def reference_residual_l1(self) -> float:
        """L1 residual of the reference computation's last iteration."""
    @property
    def reference_residual_linf(self) -> float:
        """Largest change in the reference computation's last iteration."""
    @property
    def reference_iterations(self) -> int:
        """Iterations the reference computation ran."""
    @property
    def reference_converged(self) -> bool:
        """Whether the reference computation converged."""
    @property
    def within_tolerance(self) -> bool:
        """Reference converged and both errors are within their tolerances."""
    @property
    def fallback_applied(self) -> bool:
        """Whether apply_validated replaced the engine's vector by the reference."""

class IncrementalTriangleCount:
    """The number of triangles of a graph, adjusted per edge update."""

    def __init__(self, graph: Graph, /) -> None: ...
    def value(self) -> int:
        """The current triangle count."""
    def apply(self, batch: UpdateBatch, /) -> None:
        """Apply the batch to the graph record by record, adjusting the count."""

class IncrementalBFS:
    """Breadth-first distances from a source, repaired after each batch."""

    unreachable: ClassVar[int]
    def __init__(self, graph: Graph, source: _Int) -> None: ...
    @property
    def distances(self) -> list[int]:
        """Hop count from the source per vertex; unreachable where there is no path."""
    def apply(self, batch: UpdateBatch, /) -> None:
        """Apply the batch to the graph, then repair the distances."""
    def recompute(self) -> None:
        """Rebuild the distances from the graph's current state."""

class IncrementalComponents:
    """Connected-component labels (weak components of a directed graph)."""

    def __init__(self, graph: Graph) -> None: ...
    def component(self, v: _Int, /) -> int:
        """The label of v's component; IndexError at or beyond the vertex count."""
    def apply(self, batch: UpdateBatch, /) -> None:
        """Apply the batch to the graph, then repair the labels."""
    @property
    def last_repaired_vertices(self) -> int:
        """Vertices relabelled by the construction or the last batch."""

class IncrementalKCore:
    """Core numbers of every vertex, re-peeled where a batch touches."""

    def __init__(self, graph: Graph) -> None: ...
    @property
    def core(self) -> list[int]:
        """The core number of each vertex."""
    def apply(self, batch: UpdateBatch, /) -> None:
        """Apply the batch to the graph, then repair the core numbers."""
    def recompute(self) -> None:
        """Peel every vertex again from the graph's current state."""
    @property
    def last_repaired_vertices(self) -> int:
        """Vertices re-peeled by the last construction, recompute or batch."""

class IncrementalPageRank:
    """PageRank by power iteration, repaired locally after each batch."""

    def __init__(self, graph: Graph, damping: _Float = 0.85) -> None: ...
    @property
    def values(self) -> list[float]:
        """The current PageRank value of each vertex."""
    def apply(self, batch: UpdateBatch, local_iterations: _Int = 24, tol: _Float = 1e-09,
              full_fallback_fraction: _Float = 0.6) -> None:
        """Apply the batch, then repair the values locally or recompute them."""
    def recompute(self, max_iterations: _Int = 200, tol: _Float = 1e-12) -> None:
        """Replace the values by a full power iteration."""
    @property
    def last_repaired_vertices(self) -> int:
        """Vertices touched by the last operation."""
    @property
    def last_repair_iterations(self) -> int:
        """Sweeps of the last repair or iterations of the last full computation."""
    @property
    def last_residual_l1(self) -> float:
        """L1 norm of the change made by the last sweep or iteration."""
    @property
    def last_residual_linf(self) -> float:
        """Largest change made by the last sweep or iteration."""
    @property
    def last_full_recompute_converged(self) -> bool:
        """Whether the last full computation converged; cleared by a local repair."""
    def validate_against_full(self, reference_max_iterations: _Int = 500,
                              reference_tol: _Float = 1e-12, l1_tolerance: _Float = 1e-06,
                              linf_tolerance: _Float = 1e-07) -> PageRankValidation:
        """Compare the current values with a fresh full computation."""
    def apply_validated(self, batch: UpdateBatch, local_iterations: _Int = 64,
                        local_tol: _Float = 1e-10, full_fallback_fraction: _Float = 0.95,
                        reference_max_iterations: _Int = 500, reference_tol: _Float = 1e-12,
                        l1_tolerance: _Float = 1e-06,
                        linf_tolerance: _Float = 1e-07) -> PageRankValidation:
        """Apply, compare with a full computation, and adopt it when out of tolerance."""

class WeightedUpdateBatch:
    """An ordered list of weighted edge settings and removals, applied whole."""

    def __init__(self) -> None: ...
    def add(self, u: _Int, v: _Int, weight: _Int, timestamp: _Int = 0) -> None:
        """Append a record setting edge (u, v) to weight."""
    def remove(self, u: _Int, v: _Int, timestamp: _Int = 0) -> None:
        """Append a removal of edge (u, v)."""
    def update(self, u: _Int, v: _Int, weight: _Int, timestamp: _Int = 0) -> None:
        """Append a record setting edge (u, v) to weight (the same record as add)."""

class WeightedGraph:
    """A dynamic graph with unsigned 64-bit integer edge weights."""

    def __init__(self, vertices: _Int = 0, directed: _Bool = False) -> None: ...
    def apply(self, batch: WeightedUpdateBatch, /) -> None:
        """Apply every record in order; a non-empty batch advances version by one."""
    def weight(self, u: _Int, v: _Int, /) -> int | None:
        """The weight of edge (u, v), or None when it is absent."""
    def neighbors(self, u: _Int, /) -> list[tuple[int, int]]:
        """(neighbour, weight) pairs of u in ascending neighbour order."""
    @property
    def version(self) -> int:
        """Number of non-empty batches applied so far."""
    @property
    def vertex_count(self) -> int:
        """Number of vertices."""
    @property
    def directed(self) -> bool:
        """Whether edges are one-way arcs."""

class IncrementalWeightedSSSP:
    """Shortest-path distances from a source on a weighted graph, kept current."""

    unreachable: ClassVar[int]
    def __init__(self, graph: WeightedGraph, source: _Int) -> None: ...
    @property
    def distances(self) -> list[int]:
        """Distance from the source per vertex; unreachable where there is no path."""
    def apply(self, batch: WeightedUpdateBatch, /) -> None:
        """Apply the batch to the graph, then repair or rebuild the distances."""
    def recompute(self) -> None:
        """Rebuild the distances from the graph's current state."""

def from_numpy_edges(edges: Any, directed: _Bool = False) -> Graph:
    """Build a graph from an (m, 2) array-like of vertex-id pairs."""

def from_scipy_csr(csr: Any, directed: _Bool = False) -> Graph:
    """Build a graph from a CSR matrix (indptr, indices and shape are read)."""

def from_arrow_columns(src: Any, dst: Any, directed: _Bool = False) -> Graph:
    """Build a graph from two Arrow-like columns of source and destination ids."""

def from_arrow_table(table: Any, src: str | bytes = "src", dst: str | bytes = "dst",
                     directed: _Bool = False) -> Graph:
    """Build a graph from two named columns of an Arrow-like table."""
