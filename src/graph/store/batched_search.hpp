// Membership tests and run searches batched so that their cache misses
// overlap instead of following one another.
//
// Holds: prefetch_line(s), the batched base-row search (BaseSearch,
//   search_together), the branch-free run search (RunSearch,
//   lower_bounds_in_runs) and the window loop of the record paths
//   (apply_searched_in_windows).
// Cost: a search of a row of length d takes log2(d) probes; the searches of a
//   window take turns, so that a window of k searches waits for about
//   log2(d) misses, not k log2(d).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "graph/update_batch.hpp"

namespace quillmarsh {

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

}  // namespace quillmarsh
