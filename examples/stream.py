"""Streams a few batches of edges into a graph and prints what changed."""

import quillmarsh


def main() -> None:
    graph = quillmarsh.Graph(4)
    print(f"start: {graph.vertex_count} vertices, version {graph.version}")
    steps = [
        ("a path 0-1-2-3", [(0, 1, True), (1, 2, True), (2, 3, True)]),
        ("close a cycle, reach a new vertex 5", [(3, 0, True), (2, 5, True)]),
        ("cut 1-2, add then remove 0-2 in one batch", [(1, 2, False), (0, 2, True), (0, 2, False)]),
    ]
    for label, records in steps:
        batch = quillmarsh.UpdateBatch()
        for u, v, insert in records:
            (batch.add if insert else batch.remove)(u, v)
        graph.apply(batch)
        rows = ", ".join(f"{u}: {graph.neighbors(u)}" for u in range(graph.vertex_count))
        print(f"{label}\n  version {graph.version}, {graph.vertex_count} vertices; {rows}")


if __name__ == "__main__":
    main()
