// The connected components of an undirected graph, with their sizes, kept
// across single edge insertions and removals by a spanning forest.
//
// Maintains: per vertex a component label, per label its number of vertices
// and of arcs (the arcs of its vertices' rows), and a spanning forest of the
// components (per vertex a parent, no_vertex at the one root of each).
// Preconditions: the graph is undirected. After build(), every change is
// reported in the order it is made: join() after an insertion, cut() after a
// removal, each with a view of the graph that holds that change and every one
// reported before it (the graph itself, or a view that hides later changes);
// grow_to() after new vertices appear. The searches of cut() share a budget
// set by start_batch(); past it the labels are left as they are, stale, until
// finish_batch() relabels the components the batch touched.
// Cost: join() relabels the smaller of the two components it joins. cut()
// costs nothing unless the removed edge is a forest edge; then the cut-off
// vertex's neighbours walk up the forest until one is found outside its
// subtree; failing that, a lookup per neighbour of the smaller endpoint for a
// common neighbour; failing that, a search from both endpoints, about twice
// the arcs of the smaller side; then walks up the forest along the path found.
// build() and relabel_touched() are breadth-first walks of what they label.
// 16 bytes per vertex and 24 per label; arrays of 128 KiB or more take whole
// 2 MiB pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "analytics/support/pass_stamp.hpp"
#include "analytics/weak_component_count.hpp"
#include "graph/growth.hpp"
#include "graph/update_batch.hpp"

namespace quillmarsh {

// A per-vertex (or per-label) array read at a few hundred scattered entries
// per batch: in large pages from a sixteenth of one, since with 4 KiB pages
// each read would also miss the address translation cache once other work
// has run.
template <class T>
using ScatteredVertexArray = LargeArray<T, LargeArrayAllocator<T>::page / 16>;

class ComponentsForest {
  public:
    static constexpr VertexId no_vertex = 0xFFFFFFFFu;

    // Labels the components of graph afresh, each with a breadth-first tree.
    template <class Graph>
    void build(const Graph& graph) {
        const std::uint64_t n = graph.vertex_count();
        components_.clear();
        free_labels_.clear();
        vertices_.assign(n, Vertex{});
        searches_.reset();
        std::vector<std::uint8_t> seen(n, 0);
        std::vector<VertexId> queue;
        for (std::uint64_t s = 0; s < n; ++s) {
            if (seen[s]) continue;
            const auto start = static_cast<VertexId>(s);
            queue.assign(1, start);
            seen[start] = 1;
            std::uint64_t arcs = 0;
            for (std::size_t head = 0; head < queue.size(); ++head) {
                graph.for_each_out_neighbor(queue[head], [&](VertexId y) {
                    ++arcs;
                    if (!seen[y]) {
                        seen[y] = 1;
                        vertices_[y].parent = queue[head];
                        queue.push_back(y);
                    }
                });
            }
            const VertexId label = new_label(queue.size(), arcs);
            for (const VertexId x : queue) vertices_[x].label = label;
        }
    }

    // Vertices up to n that are new, each a component of its own.
    void grow_to(std::uint64_t n) {
        const std::uint64_t old = vertices_.size();
        if (old >= n) return;
        vertices_.resize(n);
        for (std::uint64_t x = old; x < n; ++x) vertices_[x].label = new_label(1, 0);
    }

    VertexId label(VertexId x) const { return vertices_[x].label; }
    std::uint64_t size(VertexId label) const { return components_[label].size; }
    VertexId parent(VertexId x) const { return vertices_[x].parent; }

    // What the components holding an endpoint of a batch hold.
    struct Touched {
        std::uint64_t vertices = 0;
        std::uint64_t arcs = 0;
    };

    // The vertices and arcs of the components, as labelled now, that hold
    // an endpoint of a record below vertex_count, each component once, plus
    // every endpoint at or above vertex_count once (a vertex the batch
    // creates by naming it is reachable only through the batch's own
    // insertions, so each of them is an endpoint).
    Touched touched_by(const UpdateBatch& batch, std::uint64_t vertex_count) {
        const std::uint32_t count_stamp = counts_.next([&] {
            for (Component& component : components_) component.count_stamp = 0;
        });
        std::vector<VertexId> created;
        Touched touched;
        for (const EdgeUpdate& update : batch.updates()) {
            for (const VertexId x : {update.u, update.v}) {
                if (x >= vertex_count) {
                    created.push_back(x);
                } else if (Component& c = components_[vertices_[x].label];
                           c.count_stamp != count_stamp) {
                    c.count_stamp = count_stamp;
                    touched.vertices += c.size;
                    touched.arcs += c.arcs;
                }
            }
        }
        std::sort(created.begin(), created.end());
        touched.vertices += static_cast<std::uint64_t>(std::unique(created.begin(), created.end()) -
                                                       created.begin());
        return touched;
    }

