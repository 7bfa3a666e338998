"""IncrementalPageRank and PageRankValidation: the full computation, the local
repair with its fallbacks and statistics, validation against a fresh
computation, and differential runs against an independent NumPy/SciPy power
iteration."""

from __future__ import annotations

import math
import random
import re

import numpy as np
import pytest
import scipy.sparse as sp

import quillmarsh as qm
from streams import EdgeSetModel, random_records, to_batch

UINT64_MAX = 2**64 - 1


def build(n: int, arcs, directed: bool = True) -> tuple[qm.Graph, EdgeSetModel]:
    graph = qm.Graph(n, directed)
    model = EdgeSetModel(directed, vertex_count=n)
    records = [(u, v, True) for u, v in arcs]
    if records:
        graph.apply(to_batch(records))
        model.apply(records)
    return graph, model


def cycle(n: int) -> list[tuple[int, int]]:
    return [(i, (i + 1) % n) for i in range(n)]


def seed_chain(k: int) -> qm.UpdateBatch:
    """Re-inserts the cycle arcs 0→1, …, k-2→k-1: no arc changes, and on a
    directed cycle the seeds are exactly the vertices 0..k-1."""
    return to_batch([(i, i + 1, True) for i in range(k - 1)])


def replica_power_iteration(model: EdgeSetModel, damping: float, max_iterations: int, tol: float):
    """The full computation in Python floats with the engine's order of
    operations, so results must agree to the last bit."""
    n = model.vertex_count
    if n == 0:
        return [], 0, 0.0, 0.0, True
    out_degree = [len(model.out.get(u, ())) for u in range(n)]
    in_rows = [[] for _ in range(n)]
    for u, v in sorted(model.edges()):
        in_rows[v].append(u)
    x = [1.0 / n] * n
    teleport = (1.0 - damping) / n
    if max_iterations == 0:
        return x, 0, 0.0, 0.0, False
    iterations = 0
    while True:
        dangling_mass = 0.0
        for j in range(n):
            if out_degree[j] == 0:
                dangling_mass += x[j]
        base = (dangling_mass * damping) / n + teleport
        new, l1, linf = [], 0.0, 0.0
        for v in range(n):
            s = 0.0
            for u in in_rows[v]:
                s += x[u] / out_degree[u]
            new.append(s * damping + base)
            delta = abs(new[v] - x[v])
            l1 += delta
            linf = max(linf, delta)
        x = new
        iterations += 1
        if linf <= tol:
            return x, iterations, l1, linf, True
        if iterations == max_iterations:
            return x, iterations, l1, linf, False


def numpy_pagerank(model: EdgeSetModel, damping: float = 0.85, tol: float = 1e-15) -> np.ndarray:
    """Independent oracle: sparse power iteration with dangling mass spread
    uniformly, run well past the engine's tolerances."""
    n = model.vertex_count
    if n == 0:
        return np.zeros(0)
    arcs = np.array(model.edges(), dtype=np.int64).reshape(-1, 2)
    out_degree = np.bincount(arcs[:, 0], minlength=n)
    transition = sp.csr_matrix((1.0 / out_degree[arcs[:, 0]], (arcs[:, 1], arcs[:, 0])),
                               shape=(n, n))
    dangling = out_degree == 0
    x = np.full(n, 1.0 / n)
    for _ in range(5000):
        new = damping * (transition @ x) + (damping * x[dangling].sum() + 1.0 - damping) / n
        if np.abs(new - x).max() <= tol:
            return new
        x = new
    raise AssertionError("oracle did not converge")


def stats(engine: qm.IncrementalPageRank) -> tuple:
    return (engine.last_repaired_vertices, engine.last_repair_iterations, engine.last_residual_l1,
            engine.last_residual_linf, engine.last_full_recompute_converged)


def random_arcs(rng: random.Random, n: int, count: int) -> list[tuple[int, int]]:
    return [(rng.randrange(n), rng.randrange(n)) for _ in range(count)]


