// Growth of the stores' arrays, and giving freed memory back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmarsh {

// Allocates the large arrays of a graph (row headers, rows, pending changes)
// in memory the kernel may back with 2 MiB pages. Rows are read at random
// positions, and with 4 KiB pages nearly every such read of a graph of a few
// hundred megabytes also misses the address translation cache and walks the
// page tables, which costs about as much as the read itself. Small arrays
// come from the ordinary heap.
template <class T>
struct LargeArrayAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    static constexpr std::size_t page = std::size_t{1} << 21;
    static constexpr std::size_t min_bytes = 2 * page;

    LargeArrayAllocator() = default;
    template <class U>
    constexpr LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= min_bytes) return static_cast<T*>(map_aligned(rounded(bytes)));
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= min_bytes) {
            munmap(p, rounded(bytes));
            return;
        }
#endif
        ::operator delete(p);
    }

    friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }

  private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + page - 1) & ~(page - 1); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A mapping of `bytes` (a multiple of the large page) that starts on a
    // large page: one page more is mapped and the ends cut off.
    static void* map_aligned(std::size_t bytes) {
        void* raw =
            mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + page - 1) & ~std::uintptr_t{page - 1};
        if (aligned != start) munmap(raw, aligned - start);
        if (const std::size_t tail = page - (aligned - start); tail != 0) {
            munmap(reinterpret_cast<void*>(aligned + bytes), tail);
        }
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
};

// A growable array of a graph's, in memory for random reads.
template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

// The same allocator for arrays whose new elements are always written before
// they are read (the pool of pending changes): growing such an array leaves
// its new tail as the memory was, instead of zero-filling what is about to be
// overwritten.
template <class T>
struct UninitialisedTailAllocator : LargeArrayAllocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedTailAllocator<U>;
    };

    UninitialisedTailAllocator() = default;
    template <class U>
    constexpr UninitialisedTailAllocator(const UninitialisedTailAllocator<U>&) noexcept {}

    // Default member initialisers (an entry's weight of 0) would still write
    // every new element, and so touch every new line: elements that are
    // trivially copyable are left as the memory was.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
            ::new (static_cast<void*>(p)) U;
        }
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const UninitialisedTailAllocator&, const UninitialisedTailAllocator&) {
        return true;
    }
};

// A large array whose growth leaves the new elements unwritten.
template <class T>
using UninitialisedTailArray = std::vector<T, UninitialisedTailAllocator<T>>;

// Grows a vector's capacity to at least n, doubling so that a stream of small
// growths stays amortised constant; a request far beyond the current size is
// made exactly, so an impossible size fails at once.
template <class T, class Allocator>
void reserve_geometric(std::vector<T, Allocator>& values, std::uint64_t n) {
    if (n <= values.capacity()) return;
    values.reserve(std::max<std::uint64_t>(n, 2 * values.capacity()));
}

// The same with a quarter of headroom instead of a doubling, for the arrays
// that hold a graph's arcs: each growth copies the array, so an appended
// element is copied at most about four times, and the spare room stays a
// quarter of the array instead of up to its whole size.
template <class T, class Allocator>
void reserve_with_headroom(std::vector<T, Allocator>& values, std::uint64_t n) {
    if (n <= values.capacity()) return;
    values.reserve(std::max<std::uint64_t>(n, values.capacity() + values.capacity() / 4));
}

// Hands the memory freed by a fold of a whole graph back to the operating
// system. The allocator keeps freed blocks below its mapping threshold for
// reuse, and after a fold those are the graph's old rows: without this the
// process would keep them resident. Cheap next to the fold that precedes it.
inline void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quillmarsh
