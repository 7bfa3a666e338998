// The components labelling by its plain rules, on an ArcModel: every arc
// united in ascending (tail, head) order at construction, and per batch the
// trees a removal names found by a find of every labelled vertex, dissolved,
// and re-united over their own arcs after the batch, then the batch's
// surviving insertions united. Even labels gone stale (a model changed by
// another path) come out exactly as the analytic's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "arc_model.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh::test_support {

struct LiteralComponents {
    std::vector<VertexId> parent;
    std::vector<std::uint8_t> rank;
    std::uint64_t last_repaired = 0;

    explicit LiteralComponents(const ArcModel& model) {
        grow(model.vertex_count());
        for (std::uint64_t i = 0; i < model.vertex_count(); ++i) {
            for (VertexId w : model.out[i]) unite(model, static_cast<VertexId>(i), w);
        }
        last_repaired = model.vertex_count();
    }

    // Vertices the model gained start as their own roots.
    void grow(std::uint64_t n) {
        for (std::uint64_t i = parent.size(); i < n; ++i)
            parent.push_back(static_cast<VertexId>(i));
        rank.resize(std::max<std::size_t>(rank.size(), n), 0);
    }

    VertexId find(VertexId x) {
        VertexId root = x;
        while (parent[root] != root) root = parent[root];
        while (parent[x] != root) x = std::exchange(parent[x], root);
        return root;
    }

    // The label of v, labelling vertices the model gained first.
    VertexId component(const ArcModel& model, VertexId v) {
        grow(model.vertex_count());
        return find(v);
    }

    void unite(const ArcModel& model, VertexId a, VertexId b) {
        grow(model.vertex_count());
        const VertexId ra = find(a);
        const VertexId rb = find(b);
        if (ra == rb) return;
        if (rank[ra] < rank[rb]) {
            parent[ra] = rb;
        } else {
            parent[rb] = ra;
            if (rank[ra] == rank[rb]) ++rank[ra];
        }
    }

    // model is the graph before the batch; it is changed here.
    void apply(ArcModel& model, const UpdateBatch& batch) {
        const std::uint64_t c = parent.size();
        std::set<VertexId> touched_roots;
        for (const EdgeUpdate& r : batch.updates()) {
            if (!r.insert && r.u < c && r.v < c) {
                touched_roots.insert(find(r.u));
                touched_roots.insert(find(r.v));
            }
        }
        std::vector<std::uint8_t> rebuild(c, 0);
        last_repaired = 0;
        if (!touched_roots.empty()) {
            for (std::uint64_t i = 0; i < c; ++i) {
                if (touched_roots.contains(find(static_cast<VertexId>(i)))) {
                    rebuild[i] = 1;
                    ++last_repaired;
                }
            }
        }
        model.apply(batch);
        grow(model.vertex_count());
        if (!touched_roots.empty()) {
            for (std::uint64_t i = 0; i < c; ++i) {
                if (rebuild[i]) {
                    parent[i] = static_cast<VertexId>(i);
                    rank[i] = 0;
                }
            }
            // An arc from a flagged vertex to an unflagged or new one was
            // inserted by this batch; the insertions below unite it.
            for (std::uint64_t j = 0; j < c; ++j) {
                if (!rebuild[j]) continue;
                for (VertexId x : model.out[j]) {
                    if (x < c && rebuild[x]) unite(model, static_cast<VertexId>(j), x);
                }
            }
        }
        // An insertion undone later in the batch leaves its endpoints apart.
        for (const EdgeUpdate& r : batch.updates()) {
            if (r.insert && model.has_arc(r.u, r.v)) unite(model, r.u, r.v);
        }
    }
};

}  // namespace quillmarsh::test_support
