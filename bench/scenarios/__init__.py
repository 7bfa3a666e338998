"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import ingest

SCENARIOS = {
    "ingest": ingest.run,
}