# --- Python surface ----------------------------------------------------------

def test_registration_order_and_no_validation_constructor():
    names = list(vars(qm))
    assert names.index("Graph") < names.index("PageRankValidation") < names.index(
        "IncrementalPageRank")
    with pytest.raises(TypeError):
        qm.PageRankValidation()


def test_keywords_defaults_and_keep_alive():
    graph, _ = build(4, cycle(4) + [(0, 2)])
    engine = qm.IncrementalPageRank(graph=graph, damping=0.5)
    del graph
    engine.apply(batch=qm.UpdateBatch(), local_iterations=3, tol=1e-3, full_fallback_fraction=0.5)
    engine.recompute(max_iterations=10, tol=0.0)
    assert engine.last_repair_iterations == 10
    report = engine.validate_against_full(reference_max_iterations=10, reference_tol=0.0,
                                          l1_tolerance=1.0, linf_tolerance=1.0)
    assert report.within_tolerance is False  # the reference cannot converge at tol 0
    report = engine.apply_validated(batch=qm.UpdateBatch(), local_iterations=1, local_tol=0.1,
                                    full_fallback_fraction=0.1, reference_max_iterations=100,
                                    reference_tol=1e-3, l1_tolerance=1.0, linf_tolerance=1.0)
    assert report.within_tolerance

    def default(method, name: str) -> str:
        return re.search(rf"{name}: [^,)]* = ([^,)]*)", method.__doc__).group(1)

    apply_validated = qm.IncrementalPageRank.apply_validated
    assert [default(apply_validated, name) for name in (
        "local_iterations", "local_tol", "full_fallback_fraction", "reference_max_iterations",
        "reference_tol", "l1_tolerance", "linf_tolerance")] == [
            "64", "1e-10", "0.95", "500", "1e-12", "1e-06", "1e-07"]
    assert [default(qm.IncrementalPageRank.apply, name) for name in (
        "local_iterations", "tol", "full_fallback_fraction")] == ["24", "1e-09", "0.6"]
    assert [default(qm.IncrementalPageRank.recompute, name) for name in (
        "max_iterations", "tol")] == ["200", "1e-12"]
    assert [default(qm.IncrementalPageRank.validate_against_full, name) for name in (
        "reference_max_iterations", "reference_tol", "l1_tolerance", "linf_tolerance")] == [
            "500", "1e-12", "1e-06", "1e-07"]
    assert default(qm.IncrementalPageRank.__init__, "damping") == "0.85"


@pytest.mark.parametrize("call", [
    lambda e: qm.IncrementalPageRank(None),
    lambda e: e.apply(None),
    lambda e: e.apply_validated(None),
    lambda e: e.apply(qm.UpdateBatch(), -1),
    lambda e: e.apply(qm.UpdateBatch(), 2.0),
    lambda e: e.recompute(max_iterations=-1),
    lambda e: e.recompute(max_iterations=2**64),
    lambda e: e.validate_against_full(reference_max_iterations=1.5),
    lambda e: e.apply_validated(qm.UpdateBatch(), reference_max_iterations=-3),
    lambda e: e.apply(qm.UpdateBatch(), tol="small"),
], ids=["none-graph", "none-batch", "none-batch-validated", "negative-sweeps", "float-sweeps",
        "negative-cap", "cap-beyond-64-bits", "float-reference-cap", "negative-reference-cap",
        "string-tol"])
def test_argument_conversion_errors(call):
    graph, _ = build(3, cycle(3))
    engine = qm.IncrementalPageRank(graph)
    with pytest.raises(TypeError):
        call(engine)
    assert graph.version == 1


def test_values_are_fresh_copies():
    graph, _ = build(3, cycle(3))
    engine = qm.IncrementalPageRank(graph)
    first = engine.values
    first[0] = 5.0
    engine.apply(to_batch([(0, 2, True)]))
    assert engine.values[0] != 5.0 and first[0] == 5.0


