"""WindowCounter against a plain model that reads each step's edges straight
off the window's definition by scanning every event, with ties at both edges
of the window, repeated events, self-loops and the weight policies."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmarsh_stream import CountWindow, TimeWindow, WindowCounter


@dataclass
class ModelStep:
    end: float
    edges: dict  # edge -> weight (None unweighted)
    events: int
    vertex_count: int


def model_steps(u, v, t, w, window, directed, self_loops, policy):
    """Every step's present edges, by scanning all events."""
    total = len(t)
    if isinstance(window, CountWindow):
        bounds = []
        for k in range(1, math.ceil(total / window.step) + 1):
            entered = min(k * window.step, total)
            # The window holds the last `size` events that have entered.
            bounds.append((float(entered), range(max(entered - window.size, 0), entered), entered))
    else:
        if total == 0 and window.start is None:
            return []
        if window.start is None:
            # One step before the first event: the first step ends at it.
            end_of = lambda k: t[0] + (k - 1) * window.step
        else:
            end_of = lambda k: window.start + k * window.step
        if window.steps is not None:
            count = window.steps
        else:
            last = t[-1] if total else window.start
            count = 1
            while end_of(count) < last:
                count += 1
        bounds = []
        for k in range(1, count + 1):
            end = end_of(k)
            inside = [i for i in range(total) if end - window.width < t[i] <= end]
            bounds.append((end, inside, sum(1 for x in t if x <= end)))
    steps = []
    for end, inside, entered in bounds:
        chosen = {}
        for i in inside:  # in time order, so the last one seen is the latest
            if u[i] == v[i] and not self_loops:
                continue
            edge = (u[i], v[i]) if directed else (min(u[i], v[i]), max(u[i], v[i]))
            if policy is None:
                chosen[edge] = None
            elif policy == "latest" or edge not in chosen:
                chosen[edge] = w[i]
            else:
                chosen[edge] = (min if policy == "min" else max)(chosen[edge], w[i])
        named = {x for i in range(entered) for x in (u[i], v[i])}
        steps.append(ModelStep(float(end), chosen, len(inside), len(named)))
    return steps


def edge_list(pair, directed):
    us, vs = pair
    assert len(us) == len(vs)
    return [(a, b) if directed else (min(a, b), max(a, b))
            for a, b in zip(us.tolist(), vs.tolist())]


def replay_and_compare(u, v, t, w, window, directed, self_loops, policy):
    """Applies each step's records to a dictionary and compares it, and the
    step's counts, with the model after every step."""
    counter = WindowCounter(np.asarray(u, dtype=np.uint32), np.asarray(v, dtype=np.uint32),
                            np.asarray(t), window, directed=directed, self_loops=self_loops,
                            weight=None if policy is None else np.asarray(w, dtype=np.int64),
                            policy=policy or "latest")
    expected = model_steps(u, v, t, w, window, directed, self_loops, policy)
    assert counter.steps == len(expected)
    changes = list(counter)
    assert len(changes) == len(expected)
    state: dict = {}
    for index, (change, want) in enumerate(zip(changes, expected)):
        assert change.index == index
        assert change.end == want.end
        inserted = edge_list(change.inserted, directed)
        removed = edge_list(change.removed, directed)
        assert len(set(inserted)) == len(inserted), "an edge inserted twice in one step"
        assert len(set(removed)) == len(removed), "an edge removed twice in one step"
        assert not set(inserted) & set(removed)
        assert not set(inserted) & set(state), "an insertion of an edge already present"
        assert set(removed) <= set(state), "a removal of an edge that was absent"
        for edge in removed:
            del state[edge]
        if policy is None:
            assert change.inserted_weights is None and change.reweighted is None
            state.update(dict.fromkeys(inserted))
        else:
            ru, rv, rw = change.reweighted
            reweighted = edge_list((ru, rv), directed)
            assert len(set(reweighted)) == len(reweighted)
            for edge, weight in zip(reweighted, rw.tolist()):
                assert edge in state, "a weight change of an edge not present before and after"
                assert state[edge] != weight, "a weight change that changes nothing"
                state[edge] = weight
            assert len(change.inserted_weights) == len(inserted)
            state.update(zip(inserted, change.inserted_weights.tolist()))
        assert change.records == len(inserted) + len(removed) + (
            0 if policy is None else len(reweighted))
        assert state == want.edges, f"step {index} (end {want.end})"
        assert change.edges == len(want.edges)
        assert change.events == want.events
        assert change.vertex_count == want.vertex_count


def dense_ids(ends):
    """Ids in order of first appearance, as labels give them."""
    ids: dict = {}
    return [ids.setdefault(x, len(ids)) for x in ends]


