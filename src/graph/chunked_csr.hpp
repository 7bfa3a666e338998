// Base rows of one adjacency structure, stored as compressed rows cut into
// chunks of 65,536 consecutive vertices.
//
// Growing the vertex set touches only the last chunk and the chunk array, never
// one offsets array spanning every vertex. Rows are created empty; a vertex's
// base content lives in its rebuilt row once it has one, so the chunks supply the
// vertex count and the empty fallback row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/update_batch.hpp"

namespace quillmarsh {

// Grows a vector's capacity to at least n, doubling so that a stream of small
// growths stays amortised constant; a request far beyond the current size is
// made exactly, so an impossible size fails at once.
template <class T>
void reserve_geometric(std::vector<T>& values, std::uint64_t n) {
    if (n <= values.capacity()) return;
    values.reserve(std::max<std::uint64_t>(n, 2 * values.capacity()));
}

struct CsrChunk {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<VertexId> targets;
};

struct ChunkedCsr {
    static constexpr std::uint64_t chunk_vertices = 65536;

    std::vector<CsrChunk> chunks;
    std::uint64_t size = 0;

    std::span<const VertexId> row(std::uint64_t x) const {
        if (x >= size) return {};
        const CsrChunk& chunk = chunks[x / chunk_vertices];
        const std::uint64_t i = x - chunk.first;
        return {chunk.targets.data() + chunk.offsets[i], chunk.offsets[i + 1] - chunk.offsets[i]};
    }

    // New chunks for growing to n vertices, allocated but not yet visible.
    struct Growth {
        std::uint64_t target_size = 0;
        std::vector<CsrChunk> fresh_chunks;
    };

    // Allocates everything growing to n needs; changes nothing visible.
    Growth prepare_growth(std::uint64_t n) {
        Growth growth{n, {}};
        if (n <= size) return growth;
        const std::uint64_t chunk_count = (n + chunk_vertices - 1) / chunk_vertices;
        reserve_geometric(chunks, chunk_count);
        if (!chunks.empty()) {
            CsrChunk& last = chunks.back();
            reserve_geometric(last.offsets, std::min(n - last.first, chunk_vertices) + 1);
        }
        growth.fresh_chunks.reserve(chunk_count - chunks.size());
        for (std::uint64_t first = chunks.size() * chunk_vertices; first < n;
             first += chunk_vertices) {
            const std::uint64_t count = std::min(n - first, chunk_vertices);
            growth.fresh_chunks.push_back(
                {first, count, std::vector<std::uint64_t>(count + 1), {}});
        }
        return growth;
    }

    // Makes a prepared growth visible; allocates nothing.
    void commit_growth(Growth&& growth) noexcept {
        if (growth.target_size <= size) return;
        if (!chunks.empty()) {
            CsrChunk& last = chunks.back();
            last.count = std::min(growth.target_size - last.first, chunk_vertices);
            last.offsets.resize(last.count + 1, last.targets.size());
        }
        for (CsrChunk& chunk : growth.fresh_chunks) chunks.push_back(std::move(chunk));
        size = growth.target_size;
    }
};

}  // namespace quillmarsh
