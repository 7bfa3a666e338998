// Incremental PageRank: the PageRank vector of one unweighted graph, kept
// current across batches of edge updates.
//
// Maintains: values()[x], the rank of x: rank flows along arcs, and the mass
// of the dangling vertices (no out-arcs) and the teleport term are spread
// uniformly over all vertices; the vector is never renormalised. It is a full
// power iteration's after construction and recompute, a local repair's
// approximation of it after apply (see apply).
// Preconditions: the graph outlives the engine, and the engine sees changes
// made to the graph by others only at its next apply or recompute.
// Cost: a full computation copies the in-arcs once, reordered for the cache
// (4 bytes per arc and about 60 per vertex), and reads each of them once per
// iteration. A local repair costs O(n) per batch (a scan for the dangling
// vertices) plus, per sweep, the in-arcs of the frontier and the out-arcs of
// the vertices that moved; its scratch (2 bytes per vertex, and lists) is kept
// between batches, so a steady stream of batches allocates nothing once it
// has grown. Validation adds a full computation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <ranges>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analytics/pagerank_validation.hpp"
#include "analytics/support/degree_order.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// The outcome of one full power iteration.
struct PowerIterationResult {
    std::vector<double> values;
    std::uint64_t iterations = 0;
    double residual_l1 = 0.0;
    double residual_linf = 0.0;
    // The last iteration's residual_linf was at or below the tolerance, or the
    // graph has no vertices.
    bool converged = false;
};

template <class Graph>
class BasicIncrementalPageRank {
  public:
    // The computation behind the constructor and every fallback of apply.
    static constexpr std::uint64_t full_max_iterations = 200;
    static constexpr double full_tol = 1e-12;

    BasicIncrementalPageRank(Graph& graph, double damping) : graph_(&graph), damping_(damping) {
        full_recompute();
    }