# --- the full computation ---------------------------------------------------

@pytest.mark.parametrize("n, arcs, residual_l1", [
    (0, [], 0.0),
    (1, [], 0.0),
    (2, [], 0.0),
    (3, [], 0.0),
    (3, cycle(3), 0.0),
    (5, [], None),  # rounding-sized
])
def test_construction_converges_in_one_iteration(n, arcs, residual_l1):
    graph, _ = build(n, arcs)
    engine = qm.IncrementalPageRank(graph)
    assert engine.last_full_recompute_converged is True
    assert engine.last_repaired_vertices == n
    assert engine.last_repair_iterations == (1 if n else 0)
    assert len(engine.values) == n
    if residual_l1 is None:
        assert 0.0 < engine.last_residual_l1 < 1e-15
        assert engine.values == pytest.approx([1 / n] * n, abs=1e-16)
    else:
        assert engine.last_residual_l1 == residual_l1 and engine.last_residual_linf == 0.0
    if arcs:
        assert engine.values == [1 / 3] * 3


def test_recompute_with_no_iterations_leaves_uniform_vector():
    graph, _ = build(4, [(0, 1), (1, 2), (2, 0)])
    engine = qm.IncrementalPageRank(graph)
    engine.recompute(max_iterations=0)
    assert engine.values == [0.25] * 4
    assert stats(engine) == (4, 0, 0.0, 0.0, False)


@pytest.mark.parametrize("directed", [True, False])
def test_full_computation_matches_exact_replica(directed):
    rng = random.Random(11 if directed else 12)
    for _ in range(4):
        n = rng.randrange(2, 30)
        graph, model = build(n, random_arcs(rng, n, rng.randrange(0, 3 * n)), directed)
        damping = rng.choice([0.85, 0.5, 0.99])
        engine = qm.IncrementalPageRank(graph, damping)
        for cap, tol in [(1, 1e-12), (3, 0.0), (200, 1e-12), (500, 1e-9)]:
            engine.recompute(cap, tol)
            values, iterations, l1, linf, converged = replica_power_iteration(
                model, damping, cap, tol)
            assert engine.values == values
            assert stats(engine) == (n, iterations, l1, linf, converged)


# --- apply: fallbacks and statistics -----------------------------------------

def test_empty_batch_zeroes_counters_and_changes_nothing_else():
    graph, _ = build(6, cycle(6) + [(0, 3)])
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(1, 4, True)]), full_fallback_fraction=5.0)
    assert engine.last_full_recompute_converged is False and engine.last_repair_iterations > 0
    values, version = engine.values, graph.version
    engine.apply(qm.UpdateBatch())
    assert stats(engine) == (0, 0, 0.0, 0.0, False)
    assert engine.values == values and graph.version == version
    engine.recompute()
    engine.apply(qm.UpdateBatch())
    assert stats(engine) == (0, 0, 0.0, 0.0, True)


@pytest.mark.parametrize("n, fraction, last_local, first_fallback", [
    (3, 0.6, None, 2),  # 0.6 × 3 is just below 1.8: limit 1
    (10, 0.6, 5, 6),
    (1000, 0.6, 599, 600),
    (10, 1.05, 9, 10),  # 10.5 truncates to 10
    (10, 2.0, 10, None),
    (10, math.inf, 10, None),  # saturates at 2**64 - 1
    (10, 1e30, 10, None),
    (10, math.nan, None, 2),  # not a number: limit 1
    (10, -1.0, None, 2),
], ids=lambda value: str(value))
def test_fallback_limit_on_seed_count(n, fraction, last_local, first_fallback):
    graph, _ = build(n, cycle(n))
    engine = qm.IncrementalPageRank(graph)
    if last_local is not None:
        engine.apply(seed_chain(last_local), 0, full_fallback_fraction=fraction)
        assert stats(engine) == (last_local, 0, 0.0, 0.0, False)
    if first_fallback is not None:
        engine.apply(seed_chain(first_fallback), 0, full_fallback_fraction=fraction)
        assert engine.last_repaired_vertices == n
        assert engine.last_full_recompute_converged is True


