"""Labels and Events: ids in order of first appearance from every kind of
input, events from arrays, tables, tuples and files, and input refused with
an error that names the column, row or line at fault."""

from __future__ import annotations

import gzip
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from quillmarsh_stream import Events, Labels, read_events

BIG = 2**64 + 7  # beyond every NumPy integer type


def first_appearance(calls):
    """The ids a dictionary hands out, in order of first appearance."""
    ids: dict = {}
    return [[ids.setdefault(label, len(ids)) for label in call] for call in calls], list(ids)


# Each case: the calls to `add` (as given), and the labels as plain Python values.
LABEL_CASES = {
    "numpy ints": ([np.array([7, 3, 7, -2]), np.array([3, 9])], [[7, 3, 7, -2], [3, 9]]),
    "numpy uint64": ([np.array([2**64 - 1, 5, 2**64 - 1], dtype=np.uint64)],
                     [[2**64 - 1, 5, 2**64 - 1]]),
    "numpy strings": ([np.array(["b", "a", "b"]), np.array(["c", "a"])],
                      [["b", "a", "b"], ["c", "a"]]),
    "ints beyond 64 bits": ([[BIG, 1, BIG + 1, 1], [2**63, BIG]],
                            [[BIG, 1, BIG + 1, 1], [2**63, BIG]]),
    "tuples": ([[(1, "x"), (0, "y"), (1, "x")], [(0, "y"), ()]],
               [[(1, "x"), (0, "y"), (1, "x")], [(0, "y"), ()]]),
    "mixed kinds": ([[1, "1", (1,), 1]], [[1, "1", (1,), 1]]),
    "pandas strings": ([pd.Series(["u2", "u1", "u2"]), pd.Series(["u3"])],
                       [["u2", "u1", "u2"], ["u3"]]),
    "pandas ints": ([pd.Series([40, 10, 40])], [[40, 10, 40]]),
    "arrow strings": ([pa.array(["q", "p", "q"]), pa.chunked_array([["r"], ["p"]])],
                      [["q", "p", "q"], ["r", "p"]]),
    "then strings after ints": ([np.array([5, 6]), np.array(["5", "6"]), [5]],
                                [[5, 6], ["5", "6"], [5]]),
}


@pytest.mark.parametrize("calls, plain", LABEL_CASES.values(), ids=LABEL_CASES.keys())
def test_ids_in_order_of_first_appearance(calls, plain):
    labels = Labels()
    expected_ids, expected_labels = first_appearance(plain)
    for call, want in zip(calls, expected_ids):
        ids = labels.add(call)
        assert ids.dtype == np.uint32
        assert ids.tolist() == want
    assert list(labels) == expected_labels
    assert all(type(a) is type(b) for a, b in zip(labels, expected_labels)), \
        "labels come back as plain Python values"
    # Known labels keep their ids: nothing is ever renumbered or reused.
    for call, want in zip(calls, expected_ids):
        assert labels.ids(call).tolist() == want
        assert labels.add(call).tolist() == want
    assert len(labels) == len(expected_labels)
    assert labels.labels_of(range(len(labels))) == expected_labels
    assert [labels.id(label) for label in expected_labels] == list(range(len(labels)))


@pytest.mark.parametrize("given", [np.array([4, 2, 4]), [4, 2, 4], pd.Series([4, 2, 4])])
def test_the_constructor_maps_like_add(given):
    labels = Labels(given)
    assert list(labels) == [4, 2] and all(type(label) is int for label in labels)
    assert labels.add([2, 8]).tolist() == [1, 2]


def test_unknown_labels_raise_without_adding_any():
    labels = Labels(["a", "b"])
    with pytest.raises(KeyError, match="unknown vertex label 'zed'"):
        labels.ids(["a", "zed", "b"])
    with pytest.raises(KeyError, match="unknown vertex label 7"):
        labels.ids(np.array([7]))
    with pytest.raises(KeyError, match=r"unknown vertex label \('t', 1\)"):
        labels.id(("t", 1))
    with pytest.raises(IndexError, match="vertex id 2 is not in 0..1"):
        labels.label(2)
    assert list(labels) == ["a", "b"]


@pytest.mark.parametrize("bad, error, message", [
    (np.array([1.0, np.nan]), ValueError, "NaN"),
    ([0.5, math.nan], ValueError, "NaN"),
    (pd.Series(["a", np.nan, "b"]), ValueError, "NaN"),  # a missing value in a table
    (np.zeros((2, 2)), ValueError, r"one-dimensional, not of shape \(2, 2\)"),
    (["new", ["a", "list"]], TypeError, r"\['a', 'list'\] is not hashable"),
])
def test_bad_labels_are_refused_whole(bad, error, message):
    labels = Labels(["kept"])
    with pytest.raises(error, match=message):
        labels.add(bad)
    assert list(labels) == ["kept"], "a refused call adds no label"
    assert labels.add(["new"]).tolist() == [1]


