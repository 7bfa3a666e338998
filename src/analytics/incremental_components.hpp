// Connected components of a graph, arc directions ignored (weak components on a
// directed graph), kept current as batches of edge updates arrive.
//
// Maintains: a union-find forest (union by rank, full path compression) whose
// root ids are the component labels. Labels are fully determined: construction
// unites every arc in ascending (tail, head) order, a tie in rank makes the
// first endpoint's root the merged root, and a batch changes labels only as
// apply describes.
// Preconditions: the graph outlives the analytic and is changed only through
// this analytic's apply; arcs changed by any other path are not reflected, and
// vertices added that way are labelled as singletons when the labels next grow.
// Cost: a batch without removals costs one near-constant union per insertion; a
// batch with removals rebuilds the components the removals touch from their
// own arcs, finding their vertices through a ring of members kept per tree,
// so untouched components are never visited, unless they hold a large share
// of the labels: then one sequential pass over a kept sorted list of the
// graph's arcs replaces the members' row reads. Construction and the rebuild
// unite each undirected edge once, from its smaller end, skip most arcs
// inside the largest tree by a bit per vertex, and overlap the cache misses
// of the next arcs' heads. 12 bytes and a bit per labelled vertex, 4 per
// vertex of the largest rebuild so far, and 8 per arc once a rebuild has
// taken the list.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <ranges>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/sorted_arc_list.hpp"
#include "analytics/weak_component_count.hpp"
#include "graph/invariant_check.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

template <class Graph>
class BasicIncrementalComponents {
  public:
    explicit BasicIncrementalComponents(Graph& graph)
        : graph_(graph), writes_left_(graph.writes()) {
        ensure_size();
        const std::uint64_t n = nodes_.size();
        marks_.assign((n + 63) / 64, 0);
        unite_rows<false>(std::views::iota(std::uint64_t{0}, n), n, true);
        thread_rings(std::views::iota(std::uint64_t{0}, n) | std::views::reverse);
        last_repaired_vertices_ = n;
    }

    // The label of v's component. Vertices the graph gained by another path
    // are labelled first (as their own components); v must be a vertex of the
    // graph, otherwise std::out_of_range.
    VertexId component(VertexId v) {
        if (v >= graph_.vertex_count()) {
            throw std::out_of_range("vertex " + std::to_string(v) +
                                    " is not in the graph (vertex_count " +
                                    std::to_string(graph_.vertex_count()) + ")");
        }
        ensure_size();
        return find(v);
    }

    std::uint64_t last_repaired_vertices() const { return last_repaired_vertices_; }

    // Applies the batch to the graph, then dissolves every component that a
    // removal names and rebuilds it from its arcs after the batch, and finally
    // unites the endpoints of the batch's insertions that the graph still holds.
    // The rebuild visits the dissolved vertices in ascending order, as a scan
    // of every labelled vertex would, and so leaves exactly its labels.
    void apply(const UpdateBatch& batch) {
        const std::uint64_t c = nodes_.size();
        collect_removal_roots(batch, c);

        // The members of every touched tree, from its ring; the root goes
        // before the first larger member, which keeps a ring threaded by the
        // last rebuild one ascending run.
        members_.clear();
        for (const VertexId root : touched_roots_) {
            const std::size_t start = members_.size();
            for (VertexId x = nodes_[root].next_member; x != root; x = nodes_[x].next_member) {
                members_.push_back(x);
            }
            members_.insert(std::find_if(members_.begin() + start, members_.end(),
                                         [root](VertexId x) { return x > root; }),
                            root);
        }
        last_repaired_vertices_ = members_.size();
        // A bit per label is worth clearing for a large share of them.
        const bool mark_star = members_.size() >= c / 16;
        if (mark_star) marks_.assign((c + 63) / 64, 0);

        const std::uint64_t writes_before = graph_.writes();
        const bool written_alone = writes_before == writes_left_;
        graph_.apply(batch);
        writes_left_ = graph_.writes();
        arc_list_.note(batch, writes_before, writes_left_);
        ensure_size();

        if (!members_.empty()) {
            sort_members(c);
            for (const VertexId x : members_) nodes_[x] = Node{x, x, 0, true};
            if (mark_star && arc_list_ready(written_alone)) {
                unite_listed(c);
            } else {
                unite_rows<true>(members_, c, mark_star);
            }
            thread_rings(members_ | std::views::reverse);
        }
        unite_insertions(batch);
    }