    const std::vector<double>& values() const { return values_; }
    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }
    std::uint64_t last_repair_iterations() const { return last_repair_iterations_; }
    double last_residual_l1() const { return last_residual_l1_; }
    double last_residual_linf() const { return last_residual_linf_; }
    bool last_full_recompute_converged() const { return last_full_recompute_converged_; }

    void recompute(std::uint64_t max_iterations, double tol) {
        adopt(power_iteration(max_iterations, tol));
    }

    void full_recompute() { adopt(power_iteration(full_max_iterations, full_tol)); }

    // Takes over a full computation's vector and its statistics.
    void adopt(PowerIterationResult result) {
        last_repaired_vertices_ = result.values.size();
        values_ = std::move(result.values);
        last_repair_iterations_ = result.iterations;
        last_residual_l1_ = result.residual_l1;
        last_residual_linf_ = result.residual_linf;
        last_full_recompute_converged_ = result.converged;
    }

    // Power iteration from the uniform vector on the graph as it is now;
    // changes nothing. Converges when an iteration's largest change is at or
    // below tol.
    //
    // Every iteration sums each vertex's in-neighbour shares in ascending
    // neighbour id, and the dangling mass and the residuals in ascending
    // vertex id, as the plain iteration does, so the results are the same to
    // the bit; only where the values and shares sit in memory differs (see
    // PullRows). The largest change does not depend on the order it is taken
    // in, and the sum of changes is only taken after the last iteration.
    PowerIterationResult power_iteration(std::uint64_t max_iterations, double tol) const {
        PowerIterationResult result;
        const std::uint64_t n = graph_->vertex_count();
        if (n == 0) {
            result.converged = true;
            return result;
        }
        const double size = static_cast<double>(n);
        const double teleport = (1.0 - damping_) / size;
        if (max_iterations == 0) {
            result.values.assign(n, 1.0 / size);
            return result;
        }
        const PullRows rows = pull_rows();
        const std::uint64_t senders = rows.divisors.size();
        // x[r] is the value of the vertex whose list is the r-th.
        std::vector<double> x(n, 1.0 / size);
        std::vector<double> next(n);
        std::vector<double> shares(senders);
        const VertexId* slots = rows.slots.get();
        for (;;) {
            double dangling_mass = 0.0;
            for (VertexId place : rows.dangling_places) dangling_mass += x[place];
            if (rows.sender_places.empty()) {
                for (std::uint64_t p = 0; p < senders; ++p) shares[p] = x[p] / rows.divisors[p];
            } else {
                for (std::uint64_t p = 0; p < senders; ++p) {
                    shares[p] = x[rows.sender_places[p]] / rows.divisors[p];
                }
            }
            const double base = (dangling_mass * damping_) / size + teleport;
            double linf = 0.0;
            for (std::uint64_t r = 0; r < n; ++r) {
                double in_shares = 0.0;
                for (std::uint64_t k = rows.offsets[r]; k < rows.offsets[r + 1]; ++k) {
                    in_shares += shares[slots[k]];
                }
                const double value = in_shares * damping_ + base;
                linf = std::max(linf, std::abs(value - x[r]));
                next[r] = value;
            }
            ++result.iterations;
            result.residual_linf = linf;
            result.converged = linf <= tol;
            if (result.converged || result.iterations == max_iterations) break;
            x.swap(next);
        }
        result.values.resize(n);
        double l1 = 0.0;
        for (std::uint64_t v = 0; v < n; ++v) {
            const VertexId r = rows.places[v];
            l1 += std::abs(next[r] - x[r]);
            result.values[v] = next[r];
        }
        result.residual_l1 = l1;
        return result;
    }

    // Applies the batch to the graph, then repairs the vector with a few
    // synchronous (Jacobi) sweeps restricted to a frontier of the vertices the
    // batch affects. A full recomputation replaces the repair when the batch
    // changes which vertices are dangling, when the touched vertices reach
    // fallback_limit(full_fallback_fraction, n), or when a dangling vertex's
    // value moves by more than tol.
    void apply(const UpdateBatch& batch, std::uint64_t local_iterations, double tol,
               double full_fallback_fraction) {
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
            last_repair_iterations_ = 0;
            last_residual_l1_ = 0.0;
            last_residual_linf_ = 0.0;
            return;
        }
        note_record_tails(batch.updates());
        graph_->apply(batch);
        const std::uint64_t n = graph_->vertex_count();
        values_.resize(n, 1.0 / static_cast<double>(n));
        if (dangling_status_changed()) {
            full_recompute();
            return;
        }
        seed_frontier(batch.updates(), n);
        const std::uint64_t limit = fallback_limit(full_fallback_fraction, n);
        const bool repaired =
            touched_vertices_.size() < limit && repair_locally(local_iterations, tol, limit, n);
        clear_marks();
        if (!repaired) full_recompute();
    }

    // Measures the vector against power_iteration(reference_max_iterations,
    // reference_tol); changes nothing.
    PageRankValidation validate_against_full(std::uint64_t reference_max_iterations,
                                             double reference_tol, double l1_tolerance,
                                             double linf_tolerance) const {
        return measure(power_iteration(reference_max_iterations, reference_tol), l1_tolerance,
                       linf_tolerance);
    }

    // apply, then measure; a measurement out of tolerance (or against a
    // reference that did not converge) adopts the reference.
    PageRankValidation apply_validated(const UpdateBatch& batch, std::uint64_t local_iterations,
                                       double local_tol, double full_fallback_fraction,
                                       std::uint64_t reference_max_iterations, double reference_tol,
                                       double l1_tolerance, double linf_tolerance) {
        apply(batch, local_iterations, local_tol, full_fallback_fraction);
        PowerIterationResult reference = power_iteration(reference_max_iterations, reference_tol);
        PageRankValidation report = measure(reference, l1_tolerance, linf_tolerance);
        if (!report.within_tolerance) {
            adopt(std::move(reference));
            report.fallback_applied = true;
        }
        return report;
    }

    // How many touched vertices end a local repair in favour of a full
    // recomputation: fraction × n truncated, at least 1; a product that is not
    // a number counts as 1, and one too large for 64 bits saturates, so that
    // the count can never reach it.
    static std::uint64_t fallback_limit(double fraction, std::uint64_t n) {
        const double product = fraction * static_cast<double>(n);
        if (std::isnan(product) || product < 1.0) return 1;
        if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(product);
    }

    // Throws std::logic_error naming the first broken invariant.
    void check_invariants() const {
        if (values_.size() > graph_->vertex_count()) {
            throw std::logic_error("more values than vertices");
        }
        if (last_repaired_vertices_ > graph_->vertex_count()) {
            throw std::logic_error("more repaired vertices than vertices");
        }
        if (last_residual_linf_ > last_residual_l1_) {
            throw std::logic_error("largest change above the sum of changes");
        }
        for (std::size_t x = 0; x < touched_.size(); ++x) {
            if (touched_[x] != 0 || in_next_frontier_[x] != 0) {
                throw std::logic_error("repair flag left set between batches");
            }
        }
    }

  private:
    // The in-neighbour lists of every vertex, flattened once for a full
    // computation and laid out for the cache. Each vertex that sends rank
    // (out-degree above 0) has a slot in the shares, given in descending
    // out-degree, so that the vertices named in most lists share few cache
    // lines. The lists are stored and summed in descending in-degree: lists
    // summed one after another then tend to name the same senders, and the
    // values are kept in that order too. A list holds the slots of its
    // in-neighbours in ascending neighbour id, the order in which they are
    // added. A dangling vertex has no out-arcs, so it is in no list. In an
    // undirected graph both orders are one: the p-th sender's list is the
    // p-th, and the dangling vertices come last, in ascending id.
    struct PullRows {
        std::vector<VertexId> places;        // where each vertex's list and value are
        std::vector<std::uint64_t> offsets;  // the r-th list: [offsets[r], offsets[r + 1])
        std::unique_ptr<VertexId[]> slots;
        std::vector<double> divisors;  // the out-degree of each slot's sender
        // The place of each slot's sender; empty where it is the slot itself.
        std::vector<VertexId> sender_places;
        std::vector<VertexId> dangling_places;  // in ascending vertex id
    };

    PullRows pull_rows() const {
        const std::uint64_t n = graph_->vertex_count();
        PullRows rows;
        std::vector<std::uint64_t> out_degrees(n);
        std::vector<VertexId> dangling;
        std::uint64_t arcs = 0;
        for (std::uint64_t v = 0; v < n; ++v) {
            out_degrees[v] = graph_->out_degree(static_cast<VertexId>(v));
            arcs += out_degrees[v];
            if (out_degrees[v] == 0) dangling.push_back(static_cast<VertexId>(v));
        }
        // Senders by descending degree, equal degrees by ascending id.
        std::vector<VertexId> slot_of(n);
        const std::vector<VertexId> by_out_degree = descending(out_degrees);
        const std::uint64_t senders = n - dangling.size();
        rows.divisors.resize(senders);
        for (std::uint64_t slot = 0; slot < senders; ++slot) {
            slot_of[by_out_degree[slot]] = static_cast<VertexId>(slot);
            rows.divisors[slot] = static_cast<double>(out_degrees[by_out_degree[slot]]);
        }
        // An undirected graph's in-degrees are its out-degrees.
        std::vector<std::uint64_t> in_degrees;
        std::vector<VertexId> vertices;  // whose list is the r-th
        if (graph_->directed()) {
            in_degrees.resize(n);
            for (std::uint64_t v = 0; v < n; ++v) {
                in_degrees[v] = graph_->in_degree(static_cast<VertexId>(v));
            }
            vertices = descending(in_degrees);
        } else {
            in_degrees = std::move(out_degrees);
            vertices = by_out_degree;
        }
        rows.places.resize(n);
        for (std::uint64_t r = 0; r < n; ++r) rows.places[vertices[r]] = static_cast<VertexId>(r);
        if (graph_->directed()) {
            rows.sender_places.resize(senders);
            for (std::uint64_t slot = 0; slot < senders; ++slot) {
                rows.sender_places[slot] = rows.places[by_out_degree[slot]];
            }
        }
        rows.dangling_places.resize(dangling.size());
        for (std::size_t i = 0; i < dangling.size(); ++i) {
            rows.dangling_places[i] = rows.places[dangling[i]];
        }
        // Each list is written where its place in the summing order puts it,
        // while the graph's rows are read in vertex order.
        std::vector<std::uint64_t> place(n);
        rows.offsets.resize(n + 1);
        for (std::uint64_t r = 0; r < n; ++r) {
            const VertexId v = vertices[r];
            place[v] = rows.offsets[r];
            rows.offsets[r + 1] = rows.offsets[r] + in_degrees[v];
        }
        rows.slots = std::make_unique_for_overwrite<VertexId[]>(arcs);
        for (std::uint64_t v = 0; v < n; ++v) {
            VertexId* slot = rows.slots.get() + place[v];
            graph_->for_each_in_neighbor(static_cast<VertexId>(v),
                                         [&](VertexId u) { *slot++ = slot_of[u]; });
        }
        return rows;
    }

    // The vertices by descending key, equal keys by ascending id (a counting
    // sort).
    static std::vector<VertexId> descending(const std::vector<std::uint64_t>& keys) {
        const std::uint64_t top = keys.empty() ? 0 : *std::max_element(keys.begin(), keys.end());
        std::vector<VertexId> order(keys.size());
        order_by_degree<std::uint64_t>(
            std::views::iota(VertexId{0}, static_cast<VertexId>(keys.size())), top,
            [&](VertexId v) { return top - keys[v]; },
            [&](VertexId v, std::uint64_t place) { order[place] = v; });
        return order;
    }

    // Lists every vertex whose out-degree a record can change (its tail; both
    // endpoints on an undirected graph), with whether it is dangling now,
    // before the batch is written.
    void note_record_tails(const std::vector<EdgeUpdate>& updates) {
        const bool directed = graph_->directed();
        record_tails_.clear();
        record_tails_.reserve(directed ? updates.size() : 2 * updates.size());
        for (const EdgeUpdate& update : updates) {
            record_tails_.emplace_back(update.u, dangling(update.u));
            if (!directed && update.v != update.u) {
                record_tails_.emplace_back(update.v, dangling(update.v));
            }
        }
    }

    // A vertex that gains its first out-arc or loses its last one moves
    // dangling mass across the whole graph: no local repair can follow it.
    bool dangling_status_changed() const {
        for (const auto& [vertex, was_dangling] : record_tails_) {
            if (dangling(vertex) != was_dangling) return true;
        }
        return false;
    }

    // The first frontier: every record's endpoints, and the out-neighbours of
    // its tail (of both endpoints on an undirected graph), whose incoming share
    // changed with the tail's out-degree. All of them count as touched.
    void seed_frontier(const std::vector<EdgeUpdate>& updates, std::uint64_t n) {
        if (touched_.size() < n) {
            touched_.resize(n, 0);
            in_next_frontier_.resize(n, 0);
        }
        clear_marks();  // a batch cut short by a failed allocation may have left some
        frontier_.clear();
        const auto seed = [this](VertexId x) {
            if (touch(x)) frontier_.push_back(x);
        };
        const bool directed = graph_->directed();
        for (const EdgeUpdate& update : updates) {
            seed(update.u);
            seed(update.v);
            graph_->for_each_out_neighbor(update.u, seed);
            if (!directed) graph_->for_each_out_neighbor(update.v, seed);
        }
    }

    // Sweeps the frontier until it is empty or local_iterations sweeps ran.
    // Returns false where the repair must give way to a full computation: a
    // dangling vertex moved by more than tol, or the touched vertices reached
    // limit.
    bool repair_locally(std::uint64_t local_iterations, double tol, std::uint64_t limit,
                        std::uint64_t n) {
        const double size = static_cast<double>(n);
        const double teleport = (1.0 - damping_) / size;
        last_repair_iterations_ = 0;
        last_residual_l1_ = 0.0;
        last_residual_linf_ = 0.0;
        last_full_recompute_converged_ = false;
        list_dangling_vertices(n);
        // Dangling vertices may only drift by at most tol without ending the
        // repair, so their total is summed again only after one of them moved.
        double dangling_share = 0.0;
        bool dangling_moved = true;
        // Ascending, so that every sweep sums its residuals in vertex order.
        std::sort(frontier_.begin(), frontier_.end());
        while (!frontier_.empty() && last_repair_iterations_ < local_iterations) {
            ++last_repair_iterations_;
            if (dangling_moved) {
                double dangling_mass = 0.0;
                for (VertexId j : dangling_vertices_) dangling_mass += values_[j];
                dangling_share = damping_ * dangling_mass / size;
            }
            const SweepEnd end = sweep(tol, dangling_share, teleport);
            if (end == SweepEnd::dangling_jumped) return false;
            dangling_moved = end == SweepEnd::dangling_moved;
            if (touched_vertices_.size() >= limit) return false;
        }
        last_repaired_vertices_ = touched_vertices_.size();
        return true;
    }

    void list_dangling_vertices(std::uint64_t n) {
        dangling_vertices_.clear();
        for (std::uint64_t x = 0; x < n; ++x) {
            if (graph_->out_degree(static_cast<VertexId>(x)) == 0) {
                dangling_vertices_.push_back(static_cast<VertexId>(x));
            }
        }
    }

    // How a sweep ended for the dangling vertices on its frontier: none
    // changed value, some moved by at most tol (their total must be summed
    // again), or one moved by more (the sweep stopped there).
    enum class SweepEnd : std::uint8_t { dangling_kept, dangling_moved, dangling_jumped };

    // One sweep: each frontier vertex, in ascending id, recomputed from its
    // in-neighbours, the dangling share and the teleport term. New values are
    // written back only after the sweep, so every read sees the sweep's
    // start. A vertex that moved by more than tol puts its out-neighbours on
    // the next frontier, which is then sorted and becomes the frontier; the
    // sweep's residuals become the last ones.
    SweepEnd sweep(double tol, double dangling_share, double teleport) {
        next_frontier_.clear();
        swept_values_.clear();
        double l1 = 0.0;
        double linf = 0.0;
        bool dangling_moved = false;
        for (VertexId x : frontier_) {
            double in_shares = 0.0;
            graph_->for_each_in_neighbor(x, [&](VertexId u) {
                const std::uint64_t degree = graph_->out_degree(u);
                if (degree != 0) in_shares += values_[u] / static_cast<double>(degree);
            });
            const double value = in_shares * damping_ + dangling_share + teleport;
            const double delta = std::abs(value - values_[x]);
            swept_values_.push_back(value);
            l1 += delta;
            linf = std::max(linf, delta);
            const bool x_dangling = graph_->out_degree(x) == 0;
            if (delta > tol) {
                if (x_dangling) return SweepEnd::dangling_jumped;
                graph_->for_each_out_neighbor(x, [&](VertexId y) {
                    if (in_next_frontier_[y] != 0) return;
                    next_frontier_.push_back(y);
                    in_next_frontier_[y] = 1;
                    touch(y);
                });
            } else if (x_dangling && value != values_[x]) {
                dangling_moved = true;
            }
        }
        for (std::size_t i = 0; i < frontier_.size(); ++i) values_[frontier_[i]] = swept_values_[i];
        for (VertexId y : next_frontier_) in_next_frontier_[y] = 0;
        std::sort(next_frontier_.begin(), next_frontier_.end());
        frontier_.swap(next_frontier_);
        last_residual_l1_ = l1;
        last_residual_linf_ = linf;
        return dangling_moved ? SweepEnd::dangling_moved : SweepEnd::dangling_kept;
    }

    // Marks x touched; true when it was not yet. The list is extended before
    // the flag is set, so that the list names every set flag.
    bool touch(VertexId x) {
        if (touched_[x] != 0) return false;
        touched_vertices_.push_back(x);
        touched_[x] = 1;
        return true;
    }

    // Returns the flags to zero through the lists that name the set ones, never
    // by clearing whole arrays. A sweep that stopped early leaves its next
    // frontier flagged.
    void clear_marks() {
        for (VertexId x : touched_vertices_) touched_[x] = 0;
        touched_vertices_.clear();
        for (VertexId y : next_frontier_) in_next_frontier_[y] = 0;
        next_frontier_.clear();
    }

    bool dangling(VertexId x) const {
        return x >= graph_->vertex_count() || graph_->out_degree(x) == 0;
    }

    PageRankValidation measure(const PowerIterationResult& reference, double l1_tolerance,
                               double linf_tolerance) const {
        PageRankValidation report;
        report.local_residual_l1 = last_residual_l1_;
        report.local_residual_linf = last_residual_linf_;
        report.reference_residual_l1 = reference.residual_l1;
        report.reference_residual_linf = reference.residual_linf;
        report.reference_iterations = reference.iterations;
        report.reference_converged = reference.converged;
        const std::size_t common = std::min(values_.size(), reference.values.size());
        for (std::size_t i = 0; i < common; ++i) {
            const double error = std::abs(values_[i] - reference.values[i]);
            report.l1_error += error;
            report.linf_error = std::max(report.linf_error, error);
        }
        if (values_.size() != reference.values.size()) {
            report.l1_error = std::numeric_limits<double>::infinity();
            report.linf_error = std::numeric_limits<double>::infinity();
        }
        report.within_tolerance = report.reference_converged && report.l1_error <= l1_tolerance &&
                                  report.linf_error <= linf_tolerance;
        return report;
    }

    Graph* graph_;
    double damping_;
    std::vector<double> values_;
    std::uint64_t last_repaired_vertices_ = 0;
    std::uint64_t last_repair_iterations_ = 0;
    double last_residual_l1_ = 0.0;
    double last_residual_linf_ = 0.0;
    bool last_full_recompute_converged_ = false;
    // The scratch of apply, kept between batches so that a batch allocates
    // nothing once it has grown; all flags are 0 between batches.
    std::vector<std::pair<VertexId, bool>> record_tails_;  // see note_record_tails
    std::vector<std::uint8_t> touched_;                    // per vertex: entered a frontier
    std::vector<VertexId> touched_vertices_;               // the vertices flagged in touched_
    std::vector<VertexId> frontier_;                       // ascending
    std::vector<VertexId> next_frontier_;
    std::vector<std::uint8_t> in_next_frontier_;  // per vertex: listed in next_frontier_
    std::vector<double> swept_values_;            // the sweep's new value of each frontier vertex
    std::vector<VertexId> dangling_vertices_;     // ascending
};

}  // namespace quillmarsh
