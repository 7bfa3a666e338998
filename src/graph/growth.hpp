// Growth of the stores' arrays, and giving freed memory back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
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
// page tables, which costs about as much as the read itself. The same holds
// for a graph of tens of thousands of vertices, whose headers and rows take a
// few hundred kilobytes each, once other work between its batches has
// evicted their translations: arrays from a quarter of a large page up take
// whole large pages, at most four times their size for the smallest of them.
// Smaller arrays come from the ordinary heap, aligned as their type asks.
// An owner whose arrays are read more sparsely than a graph's rows may lower
// the bar (MinBytes) for its own arrays.
template <class T, std::size_t MinBytes = (std::size_t{1} << 21) / 4>
struct LargeArrayAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    template <class U>
    struct rebind {
        using other = LargeArrayAllocator<U, MinBytes>;
    };

    static constexpr std::size_t page = std::size_t{1} << 21;
    static constexpr std::size_t min_bytes = MinBytes;

    LargeArrayAllocator() = default;
    template <class U>
    constexpr LargeArrayAllocator(const LargeArrayAllocator<U, MinBytes>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= min_bytes) return static_cast<T*>(map_aligned(rounded(bytes)));
#endif
        if constexpr (over_aligned) {
            return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        } else {
            return static_cast<T*>(::operator new(bytes));
        }
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= min_bytes) {
            munmap(p, rounded(bytes));
            return;
        }
#endif
        if constexpr (over_aligned) {
            ::operator delete(p, std::align_val_t{alignof(T)});
        } else {
            ::operator delete(p);
        }
    }

    friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }

  private:
    static constexpr bool over_aligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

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
template <class T, std::size_t MinBytes = LargeArrayAllocator<T>::min_bytes>
using LargeArray = std::vector<T, LargeArrayAllocator<T, MinBytes>>;

// A large array of plain values whose new elements are always written before
// they are read (the pool of pending changes): growing it leaves the new tail
// as the memory was instead of zero-filling what is about to be overwritten.
// A run that fills up appends a stretch to the pool, most changes of a stream
// do, and growing within the capacity is then a comparison and an addition,
// where a std::vector would call out to grow; moving to a larger block is one
// copy of the bytes.
template <class T>
class UninitialisedTailArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    using Allocator = LargeArrayAllocator<T>;

  public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    UninitialisedTailArray() noexcept = default;
    UninitialisedTailArray(const UninitialisedTailArray& other) {
        if (other.size_ == 0) return;
        data_ = Allocator().allocate(other.size_);
        capacity_ = other.size_;
        size_ = other.size_;
        std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    UninitialisedTailArray(UninitialisedTailArray&& other) noexcept { swap(other); }
    UninitialisedTailArray& operator=(const UninitialisedTailArray& other) {
        if (this != &other) UninitialisedTailArray(other).swap(*this);
        return *this;
    }
    UninitialisedTailArray& operator=(UninitialisedTailArray&& other) noexcept {
        UninitialisedTailArray(std::move(other)).swap(*this);
        return *this;
    }
    ~UninitialisedTailArray() {
        if (data_ != nullptr) Allocator().deallocate(data_, capacity_);
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    // Capacity for at least n elements, exactly n where it grows.
    void reserve(std::size_t n) {
        if (n > capacity_) reallocate(n);
    }
    // n elements; those past the old size are unwritten. Grows as a
    // std::vector does, to twice the size or to n if that is more.
    void resize(std::size_t n) {
        if (n > capacity_) reallocate(std::max(n, 2 * size_));
        size_ = n;
    }
    void push_back(const T& value) {
        if (size_ == capacity_) reallocate(std::max<std::size_t>(1, 2 * size_));
        data_[size_++] = value;
    }
    void append(std::span<const T> values) {
        const std::size_t at = size_;
        resize(size_ + values.size());
        if (!values.empty()) std::memcpy(data_ + at, values.data(), values.size() * sizeof(T));
    }
    void swap(UninitialisedTailArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    // Moves the elements to a block of the given capacity; a failed
    // allocation changes nothing.
    void reallocate(std::size_t capacity) {
        T* fresh = Allocator().allocate(capacity);
        if (size_ != 0) std::memcpy(fresh, data_, size_ * sizeof(T));
        if (data_ != nullptr) Allocator().deallocate(data_, capacity_);
        data_ = fresh;
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Grows an array's capacity to at least n, doubling so that a stream of small
// growths stays amortised constant; a request far beyond the current size is
// made exactly, so an impossible size fails at once.
template <class Values>
void reserve_geometric(Values& values, std::uint64_t n) {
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