@st.composite
def streams(draw):
    """Few vertices and times from a small range, so that repeats of an edge,
    equal times and times exactly at a window's edges are common."""
    count = draw(st.integers(0, 24))
    ends = draw(st.lists(st.integers(0, 5), min_size=2 * count, max_size=2 * count))
    ids = dense_ids(ends)
    ticks = sorted(draw(st.lists(st.integers(0, 12), min_size=count, max_size=count)))
    weights = draw(st.lists(st.integers(0, 4), min_size=count, max_size=count))
    kind = draw(st.sampled_from(["time", "float time", "count"]))
    if kind == "count":
        window = CountWindow(draw(st.integers(1, 8)), draw(st.integers(1, 5)))
        times = ticks
    elif kind == "time":
        window = TimeWindow(draw(st.integers(1, 8)), draw(st.integers(1, 5)),
                            start=draw(st.none() | st.integers(-3, 12)),
                            steps=draw(st.none() | st.integers(1, 10)))
        times = ticks
    else:
        # Multiples of 0.1: an end's rounding can fall either side of a time.
        window = TimeWindow(draw(st.sampled_from([0.1, 0.2, 0.3, 0.5])),
                            draw(st.sampled_from([0.1, 0.2, 0.3])))
        times = [tick * 0.1 for tick in ticks]
    return ids[0::2], ids[1::2], times, weights, window


@settings(max_examples=400, deadline=None)
@given(stream=streams(), directed=st.booleans(), self_loops=st.booleans(),
       policy=st.sampled_from([None, "latest", "min", "max"]))
def test_changes_replay_to_the_window_of_the_definition(stream, directed, self_loops, policy):
    u, v, t, w, window = stream
    replay_and_compare(u, v, t, w, window, directed, self_loops, policy)


# Hand-worked windows, for the boundaries themselves: step k ends at k*step
# (or, without a start, at the first event + (k - 1) * step) and holds
# end - width < time <= end.
BOUNDARY_CASES = [
    # an event exactly at end - width has left; one exactly at end is in
    ([(0, 1, 0), (1, 2, 2), (2, 3, 4)], TimeWindow(2, 2, start=0),
     [{(1, 2)}, {(2, 3)}]),
    # equal times enter and leave together
    ([(0, 1, 1), (1, 2, 1), (2, 3, 2)], TimeWindow(1, 1, start=0),
     [{(0, 1), (1, 2)}, {(2, 3)}]),
    # a repeat keeps the edge present until its last event leaves
    ([(0, 1, 0), (0, 1, 2), (1, 2, 3)], TimeWindow(2, 1, start=0),
     [{(0, 1)}, {(0, 1)}, {(0, 1), (1, 2)}]),
    # a window narrower than the step misses events between its positions
    ([(0, 1, 1), (1, 2, 3), (2, 3, 4)], TimeWindow(1, 2, start=0),
     [set(), {(2, 3)}]),
    # the first step ends at the first event
    ([(0, 1, 5), (1, 2, 6), (2, 3, 6)], TimeWindow(1, 1), [{(0, 1)}, {(1, 2), (2, 3)}]),
    # in floating point too: (0.1 - 0.5) + 0.5 is 0.09999999999999998
    ([(0, 1, 0.1), (1, 2, 0.5)], TimeWindow(0.4, 0.5), [{(0, 1)}, {(1, 2)}]),
    # no step after the one the last event enters in, though 0.3 / 0.1 > 3
    ([(0, 1, 0.0), (1, 2, 0.2)], TimeWindow(1, 0.1), [{(0, 1)}, {(0, 1)}, {(0, 1), (1, 2)}]),
    # nor a step short of it: 3 * 0.3 is 0.8999999999999999, before 0.9
    ([(0, 1, 0.0), (1, 2, 0.9)], TimeWindow(0.3, 0.3), [{(0, 1)}, set(), set(), set(), {(1, 2)}]),
    # the last count step holds the last `size` events
    ([(0, 1, 0), (1, 2, 0), (2, 3, 0), (3, 4, 0), (4, 5, 0)], CountWindow(3, 2),
     [{(0, 1), (1, 2)}, {(1, 2), (2, 3), (3, 4)}, {(2, 3), (3, 4), (4, 5)}]),
]


@pytest.mark.parametrize("events, window, present", BOUNDARY_CASES)
def test_window_boundaries(events, window, present):
    u, v, t = (np.asarray(column) for column in zip(*events))
    counter = WindowCounter(u.astype(np.uint32), v.astype(np.uint32), t, window,
                            directed=True)
    state: set = set()
    seen = []
    for change in counter:
        state -= set(edge_list(change.removed, True))
        state |= set(edge_list(change.inserted, True))
        seen.append(set(state))
    assert seen == present


@pytest.mark.parametrize("make, message", [
    (lambda: TimeWindow(0, 1), "width must be a positive number"),
    (lambda: TimeWindow(1, -1), "step must be a positive number"),
    (lambda: TimeWindow(float("nan"), 1), "width must be a positive number"),
    (lambda: TimeWindow(float("inf"), 1), "width must be a positive number"),
    (lambda: TimeWindow(1, 1, steps=0), "steps must be at least 1"),
    (lambda: CountWindow(0, 1), "size must be a positive integer"),
    (lambda: CountWindow(3, 1.5), "step must be a positive integer"),
    (lambda: WindowCounter(np.zeros(1, np.uint32), np.ones(1, np.uint32), np.zeros(1),
                           CountWindow(1, 1), weight=np.ones(1, np.int64), policy="median"),
     "weight policy must be 'latest', 'min' or 'max'"),
])
def test_bad_window_settings(make, message):
    with pytest.raises(ValueError, match=message):
        make()
