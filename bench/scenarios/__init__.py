"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import graph_updates, weighted

SCENARIOS = {
    "graph_updates": graph_updates.run,
    "weighted": weighted.run,
}