def test_touched_count_reaching_limit_falls_back():
    # Directed 10-cycle plus a new chord 0→5: seeds {0, 1, 5}; the change
    # spreads one vertex per sweep along each branch.
    graph, model = build(10, cycle(10))
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(0, 5, True)]), local_iterations=1)
    assert engine.last_repaired_vertices == 5  # seeds plus 2 and 6
    assert engine.last_repair_iterations == 1 and engine.last_full_recompute_converged is False
    assert engine.last_residual_linf > 1e-9

    graph, model = build(10, cycle(10))
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(0, 5, True)]))  # 7 touched after sweep 2 ≥ limit 6
    assert engine.last_repaired_vertices == 10 and engine.last_full_recompute_converged is True
    model.apply([(0, 5, True)])
    assert engine.values == replica_power_iteration(model, 0.85, 200, 1e-12)[0]


def test_local_repair_runs_out_of_sweeps_without_fallback():
    graph, _ = build(10, cycle(10))
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(0, 5, True)]), full_fallback_fraction=2.0)
    assert engine.last_repair_iterations == 24
    assert engine.last_repaired_vertices == 10
    assert engine.last_full_recompute_converged is False
    assert 0.0 < engine.last_residual_linf <= engine.last_residual_l1


@pytest.mark.parametrize("directed, arcs, records, falls_back", [
    (True, cycle(3) + [(0, 3)], [(3, 1, True)], True),  # first out-arc of 3
    (True, cycle(3) + [(3, 1)], [(3, 1, False)], True),  # last out-arc of 3
    (True, cycle(4), [(6, 0, True)], True),  # out of a vertex beyond the old count
    (False, cycle(3), [(0, 3, True)], True),  # undirected: 3 gains its first edge
    (False, [(0, 1), (1, 2), (2, 3)], [(2, 3, False), (1, 3, True)], False),  # 3 regains one
    (True, cycle(4) + [(4, 0)], [(4, 0, True), (4, 0, False)], True),  # 4 loses its only arc
    (True, cycle(4) + [(0, 4)], [(4, 1, True), (4, 1, False)], False),  # 4 stays dangling
], ids=["first-out-arc", "last-out-arc", "new-source", "undirected-target", "lost-and-regained",
        "present-arc-reinserted-and-removed", "absent-arc-inserted-and-removed"])
def test_dangling_status_change_recomputes(directed, arcs, records, falls_back):
    n = max(max(arc) for arc in arcs) + 1
    graph, model = build(n, arcs, directed)
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch(records), local_iterations=0, full_fallback_fraction=100.0)
    model.apply(records)
    assert engine.last_full_recompute_converged is falls_back
    if falls_back:
        expected = replica_power_iteration(model, 0.85, 200, 1e-12)
        assert engine.values == expected[0]
        assert stats(engine) == (model.vertex_count, *expected[1:])


def test_removing_absent_arc_seeds_endpoints_and_advances_version():
    graph, _ = build(8, cycle(8) + [(0, 4)])
    engine = qm.IncrementalPageRank(graph)
    values = engine.values
    engine.apply(to_batch([(0, 6, False)]), 0, full_fallback_fraction=100.0)
    assert graph.version == 2
    assert engine.last_repaired_vertices == 4  # 0, 6 and the out-neighbours 1, 4
    assert engine.values == values


