"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import pagerank

SCENARIOS = {
    "pagerank": pagerank.run,
}
