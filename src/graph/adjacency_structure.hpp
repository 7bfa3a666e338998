// One direction of a dynamic graph's adjacency (out-rows or in-rows; an
// undirected graph's single structure serves as both): base rows, the log of
// pending changes and the list of vertices to merge.
//
// Every vertex has one row header, found by its id alone: where its base row
// sits in the shared row arena, its length, and its run of pending changes in
// the delta log (or, with compact headers, where the run's state sits in a
// table that only rows with a run use). Rows laid out by ingestion or a
// repack sit in the arena one after another in vertex order; a rebuilt row
// that outgrows its place is appended to the arena, and the row it leaves is
// garbage until the arena is repacked. A row's current content is its base row merged with its run.
//
// A structure may carry a payload per arc (the weighted graph's weights): it
// sits in an array beside the arena, at the same index as its neighbour id,
// and in each run entry. The unweighted graph's payload is NoPayload, which
// takes no room and no work.
//
// Changes are planned first (binary searches, no allocation), then room is
// reserved, then they are committed without allocating, so that a graph can
// make each arc change all-or-nothing across its rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/delta_log.hpp"
#include "graph/final_edge_states.hpp"
#include "graph/growth.hpp"
#include "graph/radix_sort.hpp"

namespace quillmarsh {

// A planned change of one row: erase the run entry at position, add entry at
// position, overwrite the entry at position with entry, or nothing. toggles
// tells whether the arc appears or disappears, not only changes its payload;
// base_has whether the row's base row holds the arc.
template <class Payload>
struct BasicRowChange {
    enum class Kind : std::uint8_t { none, erase, add, replace };

    Kind kind = Kind::none;
    bool toggles = false;
    bool base_has = false;
    VertexId row = 0;
    std::uint64_t position = 0;
    BasicDeltaEntry<Payload> entry{};
};

using RowChange = BasicRowChange<NoPayload>;

// New runs for many rows of one structure, planned before any is written.
template <class Payload>
struct BasicRunRewrite {
    struct Row {
        VertexId row;
        std::uint64_t begin;  // first entry of the new run in `entries`
        std::uint64_t count;
        std::uint32_t new_arcs;  // entries that add an arc absent from the base row
    };

    UninitialisedTailArray<BasicDeltaEntry<Payload>> entries;  // the new runs, one after another
    std::vector<Row> rows;  // the rows whose run changes, ascending
};

using RunRewrite = BasicRunRewrite<NoPayload>;

// Starts loading the cache line that holds p. GCC counts the prefetch
// builtin as having no effect, so it judges a function that only prefetches
// to be pure and removes the calls to it that it has not inlined yet, since
// nothing reads their result: the header prefetches of the record path were
// lost so. The empty asm statement counts as an effect and keeps them.
inline void prefetch_line(const void* p) {
    __builtin_prefetch(p);
    asm volatile("" : : "r"(p));
}

// Starts loading every cache line of a stretch: a step of one line from its
// first byte meets every line up to its last.
template <class T>
void prefetch_lines(std::span<const T> items) {
    if (items.empty()) return;
    const char* const last = reinterpret_cast<const char*>(items.data() + items.size()) - 1;
    for (const char* at = reinterpret_cast<const char*>(items.data()); at <= last; at += 64) {
        prefetch_line(at);
    }
}

// One membership test in a sorted row: the range left to search, the key
// sought and the row's end.
struct BaseSearch {
    const VertexId* first;
    std::uint64_t length;
    VertexId key;
    const VertexId* end;
};

// Answers many membership tests at once. Each search halves its range one
// probe at a time, without branching on the comparison, and the searches take
// turns, each starting to load its next probe before the others run theirs: a
// search's cache misses overlap those of the others instead of following one
// another. Searches in short rows end after a few turns while those in long
// rows go on, so each turn visits only the searches still going (up to 64 at
// a time). places[i] is where search i found its key, or null.
inline void search_together(std::span<BaseSearch> searches, const VertexId** places) {
    constexpr std::size_t together = 64;
    for (std::size_t begin = 0; begin < searches.size(); begin += together) {
        const std::span<BaseSearch> some =
            searches.subspan(begin, std::min(together, searches.size() - begin));
        std::array<std::uint8_t, together> going;
        std::size_t count = 0;
        for (std::size_t i = 0; i < some.size(); ++i) {
            going[count] = static_cast<std::uint8_t>(i);
            count += some[i].length > 1;
        }
        while (count != 0) {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < count; ++k) {
                BaseSearch& search = some[going[k]];
                const std::uint64_t half = search.length / 2;
                // A mask, not a conditional: compilers turn the conditional
                // into a branch that mispredicts on about every other probe.
                search.first += half & -static_cast<std::uint64_t>(search.first[half] < search.key);
                search.length -= half;
                __builtin_prefetch(search.first + search.length / 2);
                going[kept] = going[k];
                kept += search.length > 1;
            }
            count = kept;
        }
        // Everything before first is below the key, and so may first be; the
        // key's place is first or the one after it.
        for (std::size_t i = 0; i < some.size(); ++i) {
            const BaseSearch& search = some[i];
            if (search.length == 0) {
                places[begin + i] = nullptr;
                continue;
            }
            const VertexId* place = search.first + (*search.first < search.key);
            places[begin + i] = place != search.end && *place == search.key ? place : nullptr;
        }
    }
}

// A search for the first entry of a run whose neighbour is not below a key.
// Runs of a small graph hold all its churn and are searched for every record:
// each halving takes no branch on the comparison, which the processor could
// not predict, and two searches may take turns (lower_bounds_in_runs).
template <class Entry>
class RunSearch {
  public:
    RunSearch(std::span<const Entry> run, VertexId key)
        : begin_(run.data()), first_(run.data()), length_(run.size()), key_(key) {}
    bool going() const { return length_ > 1; }
    void halve() {
        const std::size_t half = length_ / 2;
        first_ = first_[half].neighbor < key_ ? first_ + half : first_;
        length_ -= half;
    }
    // Everything before first_ is below the key, and so may first_ be.
    std::uint64_t position() const {
        if (length_ == 0) return 0;
        return static_cast<std::uint64_t>(first_ - begin_) + (first_->neighbor < key_);
    }

  private:
    const Entry* begin_;
    const Entry* first_;
    std::size_t length_;
    VertexId key_;
};

// The positions of the first entries not below ka in run a and not below kb
// in run b. The two searches halve their runs in turn, so that the loads of
// one overlap those of the other instead of waiting for them.
template <class EntryA, class EntryB>
std::pair<std::uint64_t, std::uint64_t> lower_bounds_in_runs(std::span<const EntryA> a, VertexId ka,
                                                             std::span<const EntryB> b,
                                                             VertexId kb) {
    RunSearch<EntryA> in_a(a, ka);
    RunSearch<EntryB> in_b(b, kb);
    while (in_a.going() && in_b.going()) {
        in_a.halve();
        in_b.halve();
    }
    while (in_a.going()) in_a.halve();
    while (in_b.going()) in_b.halve();
    return {in_a.position(), in_b.position()};
}

