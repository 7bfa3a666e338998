"""Dense vertex ids for arbitrary labels."""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

# The extension's vertex ids are unsigned 32-bit.
MAX_VERTICES = 2**32 - 1

IdArray = npt.NDArray[np.uint32]


class Labels:
    """A two-way mapping between labels (any hashable values: integers of any
    size, strings, tuples) and the dense vertex ids 0..n-1 the graphs take.

    Ids are handed out in order of first appearance and never reused, since a
    vertex never leaves a graph. NumPy arrays of numbers or strings are mapped
    with one dictionary lookup per distinct label, not per element.
    """

    def __init__(self, labels: Iterable[Hashable] = ()) -> None:
        self._ids: dict[Hashable, int] = {}
        self._labels: list[Hashable] = []
        # Arrays map as arrays: their labels come out as plain Python values.
        given: Any = labels if _is_array(labels) else list(labels)
        self.add(given)

    def __len__(self) -> int:
        return len(self._labels)

    def __contains__(self, label: object) -> bool:
        return label in self._ids

    def __iter__(self) -> Any:
        return iter(self._labels)

    def __repr__(self) -> str:
        shown = ", ".join(repr(label) for label in self._labels[:5])
        more = ", ..." if len(self._labels) > 5 else ""
        return f"Labels([{shown}{more}], {len(self)} in all)"

    def id(self, label: Hashable) -> int:
        """The id of a known label; KeyError names an unknown one."""
        try:
            return self._ids[label]
        except KeyError:
            raise KeyError(f"unknown vertex label {label!r}") from None

    def label(self, vertex: int) -> Hashable:
        """The label of vertex id `vertex`."""
        if not 0 <= vertex < len(self._labels):
            raise IndexError(f"vertex id {vertex} is not in 0..{len(self._labels) - 1}")
        return self._labels[vertex]

    def labels_of(self, vertices: Iterable[int] | npt.NDArray[np.integer[Any]]) -> list[Hashable]:
        """The labels of several vertex ids, in their order."""
        table = self._labels
        return [table[v] for v in np.asarray(vertices, dtype=np.int64).tolist()]

    def add(self, labels: Sequence[Hashable] | npt.ArrayLike) -> IdArray:
        """The ids of `labels`, element by element, handing out new ids to
        labels not seen before in order of their first appearance."""
        values = _as_label_array(labels)
        if values.size == 0:
            return np.zeros(0, dtype=np.uint32)
        if values.dtype.kind in "biufUS":
            distinct, first, inverse = np.unique(values, return_index=True, return_inverse=True)
            # Distinct labels in order of first appearance: new ones get ids so.
            order = np.argsort(first, kind="stable")
            ids_of_distinct = np.empty(len(distinct), dtype=np.int64)
            known = self._ids
            for position, label in zip(order.tolist(), distinct[order].tolist()):
                vertex = known.get(label)
                if vertex is None:
                    vertex = self._append(label)
                ids_of_distinct[position] = vertex
            return ids_of_distinct[inverse.reshape(-1)].astype(np.uint32)
        out = np.empty(values.size, dtype=np.uint32)
        known = self._ids
        before = len(self._labels)
        try:
            for index, label in enumerate(values.tolist()):
                vertex = known.get(label)
                if vertex is None:
                    vertex = self._append(label)
                out[index] = vertex
        except TypeError:
            self._forget_from(before)  # a refused call adds none of its labels
            raise TypeError(f"vertex label {label!r} is not hashable") from None
        return out

    def _forget_from(self, count: int) -> None:
        """Drops the labels added after the first `count`, for a caller whose
        work failed before any id it took was used."""
        for added in self._labels[count:]:
            del self._ids[added]
        del self._labels[count:]

    def ids(self, labels: Sequence[Hashable] | npt.ArrayLike) -> IdArray:
        """The ids of labels that must all be known already."""
        values = _as_label_array(labels)
        known = self._ids
        try:
            return np.fromiter((known[label] for label in values.tolist()), dtype=np.uint32,
                               count=values.size)
        except KeyError as error:
            raise KeyError(f"unknown vertex label {error.args[0]!r}") from None

    def _append(self, label: Hashable) -> int:
        vertex = len(self._labels)
        if vertex >= MAX_VERTICES:
            raise OverflowError(f"more than {MAX_VERTICES} distinct vertex labels")
        self._ids[label] = vertex
        self._labels.append(label)
        return vertex


def _as_label_array(labels: Sequence[Hashable] | npt.ArrayLike) -> npt.NDArray[Any]:
    """A one-dimensional array of labels; tuples stay whole (object array)."""
    if isinstance(labels, np.ndarray):
        values = labels
    else:
        if hasattr(labels, "to_numpy"):  # a pandas Series or an Arrow array
            values = as_numpy(labels)
        else:
            items: list[Any] = list(labels)  # type: ignore[arg-type]
            values = np.empty(len(items), dtype=object)
            for index, item in enumerate(items):  # tuples stay whole
                values[index] = item
            kinds = {type(item) for item in items}
            # Plain ints or strings map faster as a typed array; ints beyond
            # 64 bits, mixed types and tuples stay objects.
            if kinds == {str}:
                values = np.asarray(items, dtype=str)
            elif kinds == {int} and all(-(2**63) <= item < 2**63 for item in items):
                values = np.asarray(items, dtype=np.int64)
    if values.ndim != 1:
        raise ValueError(f"vertex labels must be one-dimensional, not of shape {values.shape}")
    if values.dtype.kind == "f" and np.isnan(values).any():
        raise ValueError("vertex labels hold NaN, which names no vertex")
    if values.dtype == object and any(
            isinstance(value, float) and value != value for value in values.tolist()):
        # NaN, in a list or an object column (a table's missing value).
        raise ValueError("vertex labels hold NaN, which names no vertex")
    return values


def _is_array(values: object) -> bool:
    return isinstance(values, np.ndarray) or hasattr(values, "to_numpy")


def as_numpy(values: Any) -> npt.NDArray[Any]:
    """A pandas Series or an Arrow array (chunked or not) as a NumPy array."""
    if hasattr(values, "to_pylist"):  # Arrow copies strings and nulls only when told to
        return np.asarray(values.to_numpy(zero_copy_only=False))
    return np.asarray(values.to_numpy())