    // Starts a batch whose cut() searches may scan, all together, up to
    // search_budget vertices and arcs.
    void start_batch(std::uint64_t search_budget) {
        search_budget_ = search_budget;
        stale_ = false;
    }

    // Whether a search ran out of budget in this batch: the labels then no
    // longer follow the changes until finish_batch().
    bool stale() const { return stale_; }

    template <class Graph>
    void finish_batch(const UpdateBatch& batch, const Graph& graph) {
        if (stale_) relabel_touched(batch, graph);
    }

    // After the insertion of {u, v}: the smaller of two different components
    // takes the other's label, walked within its own label, and hangs its
    // tree from the new edge.
    template <class View>
    void join(VertexId u, VertexId v, const View& view) {
        if (stale_) return;
        VertexId keep = vertices_[u].label;
        VertexId gone = vertices_[v].label;
        components_[keep].arcs += u == v ? 1 : 2;
        if (keep == gone) return;
        VertexId start = v;
        VertexId into = u;
        if (components_[keep].size < components_[gone].size) {
            std::swap(keep, gone);
            std::swap(start, into);
        }
        queue_.assign(1, start);
        vertices_[start].label = keep;
        vertices_[start].parent = into;
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            view.for_each_out_neighbor(queue_[head], [&](VertexId y) {
                if (vertices_[y].label == gone) {
                    vertices_[y].label = keep;
                    vertices_[y].parent = queue_[head];
                    queue_.push_back(y);
                }
            });
        }
        components_[keep].size += components_[gone].size;
        components_[keep].arcs += components_[gone].arcs;
        components_[gone].size = 0;
        components_[gone].arcs = 0;
        free_labels_.push_back(gone);
    }

    // After the removal of {u, v}. Only the removal of a forest edge {child,
    // parent} can split a component. Then a neighbour of the child outside
    // its subtree, or a common neighbour, or else a search from both
    // endpoints at once, one vertex at a time from the side that will have
    // scanned fewer arcs, finds a path between them: the component holds,
    // and the path's first edge leaving child's subtree joins that subtree
    // again. A side running out first is the piece that split off, and it
    // takes a new label. The search's work is at most about twice the arcs
    // of the smaller side.
    template <class View>
    void cut(VertexId u, VertexId v, const View& view) {
        if (stale_) return;
        components_[vertices_[u].label].arcs -= u == v ? 1 : 2;
        if (u == v) return;
        VertexId child = v;
        if (vertices_[u].parent == v) {
            child = u;
        } else if (vertices_[v].parent != u) {
            return;
        }
        const VertexId above = child == u ? v : u;
        vertices_[child].parent = no_vertex;
        if (hang_from_outside_neighbor(child, above, view)) return;
        const VertexId common = common_neighbor(child, above, view);
        if (common != no_vertex) {
            path_.assign({child, common, above});
            rejoin(child);
            return;
        }
        if (!search_between(child, above, view)) return;
        rejoin(child);
    }

