"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import traversal

SCENARIOS = {
    "traversal": traversal.run,
}
