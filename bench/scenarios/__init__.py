"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import graph_updates, pagerank, traversal, weighted

SCENARIOS = {
    "graph_updates": graph_updates.run,
    "traversal": traversal.run,
    "pagerank": pagerank.run,
    "weighted": weighted.run,
}