def test_dangling_frontier_vertex_that_moves_recomputes():
    # 0 → 1 → 2 → 0 and 1 → 3; 3 is dangling. Adding 2 → 1 moves 1, whose
    # change reaches 3 in the second sweep.
    arcs = [(0, 1), (1, 2), (2, 0), (1, 3)]
    graph, _ = build(4, arcs)
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(2, 1, True)]), local_iterations=1, full_fallback_fraction=2.0)
    assert engine.last_full_recompute_converged is False
    graph, model = build(4, arcs)
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(2, 1, True)]), local_iterations=2, full_fallback_fraction=2.0)
    assert engine.last_full_recompute_converged is True
    model.apply([(2, 1, True)])
    expected = replica_power_iteration(model, 0.85, 200, 1e-12)
    assert engine.values == expected[0]
    assert stats(engine) == (4, *expected[1:])


def test_no_sweeps_grows_values_with_uniform_entries():
    graph, _ = build(10, cycle(10))
    engine = qm.IncrementalPageRank(graph)
    values = engine.values
    engine.apply(to_batch([(0, 12, False)]), local_iterations=0)
    assert graph.vertex_count == 13
    assert engine.values == values + [1 / 13] * 3
    assert stats(engine) == (3, 0, 0.0, 0.0, False)  # 0, 12 and 1


def test_local_sweep_adds_dangling_mass():
    # Directed: 0 → 1 → 2 → 0, 2 → 3, 4 → 0; 3 and 5 are dangling. One sweep
    # after inserting 4 → 1 recomputes the seeds {4, 1, 0} from the values of
    # the previous computation, dangling mass included.
    arcs = [(0, 1), (1, 2), (2, 0), (2, 3), (4, 0)]
    graph, model = build(6, arcs)
    damping = 0.85
    engine = qm.IncrementalPageRank(graph, damping)
    old = engine.values
    engine.apply(to_batch([(4, 1, True)]), local_iterations=1, tol=1.0,
                 full_fallback_fraction=2.0)
    model.apply([(4, 1, True)])
    n = 6
    dangling_mass = old[3] + old[5]
    out_degree = {u: len(model.out.get(u, ())) for u in range(n)}
    expected = list(old)
    for x in (0, 1, 4):
        s = 0.0
        for u in sorted(u for u in range(n) if x in model.out.get(u, ())):
            s += old[u] / out_degree[u]
        expected[x] = s * damping + damping * dangling_mass / n + (1 - damping) / n
    assert engine.values == expected
    deltas = [abs(expected[x] - old[x]) for x in (0, 1, 4)]
    assert engine.last_residual_l1 == deltas[0] + deltas[1] + deltas[2]
    assert stats(engine)[:2] == (3, 1)


# --- values shorter than the graph ------------------------------------------

def test_graph_grown_elsewhere():
    graph, _ = build(4, cycle(4))
    engine = qm.IncrementalPageRank(graph)
    graph.apply(to_batch([(3, 5, True)]))
    assert len(engine.values) == 4

    report = engine.validate_against_full()
    assert report.l1_error == math.inf and report.linf_error == math.inf
    assert report.reference_converged and not report.within_tolerance
    assert engine.validate_against_full(l1_tolerance=math.inf,
                                        linf_tolerance=math.inf).within_tolerance

    engine.apply(to_batch([(5, 5, False)]), local_iterations=0, full_fallback_fraction=100.0)
    assert engine.values[4:] == [1 / 6, 1 / 6]
    engine.recompute()
    assert len(engine.values) == 6

    graph.apply(to_batch([(6, 0, True)]))
    report = engine.apply_validated(qm.UpdateBatch())
    assert report.fallback_applied and not report.within_tolerance
    assert report.l1_error == math.inf
    assert len(engine.values) == 7 and engine.last_repaired_vertices == 7


# --- validation ------------------------------------------------------------