// Applies n records strictly in order, each told where the base rows of its
// arcs hold them (null where they do not): of its two arcs, or of its first
// only when per_record is 1. Base rows must not change while the records are
// applied: the searches of a window of records run together
// (search_together), while the run states of the next window and the
// headers of the window after it load, one record's with each record
// applied: a window's loads started at once overflow the processor's queue
// of misses, and many arrive late. search(i, searches) fills the
// per_record searches of record i, prefetch(i) starts loading its headers,
// prefetch_runs(i) its run states (once its headers are in), apply(i, first,
// second) or apply(i, first) applies it.
template <std::size_t window, std::size_t per_record = 2, class Search, class Prefetch,
          class PrefetchRuns, class Apply>
void apply_searched_in_windows(std::size_t n, Search&& search, Prefetch&& prefetch,
                               PrefetchRuns&& prefetch_runs, Apply&& apply) {
    static_assert(per_record == 1 || per_record == 2);
    std::array<BaseSearch, per_record * window> searches;
    std::array<const VertexId*, per_record * window> places;
    for (std::size_t i = 0; i < std::min(n, 2 * window); ++i) prefetch(i);
    for (std::size_t i = 0; i < std::min(n, window); ++i) prefetch_runs(i);
    for (std::size_t start = 0; start < n; start += window) {
        const std::size_t end = std::min(n, start + window);
        for (std::size_t i = start; i < end; ++i) search(i, &searches[per_record * (i - start)]);
        search_together(std::span(searches).first(per_record * (end - start)), places.data());
        for (std::size_t i = start; i < end; ++i) {
            if (i + window < n) prefetch_runs(i + window);
            if (i + 2 * window < n) prefetch(i + 2 * window);
            if constexpr (per_record == 2) {
                apply(i, places[2 * (i - start)], places[2 * (i - start) + 1]);
            } else {
                apply(i, places[i - start]);
            }
        }
    }
}

// Where a structure keeps the state of each row's run of pending changes.
enum class RunStorage : std::uint8_t {
    // In the row header: a row's run is found with its base row, at the cost
    // of a header of 32 bytes.
    in_header,
    // In a table that only rows with a run use: headers of 16 bytes, and one
    // more load to find a run. For graphs whose memory counts more than the
    // speed of a change (the weighted graph).
    in_table,
};

// Everything one vertex's row needs to be found: 32 bytes, two to a cache line.
struct RowHeader {
    std::uint64_t base_offset : 62 = 0;  // first neighbour of the base row in the arena
    // Whether the row is on the list of rows changed since the last merge, so
    // that the list names each row once and never needs sorting.
    std::uint64_t listed : 1 = 0;
    // Whether the vertex is on the list of rows placed in the arena, which
    // then names it once.
    std::uint64_t placed : 1 = 0;
    std::uint32_t base_length = 0;
    // Entries of the run that add an arc absent from the base row (the others
    // delete an arc or change its payload).
    std::uint32_t run_insertions = 0;
    RunSlot run;
};

// A row header whose run state sits in the run table: 16 bytes, four to a
// cache line.
struct CompactRowHeader {
    static constexpr std::uint32_t no_run = ~std::uint32_t{0};

    std::uint64_t base_offset : 62 = 0;  // first neighbour of the base row in the arena
    std::uint64_t listed : 1 = 0;        // as in RowHeader
    std::uint64_t placed : 1 = 0;        // as in RowHeader
    std::uint32_t base_length = 0;
    std::uint32_t run = no_run;  // the row's state in the run table, or no_run
};
static_assert(sizeof(CompactRowHeader) == 16);

// The run of pending changes of one row, in a run table.
struct RunState {
    RunSlot slot;
    std::uint32_t insertions = 0;  // as RowHeader::run_insertions
    VertexId owner = 0;            // the row; in a free state, the next free state
};

// The payloads of the arena's arcs, at the arena's indexes.
template <class Payload>
struct PayloadColumn {
    LargeArray<Payload> values;

    Payload at(std::uint64_t i) const { return values[i]; }
    void set(std::uint64_t i, const Payload& payload) { values[i] = payload; }
    void push_back(const Payload& payload) { values.push_back(payload); }
    void reserve(std::uint64_t n) { reserve_with_headroom(values, n); }
    void reserve_exact(std::uint64_t n) { values.reserve(n); }
    void resize(std::uint64_t n) { values.resize(n); }
    void swap(PayloadColumn& other) noexcept { values.swap(other.values); }
    std::uint64_t capacity_bytes() const { return values.capacity() * sizeof(Payload); }
    // An empty column that can take whatever this one holds.
    PayloadColumn empty_alike() const { return {}; }
    // Makes the column able to take payload; called where room is reserved.
    void make_room_for(const Payload&) {}
};

// Edge weights: 64-bit values, but most graphs' weights fit in 32 bits, and
// the column is the largest array of a weighted graph. It holds 32-bit values
// until a weight that needs more is about to enter the structure (the
// structure calls make_room_for where it reserves room for a change, so no
// write that must not fail allocates), and 64-bit values from then on.
template <>
struct PayloadColumn<std::uint64_t> {
    static constexpr std::uint64_t narrow_max = ~std::uint32_t{0};

    LargeArray<std::uint32_t> narrow;
    LargeArray<std::uint64_t> wide;
    bool is_wide = false;

    std::uint64_t at(std::uint64_t i) const { return is_wide ? wide[i] : narrow[i]; }
    void set(std::uint64_t i, std::uint64_t weight) {
        with_values([&](auto& values) { values[i] = narrowed(values, weight); });
    }
    void push_back(std::uint64_t weight) {
        with_values([&](auto& values) { values.push_back(narrowed(values, weight)); });
    }
    void reserve(std::uint64_t n) {
        with_values([&](auto& values) { reserve_with_headroom(values, n); });
    }
    void reserve_exact(std::uint64_t n) {
        with_values([&](auto& values) { values.reserve(n); });
    }
    void resize(std::uint64_t n) {
        with_values([&](auto& values) { values.resize(n); });
    }
    void swap(PayloadColumn& other) noexcept {
        narrow.swap(other.narrow);
        wide.swap(other.wide);
        std::swap(is_wide, other.is_wide);
    }
    std::uint64_t capacity_bytes() const {
        return narrow.capacity() * sizeof(std::uint32_t) + wide.capacity() * sizeof(std::uint64_t);
    }
    PayloadColumn empty_alike() const {
        PayloadColumn column;
        column.is_wide = is_wide;
        return column;
    }
    void make_room_for(std::uint64_t weight) {
        if (is_wide || weight <= narrow_max) return;
        LargeArray<std::uint64_t> widened;
        widened.reserve(narrow.capacity());
        widened.assign(narrow.begin(), narrow.end());
        wide.swap(widened);
        LargeArray<std::uint32_t>().swap(narrow);
        is_wide = true;
    }

  private:
    // Runs f on the array in use.
    template <class F>
    void with_values(F f) {
        if (is_wide) {
            f(wide);
        } else {
            f(narrow);
        }
    }
    // A weight as the array in use holds it (make_room_for saw to it that
    // it fits).
    template <class Values>
    static typename Values::value_type narrowed(const Values&, std::uint64_t weight) {
        return static_cast<typename Values::value_type>(weight);
    }
};

