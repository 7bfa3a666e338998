"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import graph_updates

SCENARIOS = {
    "graph_updates": graph_updates.run,
}
