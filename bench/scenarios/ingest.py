"""Building a graph from arrays: an R-MAT edge array, its symmetric SciPy CSR
form and an Arrow table of it, against igraph, NetworKit, SciPy's COO-to-CSR
conversion and NetworkX (on a tenth of the edges); then one batch of
insertions that all share a hub endpoint.

Times are medians in this process, with every builder's answer checked on a
sample of vertices first (builders slower than 5 s are timed once). Peak
memory is measured in a fresh subprocess per builder, which loads only its
own input from files written once.
"""

from __future__ import annotations

import json
import random
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import quillmarsh
from bench.generators import rmat_edges
from bench.harness import Table, check, format_seconds, median_seconds, optional_peer

FULL_SCALE, FULL_EDGES = 20, 16_000_000
SMALL_SCALE, SMALL_EDGES = 14, 160_000
HUB_INSERTIONS = 100_000


# --- Builders: each takes the inputs dict and returns a graph ---------------

def build_ours_numpy(inputs):
    return quillmarsh.from_numpy_edges(inputs["edges"])


def build_ours_csr(inputs):
    return quillmarsh.from_scipy_csr(inputs["csr"])


def build_ours_arrow(inputs):
    return quillmarsh.from_arrow_table(inputs["table"])


def build_igraph(inputs):
    import igraph
    return igraph.Graph(inputs["n"], inputs["edges"])


def build_networkit(inputs):
    nk = optional_peer("networkit")
    edges = inputs["edges"]
    return nk.GraphFromCoo((edges[:, 0], edges[:, 1]), n=inputs["n"])


def build_scipy(inputs):
    """The symmetric adjacency matrix in CSR form, from COO."""
    import scipy.sparse as sp
    edges = inputs["edges"]
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    ones = np.ones(len(rows), dtype=np.int8)
    return sp.coo_matrix((ones, (rows, cols)), shape=(inputs["n"], inputs["n"])).tocsr()


def build_networkx(inputs):
    import networkx as nx
    graph = nx.Graph()
    graph.add_nodes_from(range(inputs["n"]))
    graph.add_edges_from(inputs["tenth"].tolist())
    return graph


# (label, input shown in the table, builder, peer module needed, input keys)
BUILDERS = [
    ("quillmarsh from_numpy_edges", "edge array", build_ours_numpy, None, ["edges"]),
    ("quillmarsh from_scipy_csr", "symmetric CSR", build_ours_csr, None, ["csr"]),
    ("quillmarsh from_arrow_table", "Arrow table", build_ours_arrow, None, ["table"]),
    ("igraph Graph(n, edges)", "edge array", build_igraph, "igraph", ["edges"]),
    ("NetworKit GraphFromCoo", "edge array", build_networkit, "networkit", ["edges"]),
    ("SciPy COO to CSR", "edge array", build_scipy, "scipy", ["edges"]),
    ("NetworkX add_edges_from", "a tenth of the edges", build_networkx, "networkx", ["tenth"]),
]


def neighbor_sets(graph, vertices) -> list[set[int]]:
    """Neighbour sets of the vertices, whatever the library."""
    if isinstance(graph, quillmarsh.Graph):
        return [set(graph.neighbors(v)) for v in vertices]
    kind = type(graph).__module__.split(".")[0]
    if kind == "igraph":
        return [set(graph.neighbors(v)) for v in vertices]
    if kind == "networkit":
        return [set(graph.iterNeighbors(v)) for v in vertices]
    if kind == "scipy":
        return [set(graph.indices[graph.indptr[v]:graph.indptr[v + 1]].tolist())
                for v in vertices]
    return [set(graph.adj[v]) for v in vertices]  # NetworkX


# --- Inputs, written to files for the memory subprocesses -------------------

def write_inputs(folder: Path, scale: int, edge_count: int) -> None:
    edges = rmat_edges(scale, edge_count)
    np.save(folder / "edges.npy", edges)
    csr = build_scipy({"edges": edges, "n": 1 << scale})
    np.save(folder / "indptr.npy", csr.indptr)
    np.save(folder / "indices.npy", csr.indices)
    (folder / "n").write_text(str(1 << scale))


