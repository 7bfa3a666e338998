"""Benchmark scenarios by name; each returns the tables it measured."""

SCENARIOS = {}