// Rows without payloads store nothing beside the arena.
template <>
struct PayloadColumn<NoPayload> {
    NoPayload at(std::uint64_t) const { return {}; }
    void set(std::uint64_t, NoPayload) {}
    void push_back(NoPayload) {}
    void reserve(std::uint64_t) {}
    void reserve_exact(std::uint64_t) {}
    void resize(std::uint64_t) {}
    void swap(PayloadColumn&) noexcept {}
    std::uint64_t capacity_bytes() const { return 0; }
    PayloadColumn empty_alike() const { return {}; }
};

template <class Payload, RunStorage storage = RunStorage::in_header>
struct BasicAdjacencyStructure {
    using Entry = BasicDeltaEntry<Payload>;
    using Change = BasicRowChange<Payload>;
    using Rewrite = BasicRunRewrite<Payload>;
    static constexpr bool runs_in_table = storage == RunStorage::in_table;
    // Whether pool compaction leaves each run the room its stretch had.
    static constexpr bool keeps_room = !runs_in_table;
    using Header = std::conditional_t<runs_in_table, CompactRowHeader, RowHeader>;
    static constexpr std::uint32_t no_run = CompactRowHeader::no_run;

    LargeArray<Header> headers;                             // one per vertex
    LargeArray<VertexId> arena;                             // base rows, each strictly ascending
    [[no_unique_address]] PayloadColumn<Payload> payloads;  // beside the arena
    std::uint64_t arena_garbage = 0;                        // arena entries in no base row
    BasicDeltaLog<Payload> delta;
    // Run states of the rows with a run, and a chain of free ones.
    std::vector<RunState> runs;
    std::uint32_t free_runs = no_run;
    std::uint64_t runs_in_use = 0;
    // Rows changed since the last merge, each listed once (its header says
    // whether it is), so the list never outgrows the vertex set.
    std::vector<VertexId> dirty;
    // Every vertex that may own a base row, once each (its header says
    // whether it is listed): those laid out by the last whole layout, then
    // each whose row was appended since, rows emptied since included. A
    // repack walks these instead of every header, so that its cost follows
    // the arena, not the vertices a stream has left behind.
    std::vector<VertexId> placed;

    std::uint64_t size() const { return headers.size(); }

    std::span<const VertexId> base_row(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        return base_row(headers[x]);
    }
    std::span<const VertexId> base_row(const Header& header) const {
        return {arena.data() + header.base_offset, header.base_length};
    }

    std::span<const Entry> run(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        return delta.run(slot(headers[x]));
    }

    // Where a row's run sits in the pool; an empty slot for a row without one.
    const RunSlot& slot(const Header& header) const {
        if constexpr (runs_in_table) {
            static constexpr RunSlot none{};
            return header.run == no_run ? none : runs[header.run].slot;
        } else {
            return header.run;
        }
    }
    const RunSlot& run_slot(VertexId x) const { return slot(headers[x]); }
    std::uint32_t run_capacity(VertexId x) const { return run_slot(x).capacity; }
    std::uint32_t run_count(const Header& header) const { return slot(header).count; }
    // Whether a merge rebuilds a row: its pending changes reach half of
    // max(base degree, 8), or they remove every arc of the base row. Rows of
    // vertices a stream has left behind end so, and rebuilding them (in place,
    // at most 8 ids) keeps their runs from holding the pool forever.
    bool due_for_rebuild(const Header& header) const {
        const std::uint64_t count = run_count(header);
        return count != 0 && (2 * count >= std::max<std::uint64_t>(header.base_length, 8) ||
                              (count == header.base_length && run_insertions(header) == 0));
    }
    std::uint32_t run_insertions(const Header& header) const {
        if constexpr (runs_in_table) {
            return header.run == no_run ? 0 : runs[header.run].insertions;
        } else {
            return header.run_insertions;
        }
    }

    // Calls f(w) for every current neighbour w of x, ascending.
    template <class F>
    void for_each(std::uint64_t x, F&& f) const {
        if (x >= headers.size()) return;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        if (run_count(header) == 0) {
            for (VertexId w : base) f(w);
            return;
        }
        merged_walk(header, [&](VertexId w, const Payload&) { f(w); });
    }

    // Calls f(w, payload) for every current arc x→w, ascending in w.
    template <class F>
    void for_each_entry(std::uint64_t x, F&& f) const {
        if (x >= headers.size()) return;
        const Header& header = headers[x];
        if (run_count(header) == 0) {
            const VertexId* ids = arena.data() + header.base_offset;
            for (std::uint64_t i = 0; i < header.base_length; ++i) {
                f(ids[i], payloads.at(header.base_offset + i));
            }
            return;
        }
        merged_walk(header, f);
    }

