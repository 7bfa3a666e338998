"""Benchmark scenarios by name; each returns the tables it measured."""

from bench.scenarios import (cores_triangles, graph_updates, ingest, pagerank, partitioned, stream,
                             traversal, weighted, windows)

SCENARIOS = {
    "graph_updates": graph_updates.run,
    "traversal": traversal.run,
    "cores_triangles": cores_triangles.run,
    "pagerank": pagerank.run,
    "weighted": weighted.run,
    "ingest": ingest.run,
    "stream": stream.run,
    "partitioned": partitioned.run,
    "windows": windows.run,
}
