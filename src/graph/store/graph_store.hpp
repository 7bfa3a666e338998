// What the unweighted and the weighted dynamic graph keep and do alike: their
// out-rows and (directed) in-rows, the counters of versions and writes, growth,
// and the start of the grouped path.
//
// Holds: GraphStore, a CRTP base of DynamicGraph and WeightedDynamicGraph.
// Preconditions: Derived has apply_in_order(batch), the record path.
// Cost: growth reserves the headers before it changes any row.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "graph/final_edge_states.hpp"
#include "graph/invariant_check.hpp"
#include "graph/store/row_maintenance.hpp"

namespace quillmarsh {

template <class Derived, class OutRows, class InRows>
class GraphStore {
  public:
    std::uint64_t vertex_count() const { return out_.size(); }
    std::uint64_t version() const { return version_; }
    // Counts the calls that may have changed the graph. Unlike version it also
    // moves for a batch cut short by a failure and for records written one at
    // a time, so an analytic that finds it where its own last write left it
    // knows that the graph changed through that analytic alone.
    std::uint64_t writes() const { return writes_; }
    bool directed() const { return directed_; }

    void ensure_vertices(std::uint64_t n) {
        if (n <= vertex_count()) return;
        ++writes_;
        out_.reserve_rows(n);
        if (directed_) in_.reserve_rows(n);
        out_.grow(n);
        if (directed_) in_.grow(n);
    }

    // Storage, for tests and diagnostics.
    const OutRows& out_structure() const { return out_; }
    std::uint64_t out_base_edges() const { return out_base_edges_; }

    // Bytes the graph's arrays hold (capacity, not only what is in use).
    std::uint64_t memory_bytes() const {
        return sizeof(Derived) + out_.memory_bytes() + (directed_ ? in_.memory_bytes() : 0);
    }

  protected:
    explicit GraphStore(bool directed) : directed_(directed) {}

    // Records per window of the record path: the base rows of a window's
    // records are searched together.
    static constexpr std::size_t search_window = 32;

    // The vertex count that takes in both ends of a record.
    template <class Record>
    static std::uint64_t vertices_for(const Record& record) {
        return std::uint64_t{std::max(record.u, record.v)} + 1;
    }

    // Grows the graph to take in both ends of a record about to be applied.
    // The record path searches a window's base rows before it applies them,
    // and a row the record grows is empty, as its search found it.
    template <class Record>
    void grow_for(const Record& record) {
        ensure_vertices(vertices_for(record));
    }

    // Makes room for an arc's planned changes of its out-row (first) and of
    // its in-row or, undirected, its mirror (second, a change of second_rows:
    // in_ or out_), then commits both; each change may list dirty_entries rows
    // (2 where both rows are out-rows). Room for the second row is made second:
    // making it may relocate the first row's run when both rows share the
    // out-structure, which leaves the positions planned within that run valid.
    template <class SecondRows, class OutChange, class SecondChange>
    void commit_arc_changes(SecondRows& second_rows, const OutChange& first,
                            const SecondChange& second, std::uint64_t dirty_entries) {
        out_.reserve(first, dirty_entries);
        second_rows.reserve(second, dirty_entries);
        out_.commit(first);
        second_rows.commit(second);
    }

    // Starts the grouped path of a batch: grows the graph to the ids the
    // batch names and returns the packing of its arcs. Returns nothing for an
    // empty batch, and for one that the record path must take, which it
    // applies so: packed arcs hold ids below 2^31, and a graph that large is
    // left to the record path, like a growth that cannot be allocated, since
    // the record path applies the records before the one that fails, then
    // fails as it does.
    template <class Batch>
    std::optional<PackedArcs> start_grouped(const Batch& batch) {
        if (batch.empty()) return std::nullopt;
        ++writes_;
        std::uint64_t needed = 0;
        for (const auto& record : batch.updates()) needed = std::max(needed, vertices_for(record));
        bool grown = needed <= std::uint64_t{1} << 31;
        if (grown) {
            try {
                ensure_vertices(needed);
            } catch (const std::bad_alloc&) {
                grown = false;
            }
        }
        if (!grown) {
            static_cast<Derived&>(*this).apply_in_order(batch);
            return std::nullopt;
        }
        return PackedArcs{static_cast<unsigned>(std::bit_width(needed - 1))};
    }

    // The in-rows, or null for an undirected graph, whose one structure
    // serves as both.
    InRows* in_rows_or_null() { return directed_ ? &in_ : nullptr; }

    // The upkeep after a batch that both graphs share.
    void maintain_rows() { RowMaintenance::run(out_, in_rows_or_null(), out_base_edges_); }

    bool directed_;
    OutRows out_;
    InRows in_;  // directed graphs only
    std::uint64_t out_base_edges_ = 0;
    std::uint64_t version_ = 0;
    std::uint64_t writes_ = 0;
};

}  // namespace quillmarsh