def load_inputs(folder: Path, keys) -> dict:
    inputs = {"n": int((folder / "n").read_text())}
    if "edges" in keys or "table" in keys or "tenth" in keys:
        edges = np.load(folder / "edges.npy")
        if "edges" in keys:
            inputs["edges"] = edges
        if "tenth" in keys:
            inputs["tenth"] = edges[: len(edges) // 10].copy()
        if "table" in keys:
            import pyarrow as pa
            inputs["table"] = pa.table({"src": edges[:, 0], "dst": edges[:, 1]})
    if "csr" in keys:
        import scipy.sparse as sp
        indices = np.load(folder / "indices.npy")
        data = np.ones(len(indices), dtype=np.int8)
        inputs["csr"] = sp.csr_matrix((data, indices, np.load(folder / "indptr.npy")),
                                      shape=(inputs["n"], inputs["n"]))
    return inputs


def peak_rss_mb() -> float:
    """This process's peak resident size. Linux's VmHWM starts afresh at exec,
    whereas ru_maxrss keeps the forking parent's size."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure_memory(label: str, folder: Path) -> tuple[float, float]:
    """Peak RSS of a fresh process that loads the builder's input and builds
    once, and how much of it the build added over the loaded input."""
    result = subprocess.run(
        [sys.executable, "-m", "bench.scenarios.ingest", label, str(folder)],
        capture_output=True, text=True, check=True,
        cwd=Path(__file__).resolve().parent.parent.parent)
    numbers = json.loads(result.stdout)
    return numbers["peak"], numbers["peak"] - numbers["input"]


def memory_child(label: str, folder: Path) -> None:
    _, _, build, peer, keys = next(b for b in BUILDERS if b[0] == label)
    if peer is not None:
        __import__(peer)
    inputs = load_inputs(folder, keys)
    before = peak_rss_mb()
    graph = build(inputs)
    print(json.dumps({"input": before, "peak": peak_rss_mb()}))
    del graph


# --- The scenario ------------------------------------------------------------

def checked_build(label, build, inputs, sample, reference, tenth_reference) -> None:
    graph = build(inputs)
    expected = tenth_reference if label.startswith("NetworkX") else reference
    check(neighbor_sets(graph, sample) == expected, f"{label} neighbours")


def run(small: bool) -> list[Table]:
    scale, edge_count = (SMALL_SCALE, SMALL_EDGES) if small else (FULL_SCALE, FULL_EDGES)
    repeats = 5 if small else 3
    n = 1 << scale
    builders = [b for b in BUILDERS if b[3] is None or optional_peer(b[3]) is not None]
    with tempfile.TemporaryDirectory(prefix="quillmarsh-ingest-") as name:
        folder = Path(name)
        write_inputs(folder, scale, edge_count)
        inputs = load_inputs(folder, ["edges", "csr", "table", "tenth"])
        sample = random.Random(1).sample(range(n), 300)
        hubs = np.argsort(np.bincount(inputs["edges"].ravel(), minlength=n))[-5:].tolist()
        sample += hubs

        reference = neighbor_sets(build_scipy(inputs), sample)
        tenth_reference = neighbor_sets(
            quillmarsh.from_numpy_edges(inputs["tenth"]), sample)
        seconds = {}
        for position, (label, _, build, _, _) in enumerate(builders):
            first = median_seconds(lambda: checked_build(label, build, inputs, sample, reference,
                                                         tenth_reference), repeats=1)
            seconds[label] = median_seconds(lambda: build(inputs),
                                            repeats=1 if first > 5.0 else repeats)
            # Inputs no later builder reads are dropped, to keep this process small.
            still_needed = {key for *_, keys in builders[position + 1:] for key in keys}
            for key in ("csr", "table"):
                if key not in still_needed:
                    inputs.pop(key, None)
        del inputs
        memory = {label: measure_memory(label, folder) for label, *_ in builders}

    ours = seconds[BUILDERS[0][0]]
    build_table = Table(
        f"Building a graph: R-MAT, {n:,} vertices, {edge_count:,} edges (undirected)",
        ["builder", "input", "time", "time / ours (edge array)", "peak RSS", "peak over input"])
    for label, source, *_ in builders:
        peak, added = memory[label]
        build_table.add(label, source, format_seconds(seconds[label]),
                        f"{seconds[label] / ours:.2f}x", f"{peak:,.0f} MB", f"{added:,.0f} MB")

    return [build_table, hub_table(n)]


def hub_table(n: int) -> Table:
    """One batch of insertions that all name vertex 0, onto an empty graph of
    n vertices: a single long row of changes."""
    rng = np.random.default_rng(3)
    targets = rng.integers(1, n, HUB_INSERTIONS).tolist()
    batch = quillmarsh.UpdateBatch()
    for v in targets:
        batch.add(0, v)

    state = {}
    expected = sorted(set(targets))
    table = Table(f"One batch of {HUB_INSERTIONS:,} insertions sharing the endpoint 0, "
                  f"onto {n:,} isolated vertices (graph creation untimed)", ["call", "time"])

    def fresh_graph():
        state["graph"] = quillmarsh.Graph(n)

    fresh_graph()
    state["graph"].apply(batch)
    check(state["graph"].neighbors(0) == expected, "hub neighbours")
    table.add("quillmarsh Graph.apply",
              format_seconds(median_seconds(lambda: state["graph"].apply(batch),
                                            setup=fresh_graph)))
    igraph = optional_peer("igraph")
    if igraph is not None:
        pairs = [(0, v) for v in targets]

        def fresh_peer():
            state["peer"] = igraph.Graph(n)

        fresh_peer()
        state["peer"].add_edges(pairs)
        check(sorted(set(state["peer"].neighbors(0))) == expected, "igraph hub neighbours")
        table.add("igraph Graph.add_edges",
                  format_seconds(median_seconds(lambda: state["peer"].add_edges(pairs),
                                                setup=fresh_peer)))
    return table


if __name__ == "__main__":
    memory_child(sys.argv[1], Path(sys.argv[2]))