    // Gives every component of graph that holds an endpoint of the batch a
    // new label with its size, freeing the labels its vertices had, and
    // returns those components' vertices. The old labels belonged to touched
    // components only: every piece of a touched component holds an
    // endpoint, so no untouched vertex keeps one of them.
    template <class Graph>
    std::span<const VertexId> relabel_touched(const UpdateBatch& batch, const Graph& graph) {
        const std::uint32_t stamp = next_search();
        queue_.clear();
        std::vector<std::uint32_t> starts;  // where each component starts in queue_
        std::vector<std::uint64_t> arcs;
        for (const EdgeUpdate& update : batch.updates()) {
            for (const VertexId x : {update.u, update.v}) {
                if (vertices_[x].search_mark == stamp) continue;
                vertices_[x].search_mark = stamp;
                starts.push_back(static_cast<std::uint32_t>(queue_.size()));
                queue_.push_back(x);
                vertices_[x].parent = no_vertex;
                arcs.push_back(0);
                for (std::size_t head = starts.back(); head < queue_.size(); ++head) {
                    graph.for_each_out_neighbor(queue_[head], [&](VertexId y) {
                        ++arcs.back();
                        if (vertices_[y].search_mark == stamp) return;
                        vertices_[y].search_mark = stamp;
                        vertices_[y].parent = queue_[head];
                        queue_.push_back(y);
                    });
                }
            }
        }
        // A live label has a size of at least one: setting it to zero frees
        // it once.
        for (const VertexId x : queue_) {
            Component& old = components_[vertices_[x].label];
            if (old.size == 0) continue;
            old.size = 0;
            old.arcs = 0;
            free_labels_.push_back(vertices_[x].label);
        }
        starts.push_back(static_cast<std::uint32_t>(queue_.size()));
        for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
            const VertexId label = new_label(starts[c + 1] - starts[c], arcs[c]);
            for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
                vertices_[queue_[i]].label = label;
            }
        }
        return queue_;
    }

    // Throws std::logic_error unless every arc joins one label, each label's
    // size and arc count are those of its vertices, there are as many live
    // labels as components, and the parent links form a spanning forest of
    // them: every link an edge within a label, one root per live label, no
    // cycle.
    template <class Graph>
    void check_invariants(const Graph& graph) const {
        const std::uint64_t n = graph.vertex_count();
        if (vertices_.size() != n) throw std::logic_error("labels differ in length from the graph");
        std::vector<std::uint64_t> count(components_.size(), 0);
        std::vector<std::uint64_t> arcs(components_.size(), 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            ++count[vertices_[x].label];
            graph.for_each_out_neighbor(x, [&](VertexId y) {
                ++arcs[vertices_[x].label];
                if (vertices_[x].label != vertices_[y].label) {
                    throw std::logic_error("an arc joins two component labels");
                }
            });
        }
        std::uint64_t live = 0;
        for (std::size_t l = 0; l < count.size(); ++l) {
            if (count[l] != components_[l].size) {
                throw std::logic_error("a component size differs from its label count");
            }
            if (arcs[l] != components_[l].arcs) {
                throw std::logic_error("a component's arc count differs from its rows");
            }
            live += count[l] != 0;
        }
        if (live != weak_component_count(graph)) {
            throw std::logic_error("a label joins separate components");
        }
        std::vector<std::uint64_t> roots(components_.size(), 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = static_cast<VertexId>(i);
            const VertexId p = vertices_[x].parent;
            if (p == no_vertex) {
                ++roots[vertices_[x].label];
                continue;
            }
            if (vertices_[p].label != vertices_[x].label || !graph.has_edge(x, p)) {
                throw std::logic_error("a forest link is not an edge of its component");
            }
            std::uint64_t steps = 0;
            for (VertexId y = x; vertices_[y].parent != no_vertex; y = vertices_[y].parent) {
                if (++steps > n) throw std::logic_error("the forest links loop");
            }
        }
        for (std::size_t l = 0; l < count.size(); ++l) {
            if (count[l] != 0 && roots[l] != 1) {
                throw std::logic_error("a component's forest has no single root");
            }
        }
    }

  private:
    // Per vertex, its label and forest link with the scratch of the searches
    // over the forest, in one record: a step up the forest reads a link and
    // a stamp, and with the cache cold one record costs one miss where
    // separate arrays cost two or three.
    struct Vertex {
        VertexId label = 0;
        // A neighbour of the vertex (no_vertex at a root); following the
        // links from any vertex reaches the one root of its component.
        VertexId parent = no_vertex;
        std::uint32_t search_mark = 0;  // stamp of the search (side) that reached it
        std::uint32_t search_slot = 0;  // its index on its search side
    };
    // Per label, read together where a batch touches the label.
    struct Component {
        std::uint64_t size = 0;
        std::uint64_t arcs = 0;         // the arcs of its vertices' rows
        std::uint32_t count_stamp = 0;  // the last touched_by() that counted it
    };
    // One side of the two-sided search of cut(): the vertices it reached in
    // order and, per vertex, the index of the one that reached it.
    struct SearchSide {
        std::vector<VertexId> reached;
        std::vector<std::uint32_t> reached_from;
        std::size_t head = 0;
        std::uint64_t arcs = 0;
        std::uint32_t mark = 0;
    };

    VertexId new_label(std::uint64_t size, std::uint64_t arcs) {
        if (!free_labels_.empty()) {
            const VertexId label = free_labels_.back();
            free_labels_.pop_back();
            components_[label].size = size;
            components_[label].arcs = arcs;
            return label;
        }
        components_.push_back({size, arcs, 0});
        return static_cast<VertexId>(components_.size() - 1);
    }

    // Two fresh stamps for Vertex::search_mark, the second returned; on
    // wrap-around every old stamp is cleared.
    std::uint32_t next_search() {
        return searches_.next(
            [&] {
                for (Vertex& vertex : vertices_) vertex.search_mark = 0;
            },
            2);
    }

    // Child, just cut from above, hangs again from a neighbour outside its
    // subtree if it has one: such a neighbour's walk up the forest ends at
    // the component's root rather than at child. The forest is shallow
    // (breadth-first where it was built or joined), so these walks are short;
    // each vertex walked is stamped inside or outside, so later walks stop
    // where an earlier one passed. Most often the first neighbour tried
    // lies outside, and a child left without neighbours walks nothing.
    // Returns false, with the forest unchanged, when no neighbour qualifies
    // or the walks exceed the batch's search budget.
    template <class View>
    bool hang_from_outside_neighbor(VertexId child, VertexId above, const View& view) {
        const std::uint32_t inside = next_search() - 1;
        const std::uint32_t outside = inside + 1;
        vertices_[child].search_mark = inside;
        // Stamps every vertex of the walk from x with the side where it ends.
        const auto side_of = [&](VertexId x) {
            path_.clear();
            std::uint32_t side = 0;
            for (VertexId y = x;; y = vertices_[y].parent) {
                if (vertices_[y].search_mark == inside || vertices_[y].search_mark == outside) {
                    side = vertices_[y].search_mark;
                    break;
                }
                if (search_budget_ == 0) return std::uint32_t{0};
                --search_budget_;
                path_.push_back(y);
                if (vertices_[y].parent == no_vertex) {
                    side = outside;  // a root other than child
                    break;
                }
            }
            for (const VertexId y : path_) vertices_[y].search_mark = side;
            return side;
        };
        VertexId found = no_vertex;
        view.for_each_out_neighbor(child, [&](VertexId w) {
            if (found != no_vertex || w == child || w == above) return;
            if (side_of(w) == outside) found = w;
        });
        if (found == no_vertex) return false;
        vertices_[child].parent = found;
        return true;
    }

    // A neighbour that u and v share in the view, or no_vertex: most
    // removed edges of real graphs close a triangle, and this costs a lookup
    // in the larger row per neighbour of the smaller.
    template <class View>
    VertexId common_neighbor(VertexId u, VertexId v, const View& view) {
        const VertexId low = view.out_degree(u) <= view.out_degree(v) ? u : v;
        const VertexId high = low == u ? v : u;
        VertexId found = no_vertex;
        std::uint64_t scanned = 0;
        view.for_each_out_neighbor(low, [&](VertexId w) {
            if (found != no_vertex || w == low || w == high) return;
            ++scanned;
            if (view.has_edge(high, w)) found = w;
        });
        search_budget_ -= std::min(search_budget_, scanned);
        return found;
    }

    // Searches from child and above at once. Returns true with path_ from
    // child to above where the two sides meet; otherwise the side that ran
    // out first splits off with a new label, or the budget ran out and the
    // labels are stale.
    template <class View>
    bool search_between(VertexId child, VertexId above, const View& view) {
        const std::uint32_t second = next_search();
        SearchSide* const side[2] = {&sides_[0], &sides_[1]};
        const VertexId start[2] = {child, above};
        for (int s = 0; s < 2; ++s) {
            side[s]->reached.assign(1, start[s]);
            side[s]->reached_from.assign(1, 0);
            side[s]->head = 0;
            side[s]->arcs = 0;
            side[s]->mark = second - 1 + s;
            vertices_[start[s]].search_mark = side[s]->mark;
            vertices_[start[s]].search_slot = 0;
        }
        const auto spent = [&] {
            return side[0]->reached.size() + side[1]->reached.size() + side[0]->arcs +
                   side[1]->arcs;
        };
        for (;;) {
            for (int s = 0; s < 2; ++s) {
                if (side[s]->head == side[s]->reached.size()) {
                    search_budget_ -= std::min<std::uint64_t>(search_budget_, spent());
                    split_off(side[s]->reached, vertices_[child].label, side[s]->arcs);
                    return false;
                }
            }
            if (search_budget_ < spent()) {
                stale_ = true;
                return false;
            }
            // The side whose next vertex keeps its arc count lower goes on, so
            // a hub endpoint is scanned only if the other side grows as large;
            // reaching the hub itself is enough to meet.
            const auto cost = [&](int t) {
                return side[t]->arcs + view.out_degree(side[t]->reached[side[t]->head]);
            };
            const int s = cost(0) <= cost(1) ? 0 : 1;
            SearchSide& here = *side[s];
            const std::uint32_t other_mark = side[1 - s]->mark;
            const auto at = static_cast<std::uint32_t>(here.head++);
            const VertexId x = here.reached[at];
            VertexId met = no_vertex;
            view.for_each_out_neighbor(x, [&](VertexId y) {
                ++here.arcs;
                if (met != no_vertex || vertices_[y].search_mark == here.mark) return;
                if (vertices_[y].search_mark == other_mark) {
                    met = y;
                    return;
                }
                vertices_[y].search_mark = here.mark;
                vertices_[y].search_slot = static_cast<std::uint32_t>(here.reached.size());
                here.reached.push_back(y);
                here.reached_from.push_back(at);
            });
            if (met == no_vertex) continue;
            search_budget_ -= std::min<std::uint64_t>(search_budget_, spent());
            // child ... x (or met) on side 0, then met (or x) ... above.
            const auto trace = [&](int t, std::uint32_t i) {
                for (;;) {
                    path_.push_back(side[t]->reached[i]);
                    if (i == 0) return;
                    i = side[t]->reached_from[i];
                }
            };
            path_.clear();
            trace(0, s == 0 ? at : vertices_[met].search_slot);
            std::reverse(path_.begin(), path_.end());
            trace(1, s == 1 ? at : vertices_[met].search_slot);
            return true;
        }
    }

    // path_ runs from child, now the root of its subtree, to a vertex outside
    // it, over edges of the view. An edge of it that leaves the subtree
    // hangs the subtree from there again, rerooted at that edge's end in it.
    // Membership is read by walking up parent links; those walks count
    // against the batch's search budget.
    void rejoin(VertexId child) {
        const auto root_of = [&](VertexId x) {
            while (vertices_[x].parent != no_vertex) {
                x = vertices_[x].parent;
                if (search_budget_ == 0) return no_vertex;
                --search_budget_;
            }
            return x;
        };
        // path_[inside] lies in the subtree, path_[outside] does not; halve
        // the stretch between them until they are neighbours on the path.
        std::size_t inside = 0;
        std::size_t outside = path_.size() - 1;
        while (outside - inside > 1) {
            const std::size_t middle = (inside + outside) / 2;
            const VertexId root = root_of(path_[middle]);
            if (root == no_vertex) {
                stale_ = true;
                return;
            }
            (root == child ? inside : outside) = middle;
        }
        // Reverse the links from path_[inside] up to child.
        VertexId below = path_[outside];
        for (VertexId x = path_[inside]; x != no_vertex;) {
            const VertexId up = vertices_[x].parent;
            vertices_[x].parent = below;
            below = x;
            x = up;
        }
    }

    // The piece's search scanned every arc of its vertices.
    void split_off(const std::vector<VertexId>& piece, VertexId from, std::uint64_t arcs) {
        components_[from].size -= piece.size();
        components_[from].arcs -= arcs;
        const VertexId label = new_label(piece.size(), arcs);
        for (const VertexId x : piece) vertices_[x].label = label;
    }

    ScatteredVertexArray<Vertex> vertices_;
    ScatteredVertexArray<Component> components_;
    std::vector<VertexId> free_labels_;
    PassStamp counts_;    // a stamp per touched_by() for Component::count_stamp
    PassStamp searches_;  // two stamps per search for Vertex::search_mark
    std::uint64_t search_budget_ = 0;
    bool stale_ = false;
    // Scratch kept from call to call: stamps mark what a search reached, so
    // nothing is cleared between searches.
    std::vector<VertexId> queue_;  // join()'s walk; relabel_touched()'s vertices
    SearchSide sides_[2];
    std::vector<VertexId> path_;
};

}  // namespace quillmarsh