    // Writes the current neighbours of x, ascending, to out (room for
    // degree(x) + 1 ids: a step may write one past those it keeps) and
    // returns their number. The merge of base row and run takes one step
    // per id whatever the ids are, without a branch on them: rows on a
    // sliding window carry runs nearly as long as their base rows, and a
    // merge that branches on each comparison mispredicts at most of the
    // stretches between entries.
    std::size_t copy_row(std::uint64_t x, VertexId* out) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        // Both stretches are read from the start: ask for all their lines at
        // once rather than as the merge reaches them.
        prefetch_lines(base);
        prefetch_lines(run);
        return merge_rows(base, run, out);
    }

    // The same for the neighbours from `from` on: both stretches are searched
    // for their first id at or above it and merged from there.
    std::size_t copy_row_from(std::uint64_t x, VertexId from, VertexId* out) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        const auto base_from = std::lower_bound(base.begin(), base.end(), from);
        const auto run_from = lower_bound_in_run(run, from);
        return merge_rows(base.subspan(static_cast<std::size_t>(base_from - base.begin())),
                          run.subspan(static_cast<std::size_t>(run_from - run.begin())), out);
    }

    // The branch-free merge of copy_row over a base stretch and a run stretch.
    static std::size_t merge_rows(std::span<const VertexId> base, std::span<const Entry> run,
                                  VertexId* out) {
        const VertexId* b = base.data();
        const Entry* r = run.data();
        VertexId* o = out;
        const auto step = [&] {
            const std::uint64_t base_id = *b;
            const std::uint64_t run_id = r->neighbor;
            // Comparisons as the sign of a 64-bit difference of 32-bit ids,
            // which compilers keep free of branches.
            const std::uint64_t base_first = (base_id - run_id) >> 63;
            const std::uint64_t run_first = (run_id - base_id) >> 63;
            // The smaller id goes out: a base arc, or an entry that inserts
            // one; an entry equal to a base arc stands in for it.
            *o = static_cast<VertexId>(base_first != 0 ? base_id : run_id);
            o += base_first | static_cast<std::uint64_t>(r->insert);
            b += 1 - run_first;
            r += 1 - base_first;
        };
        // The side with the smaller last id runs out first (or both at
        // once), so the merge tests only that side's end.
        if (!base.empty() && !run.empty()) {
            if (base.back() < run.back().neighbor) {
                while (b != base.data() + base.size()) step();
            } else {
                while (r != run.data() + run.size()) step();
            }
        }
        for (; r != run.data() + run.size(); ++r) {
            *o = r->neighbor;
            o += static_cast<std::size_t>(r->insert);
        }
        o = std::copy(b, base.data() + base.size(), o);
        return static_cast<std::size_t>(o - out);
    }

    std::vector<VertexId> neighbors(std::uint64_t x) const {
        if (x >= headers.size()) return {};
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::uint32_t count = run_count(header);
        if (count == 0) return {base.begin(), base.end()};
        std::vector<VertexId> result;
        result.reserve(base.size() + count);
        merged_walk(header, [&](VertexId w, const Payload&) { result.push_back(w); });
        return result;
    }

    // Equal to counting the merged walk. Without payloads a run's entries
    // either add an arc absent from the base row or delete one present in it;
    // with them an entry may also change a payload, and the walk counts.
    std::uint64_t degree(std::uint64_t x) const {
        if (x >= headers.size()) return 0;
        const Header& header = headers[x];
        if constexpr (std::is_same_v<Payload, NoPayload>) {
            return std::uint64_t{header.base_length} + 2 * std::uint64_t{run_insertions(header)} -
                   run_count(header);
        } else {
            std::uint64_t deletions = 0;
            for (const Entry& entry : delta.run(slot(header))) deletions += !entry.insert;
            return std::uint64_t{header.base_length} + run_insertions(header) - deletions;
        }
    }

    bool contains(std::uint64_t x, VertexId w) const { return find(x, w).has_value(); }

    // The payload of the arc x→w, or nothing when the arc is absent.
    std::optional<Payload> find(std::uint64_t x, VertexId w) const {
        if (x >= headers.size()) return std::nullopt;
        const Header& header = headers[x];
        const std::span<const Entry> run = delta.run(slot(header));
        auto entry = lower_bound_in_run(run, w);
        if (entry != run.end() && entry->neighbor == w) {
            if (!entry->insert) return std::nullopt;
            return entry->payload;
        }
        const std::span<const VertexId> base = base_row(header);
        const auto place = std::lower_bound(base.begin(), base.end(), w);
        if (place == base.end() || *place != w) return std::nullopt;
        return payloads.at(header.base_offset + static_cast<std::uint64_t>(place - base.begin()));
    }

    // Starts loading x's header, for a row that will be read soon.
    void prefetch_header(std::uint64_t x) const {
        if (x < headers.size()) prefetch_line(&headers[x]);
    }

    // Starts loading x's run state, if it has one; reads x's header.
    void prefetch_run_state(std::uint64_t x) const {
        if constexpr (runs_in_table) {
            if (x >= headers.size()) return;
            const std::uint32_t run = headers[x].run;
            if (run != no_run) prefetch_line(&runs[run]);
        }
    }

    // Starts loading the start of x's base row and of its run, which a
    // rebuild of x reads first.
    void prefetch_row(VertexId x) const {
        const Header& header = headers[x];
        prefetch_line(arena.data() + header.base_offset);
        const RunSlot& run = slot(header);
        if (run.count != 0) prefetch_line(delta.pool.data() + run.offset);
    }

    // Grows to n rows, each empty; throws before changing anything when the
    // headers cannot be allocated.
    void reserve_rows(std::uint64_t n) { reserve_geometric(headers, n); }
    void grow(std::uint64_t n) noexcept {
        if (n > headers.size()) headers.resize(n);
    }

    // Where x's base row holds w, or null. Reads only.
    const VertexId* base_place(VertexId x, VertexId w) const {
        const std::span<const VertexId> base = base_row(headers[x]);
        const auto place = std::lower_bound(base.begin(), base.end(), w);
        return place != base.end() && *place == w ? &*place : nullptr;
    }

    // Plans making the arc x→w present with payload (insert) or absent, told
    // where x's base row holds w (null when it does not). Reads only.
    Change plan(VertexId x, VertexId w, bool insert, const Payload& payload,
                const VertexId* base_place) const {
        const std::span<const Entry> run = delta.run(run_slot(x));
        return plan_in_run(x, w, insert, payload, base_place, run,
                           static_cast<std::uint64_t>(lower_bound_in_run(run, w) - run.begin()));
    }

    // The same, told x's run and the position of its first entry not below w.
    Change plan_in_run(VertexId x, VertexId w, bool insert, const Payload& payload,
                       const VertexId* base_place, std::span<const Entry> run,
                       std::uint64_t position) const {
        const auto entry = run.begin() + static_cast<std::ptrdiff_t>(position);
        // What the base row holds: whether the arc is there, and its payload.
        const bool base_has = base_place != nullptr;
        const bool base_matches =
            base_has == insert &&
            (!insert ||
             payloads.at(static_cast<std::uint64_t>(base_place - arena.data())) == payload);
        if (entry != run.end() && entry->neighbor == w) {
            if (entry->insert == insert && (!insert || entry->payload == payload)) return {};
            const bool toggles = entry->insert != insert;
            // An entry always differs from its base row: a request that
            // matches the base row returns the row to it.
            if (base_matches) {
                return {Change::Kind::erase, toggles, base_has, x, position, *entry};
            }
            return {Change::Kind::replace, toggles, base_has, x, position, {w, insert, payload}};
        }
        if (base_matches) return {};
        return {Change::Kind::add, base_has != insert, base_has, x, position, {w, insert, payload}};
    }

    // The same, finding w in x's base row itself.
    Change plan(VertexId x, VertexId w, bool insert, const Payload& payload = {}) const {
        return plan(x, w, insert, payload, base_place(x, w));
    }

    // Plans the change of the arc x→w that keeps this structure the exact
    // reverse of another (or, undirected, the mirror of itself) whose planned
    // change of w→x makes that arc appear (insert) or disappear. Where x's run
    // has no entry for w, x's row shows the arc as w's row did before that
    // change, so its base row holds w exactly when insert is false: x's base
    // row need not be searched. Rows without payloads only. Reads only.
    Change plan_reverse(VertexId x, VertexId w, bool insert) const
        requires std::is_same_v<Payload, NoPayload>
    {
        const std::span<const Entry> run = delta.run(run_slot(x));
        return plan_reverse_in_run(
            x, w, insert, run,
            static_cast<std::uint64_t>(lower_bound_in_run(run, w) - run.begin()));
    }

    // The same, told x's run and the position of its first entry not below w.
    Change plan_reverse_in_run(VertexId x, VertexId w, bool insert, std::span<const Entry> run,
                               std::uint64_t position) const
        requires std::is_same_v<Payload, NoPayload>
    {
        const auto entry = run.begin() + static_cast<std::ptrdiff_t>(position);
        // An entry shows the arc as it was, unlike its base row: the change
        // returns the row to its base row.
        if (entry != run.end() && entry->neighbor == w) {
            return {Change::Kind::erase, true, !entry->insert, x, position, *entry};
        }
        return {Change::Kind::add, true, !insert, x, position, {w, insert, {}}};
    }

    // Starts loading what a search of a run reads: every line of a run of
    // up to 16 lines at once, rather than each after the probe before it
    // arrives (runs of a small graph hold all its churn, and with the cache
    // cold each line would be one more miss in a chain); of a longer run,
    // the lines of the search's first three probes, whichever way they go.
    static constexpr std::uint64_t prefetched_run_bytes = 16 * 64;
    void prefetch_run_for_search(const RunSlot& slot) const {
        if (slot.count == 0) return;
        const Entry* const run = delta.pool.data() + slot.offset;
        if (slot.count * sizeof(Entry) <= prefetched_run_bytes) {
            prefetch_lines(std::span<const Entry>(run, slot.count));
        } else {
            for (std::uint64_t eighth = 1; eighth < 8; ++eighth) {
                prefetch_line(run + slot.count * eighth / 8);
            }
        }
    }

    // A search for w in x's base row, to be run with others by
    // search_together; starts loading x's run, which planning reads next.
    BaseSearch base_search(std::uint64_t x, VertexId w) const {
        if (x >= headers.size()) return {nullptr, 0, w, nullptr};
        const Header& header = headers[x];
        prefetch_run_for_search(slot(header));
        const VertexId* first = arena.data() + header.base_offset;
        return {first, header.base_length, w, first + header.base_length};
    }

    // Starts loading the start of x's run, which planning reads next; reads
    // x's header and run state.
    void prefetch_run(std::uint64_t x) const {
        if (x >= headers.size()) return;
        const RunSlot& slot = this->slot(headers[x]);
        if (slot.count != 0) prefetch_line(delta.pool.data() + slot.offset);
    }

    // Allocates what committing the planned changes needs; changes no query.
    void reserve(const Change& change, std::uint64_t dirty_entries) {
        if constexpr (!std::is_same_v<Payload, NoPayload>) {
            if ((change.kind == Change::Kind::add || change.kind == Change::Kind::replace) &&
                change.entry.insert) {
                payloads.make_room_for(change.entry.payload);
            }
        }
        if (change.kind == Change::Kind::add) {
            ensure_run_state(change.row);
            delta.ensure_room(change.row, mutable_slot(change.row));
        }
        reserve_geometric(dirty, dirty.size() + dirty_entries);
    }

    // Applies a planned change whose room is reserved; allocates nothing.
    void commit(const Change& change) noexcept {
        if (change.kind == Change::Kind::none) return;
        RunSlot& slot = mutable_slot(change.row);
        std::uint32_t& insertions = mutable_insertions(change.row);
        const auto adds_arc = [&](const Entry& e) {
            return static_cast<std::uint32_t>(e.insert && !change.base_has);
        };
        switch (change.kind) {
            case Change::Kind::none:
                return;
            case Change::Kind::erase:
                delta.erase_at(slot, change.position);
                insertions -= adds_arc(change.entry);
                break;
            case Change::Kind::add:
                delta.insert_at(slot, change.position, change.entry);
                insertions += adds_arc(change.entry);
                break;
            case Change::Kind::replace: {
                Entry& entry = delta.pool[slot.offset + change.position];
                insertions = insertions - adds_arc(entry) + adds_arc(change.entry);
                entry = change.entry;
                break;
            }
        }
        list_dirty(change.row);
    }

    // Plans setting arc states (packed arcs, or packed arcs with payloads),
    // sorted by row then column with one state per arc: each touched row's run
    // is merged once with its states. The run that results holds an entry
    // exactly where the state differs from the base row, as a row update per
    // state would leave it. Changes nothing but `states`, from which it drops
    // all but the states that make an arc appear or disappear, so that the
    // opposite structure is planned for those only.
    template <class State>
    Rewrite plan_rows(std::vector<State>& states, PackedArcs packing) const {
        Rewrite rewrite;
        rewrite.entries.reserve(states.size());
        std::size_t toggled = 0;
        std::size_t next = 0;
        while (next < states.size()) {
            const VertexId x = packing.row(packed_arc(states[next]));
            std::size_t end = next;
            while (end < states.size() && packing.row(packed_arc(states[end])) == x) ++end;
            // Toggling states move towards the front, never past unread ones.
            toggled += plan_row<State>(x, std::span<const State>(states).subspan(next, end - next),
                                       packing, rewrite, states.data() + toggled);
            next = end;
        }
        states.resize(toggled);
        return rewrite;
    }

    // Allocates what committing the rewrite needs; changes no query.
    void reserve(const Rewrite& rewrite) {
        std::uint64_t growth = 0;
        std::uint64_t new_stretches = 0;
        std::uint64_t new_states = 0;
        for (const typename Rewrite::Row& row : rewrite.rows) {
            const std::uint64_t grows =
                BasicDeltaLog<Payload>::growth_for_run(run_slot(row.row), row.count);
            growth += grows;
            new_stretches += grows != 0;
            new_states += run_count(headers[row.row]) == 0;
        }
        if constexpr (!std::is_same_v<Payload, NoPayload>) {
            for (const Entry& entry : rewrite.entries) {
                if (entry.insert) payloads.make_room_for(entry.payload);
            }
        }
        reserve_run_states(new_states);
        if (!delta.pool.empty()) reserve_geometric(delta.pool, delta.pool.size() + growth);
        reserve_geometric(delta.stretches, delta.stretches.size() + new_stretches);
        reserve_geometric(dirty, dirty.size() + rewrite.rows.size());
    }

    // Writes a reserved rewrite; allocates nothing.
    void commit(Rewrite&& rewrite) noexcept {
        if (delta.pool.empty()) {
            // No vertex has a run or a stretch of the pool: the planned runs,
            // packed one after another, become the pool as they are.
            for (const typename Rewrite::Row& row : rewrite.rows) {
                take_run_state(row.row);
                mutable_slot(row.row) = {row.begin, static_cast<std::uint32_t>(row.count),
                                         static_cast<std::uint32_t>(row.count)};
                mutable_insertions(row.row) = row.new_arcs;
                delta.live += row.count;
                delta.reserved += row.count;
                delta.stretches.push_back({row.row, static_cast<std::uint32_t>(row.count)});
                list_dirty(row.row);
            }
            delta.pool = std::move(rewrite.entries);
            return;
        }
        const std::span<const Entry> entries = rewrite.entries;
        for (const typename Rewrite::Row& row : rewrite.rows) {
            take_run_state(row.row);
            const std::span<const Entry> run = entries.subspan(row.begin, row.count);
            delta.replace_run(row.row, mutable_slot(row.row), run);
            mutable_insertions(row.row) = row.new_arcs;
            list_dirty(row.row);
        }
    }

    // Folds x's run into its base row; returns the base row's new length minus
    // its old one. A run of deletions only shrinks the row where it stands;
    // otherwise the new row is appended to the arena.
    std::int64_t rebuild(VertexId x) {
        Header& header = headers[x];
        const std::uint64_t old_length = header.base_length;
        const std::uint64_t new_length = degree(x);
        if (run_insertions(header) == 0) {
            const std::uint64_t offset = header.base_offset;
            std::uint64_t written = 0;
            merged_walk(header, [&](VertexId w, const Payload& payload) {
                arena[offset + written] = w;
                payloads.set(offset + written, payload);
                ++written;
            });
            arena_garbage += old_length - new_length;
        } else {
            reserve_with_headroom(arena, arena.size() + new_length);
            payloads.reserve(arena.size() + new_length);
            if (new_length != 0 && !header.placed) {
                placed.push_back(x);
                header.placed = 1;
            }
            const std::uint64_t offset = arena.size();
            if constexpr (std::is_same_v<Payload, NoPayload>) {
                // The branch-free copy, where the arena has room for the one
                // id it may write past the row.
                if (arena.capacity() > offset + new_length) {
                    arena.resize(offset + new_length + 1);
                    copy_row(x, arena.data() + offset);
                    arena.resize(offset + new_length);
                } else {
                    merged_walk(header, [&](VertexId w, const Payload&) { arena.push_back(w); });
                }
            } else {
                merged_walk(header, [&](VertexId w, const Payload& payload) {
                    arena.push_back(w);
                    payloads.push_back(payload);
                });
            }
            arena_garbage += old_length;
            header.base_offset = offset;
        }
        // An empty row points at the arena's start, which every repack keeps.
        if (new_length == 0) header.base_offset = 0;
        header.base_length = static_cast<std::uint32_t>(new_length);
        release_run_state(x);
        return static_cast<std::int64_t>(new_length) - static_cast<std::int64_t>(old_length);
    }

    // Rebuilds the vertices touched since the last merge whose pending changes
    // reach half of max(base degree, 8), and empties the list. A vertex below
    // that ratio keeps its run; it needs no second look until it is touched
    // again, since neither its run nor its base row changes before then. Returns
    // the change of the base rows' total length and whether any vertex was
    // rebuilt.
    struct MergeResult {
        bool rebuilt_any = false;
        std::int64_t base_length_change = 0;
    };

    // Judges every row changed since the last merge: a row untouched since
    // then was judged below the ratio then and is judged alike now, so a
    // merge costs the rows changed, not every row with a run.
    MergeResult merge() {
        MergeResult result;
        // Judging a row reads only its header and run state, and rebuilding one
        // row changes no other row's: the rows due are gathered first, at the
        // front of the list, and rebuilt in the same order, each one's base row
        // and run loading a few rows ahead of its rebuild, so that their cache
        // misses overlap instead of following one another.
        std::size_t chosen = 0;
        for (const VertexId x : dirty) {
            unlist(x);
            if (due_for_rebuild(headers[x])) dirty[chosen++] = x;
        }
        constexpr std::size_t rows_ahead = 4;
        for (std::size_t i = 0; i < std::min(chosen, rows_ahead); ++i) prefetch_row(dirty[i]);
        for (std::size_t i = 0; i < chosen; ++i) {
            if (i + rows_ahead < chosen) prefetch_row(dirty[i + rows_ahead]);
            result.base_length_change += rebuild(dirty[i]);
        }
        result.rebuilt_any = chosen != 0;
        dirty.clear();
        return result;
    }

    // Rebuilds every vertex with pending changes, in vertex order; returns the
    // change of the base rows' total length. Finds them from the pool's
    // stretches, not by visiting the whole vertex set.
    std::int64_t rebuild_all_pending() {
        std::vector<VertexId> pending;
        delta.for_each_run_owner([&](VertexId x) -> const RunSlot& { return run_slot(x); },
                                 [&](VertexId x) { pending.push_back(x); });
        std::sort(pending.begin(), pending.end());
        std::int64_t change = 0;
        for (VertexId x : pending) change += rebuild(x);
        clear_dirty();
        return change;
    }

    // Folds every run into its base row and lays all base rows out again in
    // vertex order, in arrays of exactly their size; the pool, its stretch
    // list and the dirty list are released. Returns the change of the base
    // rows' total length. Costs one pass over the vertices and the arcs.
    std::int64_t fold_all() {
        std::uint64_t old_total = 0;
        std::uint64_t new_total = 0;
        for (std::uint64_t x = 0; x < headers.size(); ++x) {
            old_total += headers[x].base_length;
            new_total += degree(x);
        }
        LargeArray<VertexId> packed;
        packed.reserve(new_total);
        PayloadColumn<Payload> packed_payloads = payloads.empty_alike();
        packed_payloads.reserve_exact(new_total);
        std::vector<VertexId> laid;
        for (Header& header : headers) {
            const std::uint64_t offset = packed.size();
            if (run_count(header) == 0) {
                const std::span<const VertexId> row = base_row(header);
                for (std::uint64_t i = 0; i < row.size(); ++i) {
                    packed_payloads.push_back(payloads.at(header.base_offset + i));
                }
                packed.insert(packed.end(), row.begin(), row.end());
            } else {
                merged_walk(header, [&](VertexId w, const Payload& payload) {
                    packed.push_back(w);
                    packed_payloads.push_back(payload);
                });
            }
            header.base_offset = offset;
            header.base_length = static_cast<std::uint32_t>(packed.size() - offset);
            header.placed = header.base_length != 0;
            if (header.placed) laid.push_back(static_cast<VertexId>(&header - &headers[0]));
            header.listed = 0;
            if constexpr (runs_in_table) {
                header.run = no_run;
            } else {
                header.run = RunSlot{};
                header.run_insertions = 0;
            }
        }
        arena.swap(packed);
        payloads.swap(packed_payloads);
        placed.swap(laid);
        arena_garbage = 0;
        delta = BasicDeltaLog<Payload>{};
        release_run_states();
        std::vector<VertexId>().swap(dirty);
        return static_cast<std::int64_t>(new_total) - static_cast<std::int64_t>(old_total);
    }

    void compact_pool() {
        RunSlot none;
        delta.compact_pool(
            [&](VertexId x) -> RunSlot& {
                if constexpr (runs_in_table) {
                    const std::uint32_t run = headers[x].run;
                    return run == no_run ? none : runs[run].slot;
                } else {
                    return headers[x].run;
                }
            },
            [&](VertexId x) { release_run_state(x); }, keeps_room);
        if (runs_in_use == 0) release_run_states();
    }

    // Compacts the pool once more than the given fraction of it is garbage.
    // Rows that keep their runs in the headers (a graph built for speed)
    // count only the stretches no run holds and keep each run's room through
    // compaction, so compaction runs once garbage reaches a share of the pool
    // and costs in proportion to the changes that made it. Rows with a run
    // table (a graph built for memory) count the unused room of runs too and
    // shrink every run to its entries.
    void compact_pool_if_wasteful(double waste_limit) {
        if (delta.pool.empty()) return;
        if ((keeps_room ? delta.garbage() : delta.waste()) > waste_limit) compact_pool();
    }

    // Lays every base row out again in vertex order, in an arena of exactly
    // their size, once more than the given fraction of the arena is garbage,
    // counting its spare capacity as garbage too when asked.
    void repack_if_wasteful(double waste_limit, bool count_spare_capacity) {
        const std::uint64_t spare = count_spare_capacity ? arena.capacity() - arena.size() : 0;
        const std::uint64_t unused = arena_garbage + spare;
        if (unused == 0 || static_cast<double>(unused) <=
                               waste_limit * static_cast<double>(arena.size() + spare)) {
            return;
        }
        const std::uint64_t kept = arena.size() - arena_garbage;
        LargeArray<VertexId> packed;
        packed.reserve(kept);
        PayloadColumn<Payload> packed_payloads = payloads.empty_alike();
        packed_payloads.reserve(kept);
        // The owners in vertex order: the rows keep the order a whole layout
        // gives them, found without visiting every vertex.
        std::vector<std::uint64_t> owners(placed.begin(), placed.end());
        stable_sort_by_bits(owners, 0, 32);
        std::vector<VertexId> laid;
        laid.reserve(owners.size());
        for (const std::uint64_t owner : owners) {
            const auto x = static_cast<VertexId>(owner);
            Header& header = headers[x];
            const std::span<const VertexId> row = base_row(header);
            if (row.empty()) {
                header.placed = 0;
                header.base_offset = 0;
                continue;
            }
            for (std::uint64_t j = 0; j < row.size(); ++j) {
                packed_payloads.push_back(payloads.at(header.base_offset + j));
            }
            header.base_offset = packed.size();
            packed.insert(packed.end(), row.begin(), row.end());
            laid.push_back(x);
        }
        arena.swap(packed);
        payloads.swap(packed_payloads);
        placed.swap(laid);
        arena_garbage = 0;
    }

    // Bytes the structure's arrays hold (capacity, not only what is in use).
    std::uint64_t memory_bytes() const {
        return headers.capacity() * sizeof(Header) + arena.capacity() * sizeof(VertexId) +
               payloads.capacity_bytes() + delta.pool.capacity() * sizeof(Entry) +
               delta.stretches.capacity() * sizeof(typename BasicDeltaLog<Payload>::Stretch) +
               runs.capacity() * sizeof(RunState) +
               (dirty.capacity() + placed.capacity()) * sizeof(VertexId);
    }

    // Throws std::logic_error naming the first broken invariant of the rows,
    // runs, pool and arena.
    void check_invariants(const std::string& name) const {
        const std::uint64_t n = size();
        // Each vertex with a stretch owns the one that starts at its offset.
        std::vector<bool> owns_stretch(n, false);
        std::uint64_t offset = 0;
        for (const auto& stretch : delta.stretches) {
            require(stretch.owner < n, "stretch of a vertex beyond the count");
            const RunSlot& slot = run_slot(stretch.owner);
            if (slot.capacity != 0 && slot.offset == offset) {
                require(slot.capacity == stretch.capacity, "stretch capacity differs");
                owns_stretch[stretch.owner] = true;
            }
            offset += stretch.capacity;
        }
        require(offset == delta.pool.size(), "stretches do not cover the pool");
        std::uint64_t live = 0;
        std::uint64_t reserved = 0;
        std::uint64_t in_rows = 0;
        std::uint64_t states = 0;
        std::uint64_t listed = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const Header& header = headers[x];
            const RunSlot& slot = this->slot(header);
            if constexpr (runs_in_table) {
                if (header.run != no_run) {
                    require(header.run < runs.size() && runs[header.run].owner == x,
                            "run state of another row");
                    ++states;
                }
            }
            listed += header.listed;
            // A merge judges only the listed rows: a row off the list was
            // judged light at the last merge and has not changed since.
            require(header.listed || !due_for_rebuild(header),
                    ("unlisted row due for a rebuild in " + name).c_str());
            require(slot.count <= slot.capacity, "run count above capacity");
            if (slot.capacity != 0) {
                require(slot.offset + slot.capacity <= delta.pool.size(), "run beyond pool");
                require(owns_stretch[x], ("run outside its stretch in " + name).c_str());
            }
            require(header.base_offset + header.base_length <= arena.size(),
                    "base row beyond the arena");
            in_rows += header.base_length;
            live += slot.count;
            reserved += slot.capacity;
            const auto base = base_row(x);
            require(
                std::adjacent_find(base.begin(), base.end(), std::greater_equal<>()) == base.end(),
                "base row not strictly ascending");
            require(base.empty() || base.back() < n, "base row names a vertex beyond the count");
            const auto run = this->run(x);
            std::uint64_t insertions = 0;
            for (std::size_t j = 0; j < run.size(); ++j) {
                require(j == 0 || run[j - 1].neighbor < run[j].neighbor,
                        "run not strictly ascending");
                const VertexId* place = base_place(static_cast<VertexId>(x), run[j].neighbor);
                const bool differs =
                    (place != nullptr) != run[j].insert ||
                    (run[j].insert && !(payloads.at(static_cast<std::uint64_t>(
                                            place - arena.data())) == run[j].payload));
                require(differs, "run entry repeats its base row");
                insertions += run[j].insert && place == nullptr;
            }
            require(insertions == run_insertions(header), "run insertion count");
        }
        std::uint64_t free_states = 0;
        for (std::uint32_t i = free_runs; i != no_run; i = runs[i].owner) {
            require(i < runs.size() && ++free_states <= runs.size(), "free run states broken");
        }
        require(states + free_states == runs.size() && states == runs_in_use, "run states lost");
        for (VertexId x : dirty) require(x < n && headers[x].listed, "changed row not marked");
        require(listed == dirty.size(), "changed rows listed twice or marked unlisted");
        require(live == delta.live, ("live count differs from the runs in " + name).c_str());
        require(reserved == delta.reserved, ("room held by runs miscounted in " + name).c_str());
        require(in_rows + arena_garbage == arena.size(),
                ("arena garbage miscounted in " + name).c_str());
        std::uint64_t marked = 0;
        for (VertexId x : placed) require(x < n && headers[x].placed, "placed row not marked");
        for (std::uint64_t x = 0; x < n; ++x) {
            marked += headers[x].placed;
            require(headers[x].base_length == 0 || headers[x].placed,
                    ("base row missing from the placed rows in " + name).c_str());
        }
        require(marked == placed.size(), "placed rows listed twice or marked unlisted");
    }

  private:
    static void require(bool holds, const char* what) {
        if (!holds) throw std::logic_error(what);
    }

    // Room for n more run states, so that taking them allocates nothing.
    void reserve_run_states(std::uint64_t n) {
        if constexpr (runs_in_table) {
            if (runs.size() + n >= no_run) throw std::bad_alloc();
            reserve_geometric(runs, runs.size() + n);
        }
    }

    // Gives x a run state (empty) if it has none; may allocate.
    void ensure_run_state(VertexId x) {
        if constexpr (runs_in_table) {
            if (headers[x].run == no_run) {
                reserve_run_states(1);
                take_run_state(x);
            }
        }
    }

    // Gives x a run state (empty) if it has none, from a free one or from
    // reserved room.
    void take_run_state(VertexId x) noexcept {
        if constexpr (runs_in_table) {
            Header& header = headers[x];
            if (header.run != no_run) return;
            ++runs_in_use;
            if (free_runs != no_run) {
                header.run = free_runs;
                free_runs = runs[free_runs].owner;
                runs[header.run] = RunState{{}, 0, x};
            } else {
                header.run = static_cast<std::uint32_t>(runs.size());
                runs.push_back(RunState{{}, 0, x});
            }
        }
    }

    // x's run and its count of insertions; x must have a run state.
    RunSlot& mutable_slot(VertexId x) noexcept {
        if constexpr (runs_in_table) {
            return runs[headers[x].run].slot;
        } else {
            return headers[x].run;
        }
    }
    std::uint32_t& mutable_insertions(VertexId x) noexcept {
        if constexpr (runs_in_table) {
            return runs[headers[x].run].insertions;
        } else {
            return headers[x].run_insertions;
        }
    }

    // Puts x on the list of rows changed since the last merge; room for it
    // is reserved.
    void list_dirty(VertexId x) noexcept {
        if (headers[x].listed) return;
        headers[x].listed = 1;
        dirty.push_back(x);
    }
    void unlist(VertexId x) noexcept { headers[x].listed = 0; }
    void clear_dirty() noexcept {
        for (VertexId x : dirty) unlist(x);
        dirty.clear();
    }

    // Drops x's run, if it has one; its pool stretch becomes garbage.
    void release_run_state(VertexId x) noexcept {
        Header& header = headers[x];
        if constexpr (runs_in_table) {
            if (header.run == no_run) return;
            RunState& state = runs[header.run];
            delta.clear_run(state.slot);
            state.insertions = 0;
            state.owner = free_runs;
            free_runs = header.run;
            header.run = no_run;
            --runs_in_use;
        } else {
            delta.clear_run(header.run);
            header.run_insertions = 0;
        }
    }

    // Gives the run state table back once no row has a run.
    void release_run_states() noexcept {
        std::vector<RunState>().swap(runs);
        free_runs = no_run;
        runs_in_use = 0;
    }

    // Calls f(w, payload) for the arcs of x's base row merged with its run.
    // Runs are short next to their rows: the stretches of the base row
    // between two entries are walked with one comparison per arc.
    template <class F>
    void merged_walk(const Header& header, F&& f) const {
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        std::size_t i = 0;
        for (const Entry& entry : run) {
            for (; i < base.size() && base[i] < entry.neighbor; ++i) {
                f(base[i], payloads.at(header.base_offset + i));
            }
            // An entry for an arc of the base row stands in for it.
            if (i < base.size() && base[i] == entry.neighbor) ++i;
            if (entry.insert) f(entry.neighbor, entry.payload);
        }
        for (; i < base.size(); ++i) f(base[i], payloads.at(header.base_offset + i));
    }

    // Merges x's run with the states of its touched columns (ascending) into
    // the rewrite, keeping the new run only if some arc changes; copies the
    // states that make an arc appear or disappear to `toggling` and returns
    // their number.
    template <class State>
    std::size_t plan_row(VertexId x, std::span<const State> states, PackedArcs packing,
                         Rewrite& rewrite, State* toggling) const {
        const Header& header = headers[x];
        const std::span<const VertexId> base = base_row(header);
        const std::span<const Entry> run = delta.run(slot(header));
        UninitialisedTailArray<Entry>& entries = rewrite.entries;
        const std::uint64_t begin = entries.size();
        auto base_position = base.begin();
        std::size_t i = 0;
        std::size_t toggled = 0;
        bool changed = false;
        std::int64_t new_arcs = run_insertions(header);
        for (const State& state : states) {
            const std::uint64_t arc = packed_arc(state);
            const VertexId w = packing.column(arc);
            const bool insert = PackedArcs::insert(arc);
            const Payload payload = arc_payload(state);
            while (i < run.size() && run[i].neighbor < w) entries.push_back(run[i++]);
            base_position = std::lower_bound(base_position, base.end(), w);
            const bool base_has = base_position != base.end() && *base_position == w;
            const Payload base_payload =
                base_has ? payloads.at(header.base_offset +
                                       static_cast<std::uint64_t>(base_position - base.begin()))
                         : Payload{};
            bool present = base_has;
            Payload current = base_payload;
            if (i < run.size() && run[i].neighbor == w) {
                present = run[i].insert;
                current = run[i].payload;
                new_arcs -= present && !base_has;
                ++i;
            }
            if (present != insert) toggling[toggled++] = state;
            changed = changed || present != insert || (insert && !(current == payload));
            if (insert != base_has || (insert && !(base_payload == payload))) {
                entries.push_back({w, insert, payload});
                new_arcs += insert && !base_has;
            }
        }
        if (!changed) {
            entries.resize(begin);
            return 0;
        }
        entries.append(run.subspan(i));
        rewrite.rows.push_back(
            {x, begin, entries.size() - begin, static_cast<std::uint32_t>(new_arcs)});
        return toggled;
    }

    // The first entry of the run whose neighbour is not below w.
    static typename std::span<const Entry>::iterator lower_bound_in_run(std::span<const Entry> run,
                                                                        VertexId w) {
        RunSearch<Entry> search(run, w);
        while (search.going()) search.halve();
        return run.begin() + static_cast<std::ptrdiff_t>(search.position());
    }
};

