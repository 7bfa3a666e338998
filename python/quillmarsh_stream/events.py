"""Timed edge events from arrays, tables, tuples and text files."""

from __future__ import annotations

import gzip
import io
import re
import warnings
from collections.abc import Callable, Hashable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from .labels import as_numpy

Order = Literal["sort", "strict"]
# Weights are the extension's unsigned 64-bit integers, kept signed here so that
# a negative value can be reported instead of wrapping.
MAX_WEIGHT = 2**63 - 1


@dataclass(frozen=True)
class Events:
    """Edge events in time order: event i joins `source[i]` and `target[i]` at
    `time[i]`, with `weight[i]` where the events are weighted.

    Sources and targets are labels of any kind (see `Labels`); times are
    numbers in the stream's own unit; weights are non-negative integers.
    Build them with `Events.of`, `from_records`, `from_dataframe`,
    `from_arrow` or `read_events`; each sorts the events by time (stably, so
    events at equal times keep their order), or with `order="strict"` rejects
    events out of time order.
    """

    source: npt.NDArray[Any]
    target: npt.NDArray[Any]
    time: npt.NDArray[np.float64] | npt.NDArray[np.int64]
    weight: npt.NDArray[np.int64] | None = None

    def __len__(self) -> int:
        return len(self.time)

    @property
    def weighted(self) -> bool:
        return self.weight is not None

    @classmethod
    def of(cls, source: Sequence[Hashable] | npt.ArrayLike,
           target: Sequence[Hashable] | npt.ArrayLike, time: npt.ArrayLike,
           weight: npt.ArrayLike | None = None, *, order: Order = "sort",
           names: tuple[str, str, str, str] = ("source", "target", "time", "weight")) -> Events:
        """Events from one column each of sources, targets, times and
        (optionally) weights; `names` are the columns' names in errors."""
        columns = [_labels_column(source, names[0]), _labels_column(target, names[1])]
        times = _time_column(time, names[2])
        weights = None if weight is None else _weight_column(weight, names[3])
        lengths = {names[0]: len(columns[0]), names[1]: len(columns[1]), names[2]: len(times)}
        if weights is not None:
            lengths[names[3]] = len(weights)
        if len(set(lengths.values())) > 1:
            shown = ", ".join(f"{name} {length:,}" for name, length in lengths.items())
            raise ValueError(f"event columns differ in length: {shown}")
        if order == "strict":
            backwards = np.flatnonzero(np.diff(times) < 0)
            if len(backwards):
                row = int(backwards[0]) + 1
                raise ValueError(f"events are not in time order: row {row} ({names[2]} "
                                 f"{times[row]}) comes after row {row - 1} ({times[row - 1]})")
            return cls(columns[0], columns[1], times, weights)
        if order != "sort":
            raise ValueError(f"order must be 'sort' or 'strict', not {order!r}")
        by_time = np.argsort(times, kind="stable")
        return cls(columns[0][by_time], columns[1][by_time], times[by_time],
                   None if weights is None else weights[by_time])

    @classmethod
    def from_records(cls, records: Iterable[Sequence[Any]], *, weighted: bool = False,
                     order: Order = "sort") -> Events:
        """Events from tuples (source, target, time) or, weighted,
        (source, target, time, weight)."""
        width = 4 if weighted else 3
        rows = list(records)
        for index, row in enumerate(rows):
            if len(row) != width:
                raise ValueError(f"record {index} has {len(row)} fields, not {width}: {row!r}")
        columns = list(zip(*rows)) if rows else [()] * width
        return cls.of(_object_array(columns[0]), _object_array(columns[1]),
                      _object_array(columns[2]),
                      _object_array(columns[3]) if weighted else None, order=order)

    @classmethod
    def from_dataframe(cls, frame: Any, *, source: str = "source", target: str = "target",
                       time: str = "time", weight: str | None = None,
                       order: Order = "sort") -> Events:
        """Events from the named columns of a pandas DataFrame (or any table
        indexed by column name whose columns convert to NumPy)."""
        return cls._from_table(frame, source, target, time, weight, order)

    @classmethod
    def from_arrow(cls, table: Any, *, source: str = "source", target: str = "target",
                   time: str = "time", weight: str | None = None,
                   order: Order = "sort") -> Events:
        """Events from the named columns of an Arrow table."""
        return cls._from_table(table, source, target, time, weight, order)

    @classmethod
    def _from_table(cls, table: Any, source: str, target: str, time: str, weight: str | None,
                    order: Order) -> Events:
        column = table_columns(table, [source, target, time] + ([weight] if weight else []))
        return cls.of(column[source], column[target], column[time],
                      column[weight] if weight is not None else None, order=order,
                      names=(source, target, time, weight or "weight"))


