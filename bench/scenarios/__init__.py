"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import cores_triangles

SCENARIOS = {
    "cores_triangles": cores_triangles.run,
}