def test_validation_after_full_computation_is_exact():
    rng = random.Random(3)
    graph, _ = build(40, random_arcs(rng, 40, 90))
    engine = qm.IncrementalPageRank(graph)
    assert engine.last_full_recompute_converged
    before = (engine.values, stats(engine), graph.version)
    report = engine.validate_against_full()
    assert (report.l1_error, report.linf_error) == (0.0, 0.0)
    assert report.within_tolerance and report.reference_converged
    assert not report.fallback_applied
    assert report.reference_iterations == engine.last_repair_iterations
    assert report.local_residual_l1 == report.reference_residual_l1 == engine.last_residual_l1
    assert report.local_residual_linf == report.reference_residual_linf
    assert (engine.values, stats(engine), graph.version) == before


def test_validation_reports_local_state_and_reference():
    graph, model = build(10, cycle(10))
    engine = qm.IncrementalPageRank(graph)
    engine.apply(to_batch([(0, 5, True)]), local_iterations=3, full_fallback_fraction=2.0)
    model.apply([(0, 5, True)])
    values = engine.values
    report = engine.validate_against_full(reference_max_iterations=7, reference_tol=0.0,
                                          l1_tolerance=math.inf, linf_tolerance=math.inf)
    assert report.local_residual_l1 == engine.last_residual_l1 > 0.0
    assert report.local_residual_linf == engine.last_residual_linf
    assert report.reference_iterations == 7 and not report.reference_converged
    assert not report.within_tolerance and not report.fallback_applied
    reference = engine.validate_against_full()
    reference_values = replica_power_iteration(model, 0.85, 500, 1e-12)[0]
    errors = [abs(a - b) for a, b in zip(values, reference_values)]
    assert reference.l1_error == pytest.approx(sum(errors), rel=1e-12)
    assert reference.linf_error == max(errors)


@pytest.mark.parametrize("l1_tolerance, linf_tolerance", [
    (math.nan, 1.0), (1.0, math.nan), (math.nan, math.nan), (-1.0, 1.0)])
def test_nan_or_unreachable_tolerance_is_never_within(l1_tolerance, linf_tolerance):
    graph, _ = build(5, cycle(5))
    engine = qm.IncrementalPageRank(graph)
    assert not engine.validate_against_full(l1_tolerance=l1_tolerance,
                                            linf_tolerance=linf_tolerance).within_tolerance
    values = engine.values
    report = engine.apply_validated(qm.UpdateBatch(), l1_tolerance=l1_tolerance,
                                    linf_tolerance=linf_tolerance)
    assert report.fallback_applied and engine.values == values


def test_validation_on_empty_graph():
    engine = qm.IncrementalPageRank(qm.Graph())
    assert engine.values == [] and engine.last_full_recompute_converged
    report = engine.validate_against_full()
    assert (report.l1_error, report.linf_error, report.reference_iterations) == (0.0, 0.0, 0)
    assert report.reference_converged and report.within_tolerance


def test_apply_validated_adopts_unconverged_reference():
    graph, model = build(6, cycle(6) + [(0, 3)])
    engine = qm.IncrementalPageRank(graph)
    report = engine.apply_validated(qm.UpdateBatch(), reference_max_iterations=0)
    assert report.fallback_applied and not report.reference_converged
    assert report.l1_error > 0.0
    assert engine.values == [1 / 6] * 6
    assert stats(engine) == (6, 0, 0.0, 0.0, False)

    # However small the errors, a reference that did not converge replaces the vector.
    report = engine.apply_validated(to_batch([(1, 4, True)]), reference_max_iterations=3,
                                    l1_tolerance=math.inf, linf_tolerance=math.inf)
    model.apply([(1, 4, True)])
    assert report.fallback_applied and not report.within_tolerance
    expected = replica_power_iteration(model, 0.85, 3, 1e-12)
    assert engine.values == expected[0]
    assert stats(engine) == (6, *expected[1:])
    assert report.reference_iterations == 3


def test_apply_validated_keeps_a_good_repair():
    graph, _ = ring_with_dangling(random.Random(5), 400, 40, 0, directed=False)
    engine = qm.IncrementalPageRank(graph, 0.5)
    report = engine.apply_validated(to_batch([(7, 150, True)]))
    assert engine.last_full_recompute_converged is False  # a local repair
    assert report.within_tolerance and not report.fallback_applied
    assert report.local_residual_linf == engine.last_residual_linf <= 1e-10
    assert 0.0 < report.l1_error <= 1e-6


