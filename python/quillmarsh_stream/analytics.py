"""The analytics a pipeline keeps current, and their results by label.

Make an analytic (`KCore()`, `PageRank(damping=0.9)`, ...), hand it to a
`Pipeline`, and read its results whenever you need them while the pipeline
runs. Each analytic runs on a graph of its own, since every `apply` writes
its batch into its graph. Results are read on request and converted once:
NumPy arrays indexed by vertex id, and helpers that speak in labels.
"""

from __future__ import annotations

import importlib
import time
from collections.abc import Hashable
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

import quillmarsh

from .labels import Labels

Batch = quillmarsh.UpdateBatch | quillmarsh.WeightedUpdateBatch


class Analytic:
    """One analytic on a graph of its own, once a pipeline has bound it; the
    CPU time of each step's `apply` is in `seconds`."""

    weighted: ClassVar[bool] = False
    default_name: ClassVar[str] = "analytic"

    def __init__(self, name: str | None = None) -> None:
        self.name = name or self.default_name
        self.seconds: list[float] = []
        self._labels: Labels | None = None
        self._graph: Any = None
        self._analytic: Any = None

    def bind(self, labels: Labels, directed: bool) -> None:
        """Builds the graph and the analytic; a pipeline calls it once."""
        if self._labels is not None:
            raise ValueError(f"analytic {self.name!r} already belongs to a pipeline")
        self._labels = labels
        self._graph = (quillmarsh.WeightedGraph if self.weighted else quillmarsh.Graph)(
            0, directed)
        self._analytic = self._build(self._graph)

    def _build(self, graph: Any) -> Any:
        raise NotImplementedError

    @property
    def graph(self) -> Any:
        """The analytic's own graph: read it, never write it."""
        self._bound()
        return self._graph

    @property
    def analytic(self) -> Any:
        """The extension's analytic object."""
        self._bound()
        return self._analytic

    @property
    def labels(self) -> Labels:
        self._bound()
        assert self._labels is not None
        return self._labels

    def _bound(self) -> None:
        if self._labels is None:
            raise ValueError(f"analytic {self.name!r} has no results before a pipeline runs it")

    def apply(self, batch: Batch) -> None:
        start = time.process_time()
        self._apply(batch)
        self.seconds.append(time.process_time() - start)

    def _apply(self, batch: Batch) -> None:
        self._analytic.apply(batch)

    @property
    def vertex_count(self) -> int:
        return int(self.graph.vertex_count)

    def _series(self, values: npt.NDArray[Any]) -> Any:
        """A pandas Series of `values` indexed by label."""
        pandas: Any = importlib.import_module("pandas")
        return pandas.Series(values, index=self.labels.labels_of(range(len(values))),
                             name=self.name)

    def _top(self, values: npt.NDArray[Any], k: int) -> list[tuple[Hashable, Any]]:
        """The k largest values with their labels, ties broken by vertex id."""
        order = np.lexsort((np.arange(len(values)), -values))[:k]
        return list(zip(self.labels.labels_of(order), values[order].tolist()))


class _Distances(Analytic):
    """Distances from the vertex labelled `source`; `unreachable` marks the
    vertices without a path."""

    unreachable: ClassVar[int]

    def __init__(self, source: Hashable, name: str | None = None) -> None:
        super().__init__(name)
        self.source = source

    def distances(self) -> npt.NDArray[Any]:
        """Distances from the source by vertex id; `unreachable` without a path."""
        raise NotImplementedError

    def distance(self, label: Hashable) -> int | None:
        """The distance from the source to `label`, or None without a path."""
        vertex = self.labels.id(label)
        distances = self.analytic.distances
        if vertex >= len(distances) or distances[vertex] == self.unreachable:
            return None
        return int(distances[vertex])

    def reachable(self) -> int:
        """How many vertices the source reaches, itself included."""
        return int(np.count_nonzero(self.distances() != self.unreachable))

    def series(self) -> Any:
        return self._series(self.distances())


class BFS(_Distances):
    """Breadth-first distances (hops) from the vertex labelled `source`."""

    default_name = "bfs"
    unreachable: ClassVar[int] = quillmarsh.IncrementalBFS.unreachable

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalBFS(graph, self.labels.id(self.source))

    def distances(self) -> npt.NDArray[np.uint32]:
        """Hops from the source by vertex id; `unreachable` where there is no path."""
        return np.asarray(self.analytic.distances, dtype=np.uint32)