    // Throws std::logic_error naming the first broken invariant. The last check
    // (same label exactly when connected) holds when the graph was changed only
    // through this analytic.
    void check_invariants() const {
        const std::uint64_t n = nodes_.size();
        require(n == graph_.vertex_count(), "labels differ in length from the vertex count");
        std::vector<std::uint64_t> tree_size(n, 0);
        std::vector<VertexId> root(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            VertexId x = static_cast<VertexId>(i);
            std::uint32_t height = 0;
            while (nodes_[x].parent != x) {
                const VertexId up = nodes_[x].parent;
                require(up < n, "parent beyond the labelled vertices");
                require(nodes_[up].rank > nodes_[x].rank, "rank does not rise towards the root");
                x = up;
                require(++height <= 64, "parent chain longer than any rank allows");
            }
            root[i] = x;
            ++tree_size[x];
            require(!nodes_[i].rebuild, "a rebuild flag left set");
        }
        for (std::uint64_t r = 0; r < n; ++r) {
            if (tree_size[r] != 0) {
                require(tree_size[r] >= (std::uint64_t{1} << nodes_[r].rank),
                        "a root's tree is smaller than its rank allows");
            }
        }
        // Same root exactly when connected: every arc joins one tree, and there
        // are as many trees as the arcs make components.
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto u = static_cast<VertexId>(i);
            graph_.for_each_out_neighbor(u, [&](VertexId w) {
                require(root[u] == root[w], "an arc joins two differently labelled vertices");
            });
        }
        std::uint64_t trees = 0;
        for (std::uint64_t r = 0; r < n; ++r) trees += tree_size[r] != 0 ? 1 : 0;
        require(trees == weak_component_count(graph_),
                "a label joins vertices no arc path connects");
        // Each root's ring holds exactly its tree.
        for (std::uint64_t r = 0; r < n; ++r) {
            if (tree_size[r] == 0) continue;
            std::uint64_t ring = 0;
            auto x = static_cast<VertexId>(r);
            do {
                require(root[x] == r, "a member ring leaves its tree");
                require(++ring <= tree_size[r], "a member ring is longer than its tree");
                x = nodes_[x].next_member;
            } while (x != r);
            require(ring == tree_size[r], "a member ring misses part of its tree");
        }
    }

  private:
    // One labelled vertex. Its union-find fields, its place in its tree's ring
    // of members and its rebuild flag sit side by side in 12 bytes, so an arc
    // of the rebuild loads one cache line for its head (rarely two).
    struct Node {
        VertexId parent;       // the root is its own parent
        VertexId next_member;  // each tree's vertices form one ring
        std::uint8_t rank;     // bound on the height of the tree below a root
        bool rebuild;          // dissolved by the current batch; clear between batches
    };

    struct Arc {
        VertexId tail;
        VertexId head;
    };

    // Arcs in flight while their heads' nodes load; a power of two.
    static constexpr std::size_t arc_lookahead = 16;
    // Rings joined since their last rebuild give the members as this many
    // ascending runs at most before they are sorted instead of merged.
    static constexpr std::size_t max_merged_runs = 64;

    // Sets touched_roots_ to the roots of the trees that hold both endpoints
    // of a removal, as the labels stood before the batch, each once; ids
    // beyond them name no tree.
    void collect_removal_roots(const UpdateBatch& batch, std::uint64_t c) {
        touched_roots_.clear();
        for (const EdgeUpdate& update : batch.updates()) {
            if (update.insert || update.u >= c || update.v >= c) continue;
            touched_roots_.push_back(find(update.u));
            touched_roots_.push_back(find(update.v));
        }
        std::sort(touched_roots_.begin(), touched_roots_.end());
        touched_roots_.erase(std::unique(touched_roots_.begin(), touched_roots_.end()),
                             touched_roots_.end());
    }

    // Puts members_ in ascending order. A ring threaded by its last rebuild
    // reads ascending from its root's successor, and rings joined since then by
    // insertions add a few more ascending runs: those are merged. Otherwise a
    // sort, or, when the members are a large share of the labels anyway (and
    // marks_ is clear for ids below c), a pass over a bit per label, which
    // leaves marks_ clear again.
    void sort_members(std::uint64_t c) {
        // Where each run starts, and after the last the end.
        std::array<std::size_t, max_merged_runs + 1> bounds;
        std::size_t runs = 1;
        bounds[0] = 0;
        for (std::size_t i = 1; i < members_.size() && runs <= max_merged_runs; ++i) {
            if (members_[i] < members_[i - 1]) bounds[runs++] = i;
        }
        if (runs <= max_merged_runs) {
            bounds[runs] = members_.size();
            const auto first = members_.begin();
            while (runs > 1) {
                std::size_t merged = 0;
                for (std::size_t k = 0; k + 1 < runs; k += 2) {
                    std::inplace_merge(first + bounds[k], first + bounds[k + 1],
                                       first + bounds[k + 2]);
                    bounds[++merged] = bounds[k + 2];
                }
                if (runs % 2 == 1) bounds[++merged] = bounds[runs];
                runs = merged;
            }
        } else if (members_.size() < c / 16) {
            std::sort(members_.begin(), members_.end());
        } else {
            for (const VertexId x : members_) marks_[x / 64] |= std::uint64_t{1} << (x % 64);
            members_.clear();
            for (std::uint64_t w = 0; w < (c + 63) / 64; ++w) {
                for (std::uint64_t bits = marks_[w]; bits != 0; bits &= bits - 1) {
                    members_.push_back(static_cast<VertexId>(64 * w + std::countr_zero(bits)));
                }
                marks_[w] = 0;
            }
        }
    }

    // Unites the arcs offered to it, which come in ascending (tail, head)
    // order: exactly what unite(tail, head) arc by arc would do, except for
    // the member rings, which are left to thread_rings. Arcs whose call could
    // change no root and no rank are skipped before their heads are read:
    // - the offering side passes over an undirected arc (j, x) with x <= j:
    //   x came up first and was united with j through the arc (x, j);
    // - with `mark_star` (marks_ clear for ids below c), an arc between two
    //   vertices marked as members of the star, the tree that last took the
    //   highest rank from another tree. The giant component is that tree
    //   soon, and most of its arcs join two of its members. Trees only grow
    //   here, so a mark stays true until the star passes to another tree,
    //   which clears them all (at most once per rank).
    // Arcs wait in a short queue while their heads' nodes load, so that the
    // cache misses of several arcs overlap; they are still united strictly in
    // order, and the tail's root is carried from arc to arc rather than found
    // again.
    template <bool flagged_only>
    class OrderedUnion {
      public:
        // With `flagged_only`, only arcs whose head carries the rebuild flag
        // are united, read when the head's node has loaded.
        OrderedUnion(BasicIncrementalComponents& labels, std::uint64_t c, bool mark_star)
            : labels_(labels), c_(c), mark_star_(mark_star) {}

        // Whether an arc between two marked vertices is skipped.
        bool marked(VertexId x) const {
            return mark_star_ && ((labels_.marks_[x / 64] >> (x % 64)) & 1) != 0;
        }

        void offer(VertexId tail, VertexId head) {
            __builtin_prefetch(&labels_.nodes_[head]);
            if (waiting_ == arc_lookahead) {
                unite_arc(queue_[first_]);
                first_ = (first_ + 1) % arc_lookahead;
                --waiting_;
            }
            queue_[(first_ + waiting_) % arc_lookahead] = Arc{tail, head};
            ++waiting_;
        }

        // Unites the arcs still waiting.
        void finish() {
            for (; waiting_ != 0; --waiting_) {
                unite_arc(queue_[first_]);
                first_ = (first_ + 1) % arc_lookahead;
            }
        }

      private:
        void mark(VertexId x) { labels_.marks_[x / 64] |= std::uint64_t{1} << (x % 64); }

        void unite_arc(const Arc& arc) {
            if (flagged_only && !labels_.nodes_[arc.head].rebuild) return;
            if (!rooted_ || arc.tail != tail_) {
                tail_ = arc.tail;
                root_ = labels_.find(tail_);
                rooted_ = true;
            }
            const VertexId other = labels_.find(arc.head);
            if (other != root_) {
                const VertexId joined = labels_.link_trees(root_, other);
                if (starred_ && (root_ == star_ || other == star_)) {
                    star_ = joined;
                } else if (!starred_ || labels_.nodes_[joined].rank > labels_.nodes_[star_].rank) {
                    if (mark_star_) std::fill_n(labels_.marks_.begin(), (c_ + 63) / 64, 0);
                    star_ = joined;
                    starred_ = true;
                }
                root_ = joined;
            }
            if (mark_star_ && starred_ && root_ == star_) {
                mark(arc.tail);
                mark(arc.head);
            }
        }

        BasicIncrementalComponents& labels_;
        const std::uint64_t c_;
        const bool mark_star_;
        std::array<Arc, arc_lookahead> queue_;
        std::size_t first_ = 0;
        std::size_t waiting_ = 0;
        VertexId tail_ = 0;
        VertexId root_ = 0;
        bool rooted_ = false;
        VertexId star_ = 0;
        bool starred_ = false;
    };

    // For each vertex j of `order` (ascending ids below c), in turn, unites j
    // with each out-neighbour x below c (flagged for the rebuild, with
    // `flagged_only`), in row order.
    template <bool flagged_only, class Order>
    void unite_rows(const Order& order, std::uint64_t c, bool mark_star) {
        const bool undirected = !graph_.directed();
        OrderedUnion<flagged_only> arcs(*this, c, mark_star);
        for (const auto i : order) {
            const auto j = static_cast<VertexId>(i);
            const bool tail_marked = arcs.marked(j);
            // An undirected row is read from its first neighbour above j on,
            // copied by the store's branch-free merge of its base row and
            // pending run (on a sliding window the runs are about as long as
            // the base rows, and a walk that branches on each id mispredicts
            // at most of them).
            if (undirected && j == std::numeric_limits<VertexId>::max()) continue;
            const std::size_t room = graph_.out_degree(j) + 1;
            if (row_.size() < room) row_.resize(std::max(room, 2 * row_.size()));
            const VertexId* next = row_.data();
            const VertexId* end =
                next + graph_.copy_out_row_from(j, undirected ? j + 1 : 0, row_.data());
            for (; next != end && *next < c; ++next) {
                const VertexId x = *next;
                if (x == j || (tail_marked && arcs.marked(x))) continue;
                arcs.offer(j, x);
            }
        }
        arcs.finish();
    }

    // The same rebuild of the flagged vertices below c as unite_rows, over
    // the kept list of the graph's arcs, which holds them in the same order:
    // one sequential pass over every arc in place of a row read per flagged
    // vertex, worth it when the flagged vertices are a large share.
    void unite_listed(std::uint64_t c) {
        OrderedUnion<true> arcs(*this, c, true);
        // Most arcs are passed over, and which ones follows no pattern a
        // branch predictor could learn: they are sifted without branches into
        // a short buffer, as the marks stood when it was last emptied (a
        // mark that comes later only skips more).
        constexpr std::size_t sifted_room = 256;
        std::array<std::uint64_t, sifted_room> sifted;
        std::size_t count = 0;
        const auto offer_sifted = [&] {
            for (std::size_t k = 0; k < count; ++k) {
                arcs.offer(SortedArcList::tail(sifted[k]), SortedArcList::head(sifted[k]));
            }
            count = 0;
        };
        // Through raw pointers: with the members behind `this`, the stores
        // into the list and the buffer made the compiler reload the arrays'
        // addresses at every arc (7% of the repair on the Math Overflow
        // window). Neither array changes size during the pass.
        const Node* const nodes = nodes_.data();
        const std::uint64_t* const marks = marks_.data();
        const auto marked = [marks](VertexId x) { return (marks[x / 64] >> (x % 64)) & 1; };
        arc_list_.for_each([&](std::uint64_t key) {
            const VertexId tail = SortedArcList::tail(key);
            const VertexId head = SortedArcList::head(key);
            const bool inside = tail < c && head < c;
            // Ids beyond the labels are read as 0, and the arc is passed over.
            const VertexId t = inside ? tail : 0;
            const VertexId h = inside ? head : 0;
            sifted[count] = key;
            count += static_cast<std::size_t>(inside & nodes[t].rebuild & !(marked(t) & marked(h)));
            if (count == sifted_room) offer_sifted();
        });
        offer_sifted();
        arcs.finish();
    }

    // Whether the kept arc list holds the graph's arcs after the batch. It is
    // built here when it does not, unless another path wrote to the graph
    // since the last batch: a graph that others write to as well would make
    // it stale at every batch, and building it costs a third more than the
    // rebuild from rows it replaces (about 680 against 520 us a step on a
    // window of 65,000 edges).
    bool arc_list_ready(bool written_alone) {
        if (arc_list_.current(graph_.writes())) return true;
        if (!written_alone) return false;
        arc_list_.build(graph_);
        return true;
    }

    // Threads each tree's ring from its root through its other members in
    // ascending order, so that the next walk of the ring reads their nodes
    // front to back, and clears their rebuild flags. Every vertex of
    // `descending` must be a ring of its own.
    template <class Descending>
    void thread_rings(const Descending& descending) {
        for (const auto i : descending) {
            const auto x = static_cast<VertexId>(i);
            nodes_[x].rebuild = false;
            const VertexId root = find(x);
            if (root == x) continue;
            nodes_[x].next_member = nodes_[root].next_member;
            nodes_[root].next_member = x;
        }
    }

    // An insertion undone later in the batch leaves its endpoints apart.
    void unite_insertions(const UpdateBatch& batch) {
        for (const EdgeUpdate& update : batch.updates()) {
            if (update.insert && graph_.has_edge(update.u, update.v)) unite(update.u, update.v);
        }
    }

    // Full path compression: every vertex on the walk ends pointing at the root.
    VertexId find(VertexId x) {
        VertexId root = x;
        while (nodes_[root].parent != root) root = nodes_[root].parent;
        while (nodes_[x].parent != root) {
            const VertexId up = nodes_[x].parent;
            nodes_[x].parent = root;
            x = up;
        }
        return root;
    }

    // Labels vertices the graph has gained since the last growth, each as its
    // own root.
    void ensure_size() {
        const std::uint64_t n = graph_.vertex_count();
        for (std::uint64_t i = nodes_.size(); i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            nodes_.push_back(Node{x, x, 0, false});
        }
    }

    void unite(VertexId a, VertexId b) {
        ensure_size();
        const VertexId ra = find(a);
        const VertexId rb = find(b);
        if (ra != rb) {
            std::swap(nodes_[ra].next_member, nodes_[rb].next_member);  // joins the rings
            link_trees(ra, rb);
        }
    }

    // Joins the trees of the different roots ra and rb by rank, ra's root
    // winning a tie, and returns the root of the joined tree.
    VertexId link_trees(VertexId ra, VertexId rb) {
        Node& a = nodes_[ra];
        Node& b = nodes_[rb];
        if (a.rank < b.rank) {
            a.parent = rb;
            return rb;
        }
        b.parent = ra;
        if (a.rank == b.rank) ++a.rank;
        return ra;
    }

    Graph& graph_;
    std::vector<Node> nodes_;
    std::uint64_t last_repaired_vertices_ = 0;
    // The roots of the trees a batch dissolves, and their vertices; kept to
    // reuse their room.
    std::vector<VertexId> touched_roots_;
    std::vector<VertexId> members_;
    // A bit per label for the marks of unite_rows, cleared before a batch's
    // first change, so that the rebuild allocates nothing.
    std::vector<std::uint64_t> marks_;
    // The row unite_rows reads, kept to reuse its room.
    std::vector<VertexId> row_;
    // The graph's arcs in rebuild order, for a rebuild of a large share of
    // the labels; valid while the graph's write count stands where the last
    // batch left it.
    SortedArcList arc_list_;
    // The graph's write count after this analytic's last write.
    std::uint64_t writes_left_ = 0;
};

}  // namespace quillmarsh