using AdjacencyStructure = BasicAdjacencyStructure<NoPayload>;

// Plans a directed graph's in-rows for the arcs (packed, sorted by source then
// target) whose presence the out-rows' plan changes; consumes the arcs.
template <class In>
RunRewrite plan_in_rows(const In& in, std::vector<std::uint64_t>&& arcs, PackedArcs packing) {
    for (std::uint64_t& arc : arcs) arc = packing.transposed(arc);
    // Already ordered by source within each target: a stable sort by target
    // alone orders by target, then source.
    stable_sort_by_bits(arcs, packing.bits + 1, 2 * packing.bits + 1);
    RunRewrite rewrite = in.plan_rows(arcs, packing);
    std::vector<std::uint64_t>().swap(arcs);
    return rewrite;
}

// Writes planned rewrites of a graph's structures (in is null for an
// undirected graph): room for all of them first, so that a failed allocation
// leaves every row as it was.
template <class Out, class In>
void commit_rewrites(Out& out, typename Out::Rewrite&& out_rewrite, In* in,
                     RunRewrite&& in_rewrite) {
    out.reserve(out_rewrite);
    if (in != nullptr) in->reserve(in_rewrite);
    out.commit(std::move(out_rewrite));
    if (in != nullptr) in->commit(std::move(in_rewrite));
}