# --- Events from every source -----------------------------------------------

# Out of time order, with ties (which keep their order).
RECORDS = [("a", "b", 3, 10), ("b", "c", 1, 20), ("c", "a", 3, 30), ("a", "e", 2, 40),
           ("d", "a", 1, 50)]
SORTED = [RECORDS[i] for i in (1, 4, 3, 0, 2)]


def columns(records):
    return [list(column) for column in zip(*records)]


def assert_events(events, records, weighted=True):
    source, target, time, weight = columns(records)
    assert events.source.tolist() == source
    assert events.target.tolist() == target
    assert events.time.tolist() == time
    assert events.weighted is weighted
    assert (events.weight.tolist() if events.weighted else None) == (weight if weighted else None)
    assert len(events) == len(records)


def test_every_source_gives_the_same_sorted_events(tmp_path):
    source, target, time, weight = columns(RECORDS)
    text = tmp_path / "events.txt.gz"
    with gzip.open(text, "wt") as handle:
        handle.write("# who whom when weight\n\n")
        handle.writelines(f"{s} {t}  {w} {tm}\n" for s, t, tm, w in RECORDS[:3])
        handle.write("% a second kind of comment\n")
        handle.writelines(f"{s}\t{t}\t{w}\t{tm}\n" for s, t, tm, w in RECORDS[3:])
    csv = tmp_path / "events.csv"
    csv.write_text("".join(f"{s},{t},{tm},{w}\n" for s, t, tm, w in RECORDS))
    frame = pd.DataFrame({"who": source, "whom": target, "at": time, "cost": weight})
    for events in [
        Events.of(np.array(source, dtype=object), np.array(target, dtype=object), time, weight),
        Events.of(source, target, np.array(time), pd.Series(weight)),
        Events.of(pa.array(source), pa.chunked_array([target[:2], target[2:]]), pa.array(time),
                  pa.array(weight)),
        Events.from_records(RECORDS, weighted=True),
        Events.from_dataframe(frame, source="who", target="whom", time="at", weight="cost"),
        Events.from_arrow(pa.Table.from_pandas(frame), source="who", target="whom", time="at",
                          weight="cost"),
        read_events(text, time=3, weight=2),
        read_events(csv, weight=3),
    ]:
        assert_events(events, SORTED)


def test_sorted_events_pass_the_strict_order_and_unweighted_ones_carry_no_weights():
    events = Events.from_records([(s, t, tm) for s, t, tm, _ in SORTED], order="strict")
    assert_events(events, SORTED, weighted=False)
    assert Events.from_records([]).time.tolist() == []


def test_files_keep_integer_labels_exactly_and_fractional_times(tmp_path):
    path = tmp_path / "big.txt"
    # 2**53 + 1 is the first integer a float does not hold.
    path.write_text(f"{2**53 + 1} {2**70} 1.25\n3 4 0.5\n")
    events = read_events(path)
    assert events.source.tolist() == [3, 2**53 + 1]
    assert events.target.tolist() == [4, 2**70]
    assert events.time.tolist() == [0.5, 1.25]


def test_files_with_text_labels(tmp_path):
    path = tmp_path / "names.txt"
    path.write_text("alice bob 5\nbob carol 2\n")
    events = read_events(path)
    assert events.source.tolist() == ["bob", "alice"] and events.time.tolist() == [2, 5]


# --- Input refused -----------------------------------------------------------

FRAME = pd.DataFrame({"src": ["a", "b"], "dst": ["b", "c"], "at": [1.0, 2.0], "w": [1, 2]})


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