def table_columns(table: Any, names: Sequence[str]) -> dict[str, npt.NDArray[Any]]:
    """The named columns of a pandas DataFrame or an Arrow table, as NumPy
    arrays; a missing column is named, with the columns the table has."""
    arrow = hasattr(table, "column_names")
    available = (list(table.column_names) if arrow
                 else [str(name) for name in getattr(table, "columns", [])])
    missing = [name for name in dict.fromkeys(names) if name not in available]
    if missing:
        raise KeyError(f"no column {', '.join(map(repr, missing))} in the table; it has "
                       f"{', '.join(map(repr, available)) or 'no columns'}")
    take = table.column if arrow else table.__getitem__
    return {name: as_numpy(take(name)) for name in dict.fromkeys(names)}


def read_events(path: str | Path, *, source: int = 0, target: int = 1, time: int = 2,
                weight: int | None = None,
                weight_map: Callable[[npt.NDArray[Any]], npt.ArrayLike] | None = None,
                delimiter: str | None = None, comments: Sequence[str] = ("#", "%"),
                order: Order = "sort") -> Events:
    """Events from a SNAP-style text file: one event per line, fields
    separated by whitespace or commas (guessed from the first line unless
    `delimiter` is given), `.gz` files decompressed, lines starting with a
    `comments` prefix skipped. `source`, `target`, `time` and `weight` are
    0-based field positions; `weight_map` turns the weight field into
    non-negative integers (for example `lambda rating: 11 - rating`)."""
    path = Path(path)
    opener: Callable[..., Any] = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as handle:
        raw = text = handle.read()
    if any(prefix in text for prefix in comments):
        prefixes = "|".join(re.escape(prefix) for prefix in comments)
        text = re.sub(rf"(?m)^[ \t]*(?:{prefixes}).*(?:\n|$)", "", text)
    first = _first_line(text)
    if delimiter is None and first is not None and "," in first:
        delimiter = ","
    positions = {"source": source, "target": target, "time": time}
    if weight is not None:
        positions["weight"] = weight
    if first is None:
        column = {name: np.zeros(0, dtype=np.int64) for name in positions}
    else:
        column = _parse_fields(text, delimiter, positions, path,
                               lambda problem: _refuse_line(raw, comments, delimiter, path, problem))
    weights = column.get("weight")
    if weights is not None and weight_map is not None:
        weights = np.asarray(weight_map(weights))
    names = (f"source (field {source})", f"target (field {target})", f"time (field {time})",
             f"weight (field {weight})")
    return Events.of(column["source"], column["target"], column["time"], weights, order=order,
                     names=names)


def _first_line(text: str) -> str | None:
    """The first line that is not blank, found without splitting the text."""
    start = 0
    while start < len(text):
        end = text.find("\n", start)
        end = len(text) if end < 0 else end
        if text[start:end].strip():
            return text[start:end]
        start = end + 1
    return None


def _object_array(items: Sequence[Any]) -> npt.NDArray[Any]:
    values = np.empty(len(items), dtype=object)
    for index, item in enumerate(items):
        values[index] = item
    return values


def _parse_fields(text: str, delimiter: str | None, positions: dict[str, int], path: Path,
                  refuse: Callable[[Callable[[list[str]], str | None]], None]
                  ) -> dict[str, npt.NDArray[Any]]:
    """The wanted fields of every line: integers where every value is a whole
    number that floats hold exactly, else floats, else strings. A line with
    too few fields, or a time or weight that is not a number, is refused by
    `refuse`, naming the file's line."""
    usecols = sorted(set(positions.values()))
    try:
        numbers: npt.NDArray[Any] | None = np.loadtxt(
            io.StringIO(text), dtype=np.float64, delimiter=delimiter, ndmin=2, comments=None,
            usecols=usecols)
    except ValueError:
        numbers = None  # some field is not a number: read them all as text
    strings: npt.NDArray[np.str_] | None = None
    column = {}
    for name, position in positions.items():
        values = None if numbers is None else numbers[:, usecols.index(position)]
        if values is not None and np.all(values == np.floor(values)) and (
                len(values) == 0 or np.abs(values).max() < 2**53):
            column[name] = values.astype(np.int64)
        elif values is not None and name in ("time", "weight"):
            column[name] = values
        else:
            if strings is None:
                try:
                    with warnings.catch_warnings():
                        # Read as text, NumPy warns of each blank line.
                        warnings.filterwarnings("ignore", "Input line", UserWarning)
                        strings = np.loadtxt(io.StringIO(text), dtype=str, delimiter=delimiter,
                                             ndmin=2, comments=None, usecols=usecols)
                except ValueError as error:
                    width = usecols[-1] + 1
                    refuse(lambda fields: f"{len(fields)} fields, but field {width - 1} is wanted"
                           if len(fields) < width else None)
                    raise ValueError(f"{path}: {error}") from None
            field = strings[:, usecols.index(position)]
            column[name] = _numbers_if_possible(field)
            if name in ("time", "weight") and column[name].dtype.kind == "U":
                refuse(lambda fields: None if _is_number(fields[position]) else
                       f"{name} (field {position}) holds {fields[position]!r}, not a number")
    return column