// The upkeep after a batch shared by the graphs built on these rows: heavy
// runs are merged into their base rows once enough changes are pending, and
// pools and arenas that hold much garbage are compacted.
struct RowMaintenance {
    // Pending out-entries needed before maintenance merges anything.
    static constexpr std::uint64_t merge_min_pending = 65536;
    static constexpr double merge_min_pending_ratio = 0.01;
    static constexpr double pool_waste_limit = 0.6;
    static constexpr double pool_waste_limit_after_merge = 0.25;
    // Base rows are laid out again once more than this fraction of the row
    // arena is left behind by rebuilt rows (or, in compact, unused).
    static constexpr double arena_waste_limit = 0.25;

    // The trigger looks at the out-structure's entries only; in is the
    // second structure of a directed graph, or null.
    template <class Out, class In>
    static void run(Out& out, In* in, std::uint64_t& out_base_edges) {
        if (out.delta.live >= merge_min_pending &&
            static_cast<double>(out.delta.live) /
                    static_cast<double>(std::max<std::uint64_t>(out_base_edges, 1)) >=
                merge_min_pending_ratio) {
            const auto out_merge = out.merge();
            out_base_edges += out_merge.base_length_change;
            const bool in_rebuilt = in != nullptr && in->merge().rebuilt_any;
            if (out_merge.rebuilt_any || in_rebuilt) {
                compact_pools_if_wasteful(out, in, pool_waste_limit_after_merge);
                out.repack_if_wasteful(arena_waste_limit, false);
                if (in != nullptr) in->repack_if_wasteful(arena_waste_limit, false);
            }
        }
        compact_pools_if_wasteful(out, in, pool_waste_limit);
    }

    template <class Out, class In>
    static void compact_pools_if_wasteful(Out& out, In* in, double waste_limit) {
        out.compact_pool_if_wasteful(waste_limit);
        if (in != nullptr) in->compact_pool_if_wasteful(waste_limit);
    }
};

}  // namespace quillmarsh
