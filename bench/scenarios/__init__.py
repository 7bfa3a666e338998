"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import weighted

SCENARIOS = {
    "weighted": weighted.run,
}