def _refuse_line(raw: str, comments: Sequence[str], delimiter: str | None, path: Path,
                 problem: Callable[[list[str]], str | None]) -> None:
    """Raises ValueError naming the first data line of the file (1-based,
    counting every line) in whose fields `problem` finds a fault."""
    prefixes = tuple(comments)
    for number, line in enumerate(raw.splitlines(), 1):
        stripped = line.strip()
        if not stripped or (prefixes and stripped.startswith(prefixes)):
            continue
        fields = ([field.strip() for field in line.split(delimiter)] if delimiter
                  else line.split())
        message = problem(fields)
        if message:
            raise ValueError(f"{path}, line {number}: {message}")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _numbers_if_possible(field: npt.NDArray[np.str_]) -> npt.NDArray[Any]:
    """Integers of any size, else floats, else the strings themselves."""
    try:
        return field.astype(np.int64)
    except (ValueError, OverflowError):
        pass
    try:
        return _object_array([int(value) for value in field.tolist()])
    except ValueError:
        pass
    try:
        return field.astype(np.float64)
    except ValueError:
        return field


def _labels_column(values: Sequence[Hashable] | npt.ArrayLike, name: str) -> npt.NDArray[Any]:
    if isinstance(values, np.ndarray):
        column = values
    elif hasattr(values, "to_numpy"):
        column = as_numpy(values)
    else:
        column = _object_array(list(values))  # type: ignore[arg-type]
    if column.ndim != 1:
        raise ValueError(f"column {name!r} must be one-dimensional, not of shape {column.shape}")
    return column


def _numeric(values: npt.ArrayLike, name: str) -> npt.NDArray[Any]:
    """The column as an integer or float array; the first row that is not a
    number is named."""
    column = np.asarray(values)
    if column.dtype.kind in "US" and isinstance(values, (list, tuple)):
        # NumPy turns a list holding one string into strings throughout.
        column = _object_array(values)
    if column.ndim != 1:
        raise ValueError(f"column {name!r} must be one-dimensional, not of shape {column.shape}")
    if column.dtype.kind in "iu":
        return column.astype(np.int64) if column.dtype != np.uint64 else column
    if column.dtype.kind == "f":
        return column.astype(np.float64)
    if column.dtype.kind == "b":
        raise ValueError(f"column {name!r} must hold numbers, not booleans")
    for row, value in enumerate(column.tolist()):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
            raise ValueError(f"column {name!r} must hold numbers: row {row} holds {value!r}")
    try:
        return np.asarray(column.tolist(), dtype=np.int64)
    except (OverflowError, TypeError, ValueError):
        return np.asarray(column.tolist(), dtype=np.float64)


def _time_column(values: npt.ArrayLike, name: str) -> npt.NDArray[Any]:
    column = _numeric(values, name)
    if column.dtype == np.uint64:
        column = column.astype(np.float64)
    if column.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(column))
        if len(bad):
            raise ValueError(f"column {name!r} must hold finite times: row {int(bad[0])} holds "
                             f"{column[bad[0]]}")
    return column


def _weight_column(values: npt.ArrayLike, name: str) -> npt.NDArray[np.int64]:
    column = _numeric(values, name)
    if column.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(column) | (column != np.floor(column)))
        if len(bad):
            raise ValueError(f"column {name!r} must hold whole numbers: row {int(bad[0])} holds "
                             f"{column[bad[0]]}")
    # As a float, MAX_WEIGHT rounds up to 2**63, itself out of range.
    too_big = column >= 2.0**63 if column.dtype.kind == "f" else column > MAX_WEIGHT
    bad = np.flatnonzero((column < 0) | too_big)
    if len(bad):
        raise ValueError(f"column {name!r} must hold weights from 0 to {MAX_WEIGHT}: row "
                         f"{int(bad[0])} holds {column[bad[0]]}")
    return column.astype(np.int64)