class Components(Analytic):
    """Connected components (weakly connected ones on a directed graph)."""

    default_name = "components"

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalComponents(graph)

    def component_ids(self) -> npt.NDArray[np.int64]:
        """Each vertex's component label (a vertex id of that component)."""
        component = self.analytic.component
        count = self.vertex_count
        return np.fromiter(map(component, range(count)), dtype=np.int64, count=count)

    def sizes(self) -> npt.NDArray[np.int64]:
        """The components' sizes, largest first."""
        _, sizes = np.unique(self.component_ids(), return_counts=True)
        return np.sort(sizes)[::-1]

    def count(self) -> int:
        return len(np.unique(self.component_ids()))

    def largest(self) -> list[Hashable]:
        """The labels of the largest component's vertices, by vertex id (ties:
        the component holding the smallest vertex id)."""
        ids = self.component_ids()
        if not len(ids):
            return []
        names, first, sizes = np.unique(ids, return_index=True, return_counts=True)
        best = np.lexsort((first, -sizes))[0]
        return self.labels.labels_of(np.flatnonzero(ids == names[best]))

    def same_component(self, a: Hashable, b: Hashable) -> bool:
        component = self.analytic.component
        return bool(component(self.labels.id(a)) == component(self.labels.id(b)))

    def series(self) -> Any:
        return self._series(self.component_ids())


class KCore(Analytic):
    """The core number of every vertex."""

    default_name = "kcore"

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalKCore(graph)

    def core(self) -> npt.NDArray[np.int64]:
        """Each vertex's core number, by vertex id."""
        return np.asarray(self.analytic.core, dtype=np.int64)

    def max_core(self) -> int:
        core = self.core()
        return int(core.max()) if len(core) else 0

    def top(self, k: int) -> list[tuple[Hashable, int]]:
        """The k vertices of highest core number, as (label, core)."""
        return self._top(self.core(), k)

    def series(self) -> Any:
        return self._series(self.core())


class Triangles(Analytic):
    """The number of triangles."""

    default_name = "triangles"

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalTriangleCount(graph)

    def count(self) -> int:
        return int(self.analytic.value())


class PageRank(Analytic):
    """PageRank with damping `damping`. Each step's `apply` is approximate;
    with `validated=True` every step goes through `apply_validated` instead,
    which keeps the vector within its tolerance of a full computation at the
    price of one full computation a step (`last_validation` holds its
    report). `local_iterations` and `tol` override the repair's sweep cap and
    tolerance."""

    default_name = "pagerank"

    def __init__(self, damping: float = 0.85, *, validated: bool = False,
                 local_iterations: int | None = None, tol: float | None = None,
                 name: str | None = None) -> None:
        super().__init__(name)
        self.damping = damping
        self.validated = validated
        self.local_iterations = local_iterations
        self.tol = tol
        self.last_validation: quillmarsh.PageRankValidation | None = None

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalPageRank(graph, self.damping)

    def _apply(self, batch: Batch) -> None:
        options: dict[str, Any] = {}
        if self.local_iterations is not None:
            options["local_iterations"] = self.local_iterations
        if self.validated:
            if self.tol is not None:
                options["local_tol"] = self.tol
            self.last_validation = self._analytic.apply_validated(batch, **options)
        else:
            if self.tol is not None:
                options["tol"] = self.tol
            self._analytic.apply(batch, **options)

    def values(self) -> npt.NDArray[np.float64]:
        return np.asarray(self.analytic.values, dtype=np.float64)

    def top(self, k: int) -> list[tuple[Hashable, float]]:
        """The k vertices of highest PageRank, as (label, value)."""
        return self._top(self.values(), k)

    def series(self) -> Any:
        return self._series(self.values())


class ShortestPaths(_Distances):
    """Weighted shortest-path lengths from the vertex labelled `source`;
    takes weighted events."""

    default_name = "shortest_paths"
    weighted = True
    unreachable: ClassVar[int] = quillmarsh.IncrementalWeightedSSSP.unreachable

    def _build(self, graph: Any) -> Any:
        return quillmarsh.IncrementalWeightedSSSP(graph, self.labels.id(self.source))

    def distances(self) -> npt.NDArray[np.uint64]:
        """Path lengths from the source by vertex id; `unreachable` without a path."""
        return np.asarray(self.analytic.distances, dtype=np.uint64)