BAD_INPUT = {
    "dataframe without a column": (
        lambda _: Events.from_dataframe(FRAME, source="src", target="dst"),
        KeyError, r"no column 'time' in the table; it has 'src', 'dst', 'at', 'w'"),
    "dataframe without its weight column": (
        lambda _: Events.from_dataframe(FRAME, source="src", target="dst", time="at",
                                        weight="cost"),
        KeyError, r"no column 'cost'"),
    "arrow table without a column": (
        lambda _: Events.from_arrow(pa.Table.from_pandas(FRAME), source="from", target="dst",
                                    time="at"),
        KeyError, r"no column 'from' in the table; it has 'src', 'dst', 'at', 'w'"),
    "text times": (
        lambda _: Events.of([1, 2, 3], [2, 3, 4], [1, 2, "soon"]),
        ValueError, r"column 'time' must hold numbers: row 2 holds 'soon'"),
    "text times in a table": (
        lambda _: Events.from_dataframe(FRAME.assign(at=["1", "x"]), source="src",
                                        target="dst", time="at"),
        ValueError, r"column 'at' must hold numbers: row 0 holds '1'"),
    "boolean times": (
        lambda _: Events.of([1, 2], [2, 3], np.array([True, False])),
        ValueError, r"column 'time' must hold numbers, not booleans"),
    "missing times": (
        lambda _: Events.of([1, 2, 3], [2, 3, 4], [1, None, 3]),
        ValueError, r"column 'time' must hold numbers: row 1 holds None"),
    "NaN time": (
        lambda _: Events.of([1, 2, 3], [2, 3, 4], [1.0, 2.0, np.nan]),
        ValueError, r"column 'time' must hold finite times: row 2 holds nan"),
    "infinite time in a table": (
        lambda _: Events.from_dataframe(FRAME.assign(at=[np.inf, 1.0]), source="src",
                                        target="dst", time="at"),
        ValueError, r"column 'at' must hold finite times: row 0 holds inf"),
    "negative weight": (
        lambda _: Events.of([1, 2], [2, 3], [1, 2], [4, -1]),
        ValueError, r"column 'weight' must hold weights from 0 to 9223372036854775807: "
                    r"row 1 holds -1"),
    "fractional weight in a table": (
        lambda _: Events.from_dataframe(FRAME.assign(w=[1.0, 2.5]), source="src",
                                        target="dst", time="at", weight="w"),
        ValueError, r"column 'w' must hold whole numbers: row 1 holds 2.5"),
    "NaN weight": (
        lambda _: Events.of([1, 2], [2, 3], [1, 2], [np.nan, 1.0]),
        ValueError, r"column 'weight' must hold whole numbers: row 0 holds nan"),
    "weight past 2**63 - 1": (
        lambda _: Events.from_records([(1, 2, 0, 1), (2, 3, 0, 2**63)], weighted=True),
        ValueError, r"column 'weight' must hold weights from 0 to 9223372036854775807: row 1"),
    "columns of different lengths": (
        lambda _: Events.of([1, 2, 3], [2, 3], [1, 2, 3]),
        ValueError, r"event columns differ in length: source 3, target 2, time 3"),
    "weights of another length": (
        lambda _: Events.of([1, 2], [2, 3], [1, 2], [1, 2, 3]),
        ValueError, r"event columns differ in length: .*weight 3"),
    "two-dimensional column": (
        lambda _: Events.of(np.zeros((2, 2)), [1, 2], [1, 2]),
        ValueError, r"column 'source' must be one-dimensional"),
    "strict order violated": (
        lambda _: Events.of([1, 2, 3, 4], [2, 3, 4, 5], [1, 5, 4, 6], order="strict"),
        ValueError, r"events are not in time order: row 2 \(time 4\) comes after row 1 \(5\)"),
    "unknown order": (
        lambda _: Events.of([1], [2], [1], order="sorted"),
        ValueError, r"order must be 'sort' or 'strict', not 'sorted'"),
    "record of the wrong width": (
        lambda _: Events.from_records([(1, 2, 3), (1, 2)]),
        ValueError, r"record 1 has 2 fields, not 3: \(1, 2\)"),
    "unweighted record for weighted events": (
        lambda _: Events.from_records([(1, 2, 3)], weighted=True),
        ValueError, r"record 0 has 3 fields, not 4"),
    "file line with too few fields": (
        lambda tmp: read_events(write(tmp, "short.txt", "# a comment\n\n1 2 10\n3 4 11\n5 6\n")),
        ValueError, r"short.txt, line 5: 2 fields, but field 2 is wanted"),
    "file time that is not a number": (
        lambda tmp: read_events(write(tmp, "words.txt", "1 2 10\n\n3 4 soon\n")),
        ValueError, r"words.txt, line 3: time \(field 2\) holds 'soon', not a number"),
    "file weight that is not a number": (
        lambda tmp: read_events(write(tmp, "w.csv", "1,2,5,10\n3,4,x,11\n"), time=3, weight=2),
        ValueError, r"w.csv, line 2: weight \(field 2\) holds 'x', not a number"),
    "file header taken for data": (
        lambda tmp: read_events(write(tmp, "head.csv", "SOURCE,TARGET,TIME\n1,2,10\n")),
        ValueError, r"head.csv, line 1: time \(field 2\) holds 'TIME', not a number"),
    "file time that is NaN": (
        lambda tmp: read_events(write(tmp, "nan.txt", "1 2 10\n3 4 nan\n")),
        ValueError, r"column 'time \(field 2\)' must hold finite times: row 1 holds nan"),
    "file weight mapped below zero": (
        lambda tmp: read_events(write(tmp, "r.csv", "1,2,5,10\n3,4,12,11\n"), time=3, weight=2,
                                weight_map=lambda rating: 11 - rating),
        ValueError, r"column 'weight \(field 2\)' must hold weights from 0 .*: row 1 holds -1"),
}


@pytest.mark.parametrize("make, error, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_is_refused_with_the_place_named(tmp_path, make, error, message):
    with pytest.raises(error, match=message):
        make(tmp_path)