# --- differential runs -------------------------------------------------------

def ring_with_dangling(rng: random.Random, core: int, isolated: int, hanging: int,
                       directed: bool) -> tuple[qm.Graph, EdgeSetModel]:
    """A ring lattice on the core (i to i + 1 and i + 2), so that a change
    spreads a few vertices per sweep, plus dangling vertices: `hanging` with an
    arc in from the core, then `isolated` ones."""
    arcs = [(i, (i + k) % core) for i in range(core) for k in (1, 2)]
    arcs += [(rng.randrange(core), core + j) for j in range(hanging)]
    return build(core + hanging + isolated, arcs, directed)


@pytest.mark.parametrize("kind, directed, damping, seed", [
    ("random", True, 0.85, 1), ("random", False, 0.85, 2), ("ring", True, 0.5, 3),
    ("ring", False, 0.5, 4), ("ring", True, 0.85, 5)])
def test_apply_validated_agrees_with_numpy(kind, directed, damping, seed):
    rng = random.Random(seed)
    if kind == "random":
        graph, model = build(150, random_arcs(rng, 150, 300), directed)
    else:
        graph, model = ring_with_dangling(rng, 400, 40, 4, directed)
    engine = qm.IncrementalPageRank(graph, damping)
    outcomes = set()
    for _ in range(30):
        records = random_records(rng, model.vertex_count, rng.randrange(0, 8),
                                 present=model.edges())
        report = engine.apply_validated(to_batch(records))
        model.apply(records)
        assert graph.version == model.version
        oracle = numpy_pagerank(model, damping)
        errors = np.abs(np.array(engine.values) - oracle)
        assert errors.sum() <= 1e-6 + 1e-9 and errors.max() <= 1e-7 + 1e-10
        assert report.reference_converged
        assert report.within_tolerance != report.fallback_applied
        if report.fallback_applied:
            outcomes.add("validation fell back")
            assert engine.last_full_recompute_converged and errors.max() <= 1e-10
        elif engine.last_full_recompute_converged:
            outcomes.add("apply fell back")
        else:
            outcomes.add("repair kept")
            assert report.l1_error == pytest.approx(errors.sum(), abs=1e-10)
            assert report.local_residual_linf == engine.last_residual_linf
    assert "apply fell back" in outcomes
    if kind == "ring" and damping == 0.5:
        assert "repair kept" in outcomes


@pytest.mark.parametrize("directed, seed", [(True, 21), (False, 22)])
def test_converged_local_repair_with_dangling_vertices_agrees_with_numpy(directed, seed):
    # Damping 0.5 lets most repairs settle within the default 24 sweeps.
    rng = random.Random(seed)
    core, damping, tol = 1000, 0.5, 1e-9
    graph, model = ring_with_dangling(rng, core, 190, 10, directed)
    engine = qm.IncrementalPageRank(graph, damping)
    converged_repairs = 0
    for _ in range(40):
        core_edges = [(u, v) for u, v in model.edges() if u < core and v < core]
        records = random_records(rng, core, rng.randrange(1, 4), new_vertex_fraction=0.0,
                                 present=core_edges)
        engine.apply(to_batch(records), tol=tol)
        model.apply(records)
        oracle = numpy_pagerank(model, damping)
        errors = np.abs(np.array(engine.values) - oracle)
        if engine.last_full_recompute_converged:
            assert errors.max() <= 1e-10
            continue
        if engine.last_residual_linf > tol:
            engine.recompute()
            continue  # ran out of sweeps
        converged_repairs += 1
        assert errors.sum() <= 1e-6 and errors.max() <= 1e-7
        engine.recompute()  # each repair starts from a full computation
    assert converged_repairs >= 10
