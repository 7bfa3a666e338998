// Stable sort of 64-bit values by a range of their bits, in time linear in the
// number of values.
//
// The graph groups a large batch's arcs by row and column with it: stability
// keeps the records that name one arc in array order, so the last of them can
// be found after sorting.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmarsh {

namespace radix_detail {

constexpr unsigned max_digit_bits = 11;
constexpr std::size_t max_buckets = std::size_t{1} << max_digit_bits;
// Values that fit in a core's cache together with their scratch copy.
constexpr std::size_t cache_resident_values = std::size_t{1} << 15;

using Counts = std::array<std::size_t, max_buckets>;

inline std::uint64_t mask_of(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Turns digit counts into the first output position of each digit; false
// when one digit holds all n values, so that a pass would change nothing.
inline bool counts_to_starts(Counts& counts, std::size_t n) {
    if (std::find(counts.begin(), counts.end(), n) != counts.end()) return false;
    std::size_t next = 0;
    for (std::size_t& count : counts) {
        const std::size_t here = count;
        count = next;
        next += here;
    }
    return true;
}

// Least significant digit first over bits [low_bit, high_bit) of data[0, n),
// with scratch of n values; the sorted values end in data.
inline void lsd_sort(std::uint64_t* data, std::uint64_t* scratch, std::size_t n, unsigned low_bit,
                     unsigned high_bit) {
    const unsigned bits = high_bit - low_bit;
    if (bits == 0 || n < 2) return;
    const unsigned passes = (bits + max_digit_bits - 1) / max_digit_bits;
    const unsigned digit_bits = (bits + passes - 1) / passes;
    const std::uint64_t digit_mask = mask_of(digit_bits);
    const auto digit = [&](std::uint64_t value, unsigned pass) {
        return static_cast<std::size_t>((value >> (low_bit + pass * digit_bits)) & digit_mask);
    };

    std::vector<Counts> counts(passes, Counts{});
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned pass = 0; pass < passes; ++pass) ++counts[pass][digit(data[i], pass)];
    }
    std::uint64_t* from = data;
    std::uint64_t* to = scratch;
    for (unsigned pass = 0; pass < passes; ++pass) {
        Counts& starts = counts[pass];
        if (!counts_to_starts(starts, n)) continue;
        for (std::size_t i = 0; i < n; ++i) to[starts[digit(from[i], pass)]++] = from[i];
        std::swap(from, to);
    }
    if (from != data) std::copy_n(from, n, data);
}

}  // namespace radix_detail

// Sorts values stably by the bits [low_bit, high_bit) of each value (at most
// 64 bits in all), one digit of up to 11 bits per pass. Large inputs with
// long keys are first split by their top digit, so that the digits below are
// sorted one cache-sized bucket at a time. Short inputs use a comparison
// sort, where the digit tables would cost more.
inline void stable_sort_by_bits(std::vector<std::uint64_t>& values, unsigned low_bit,
                                unsigned high_bit) {
    using namespace radix_detail;
    constexpr std::size_t comparison_sort_below = 1024;

    const unsigned bits = high_bit - low_bit;
    const std::size_t n = values.size();
    if (bits == 0 || n < 2) return;
    if (n < comparison_sort_below) {
        const std::uint64_t key_mask = mask_of(bits);
        std::stable_sort(values.begin(), values.end(), [&](std::uint64_t a, std::uint64_t b) {
            return ((a >> low_bit) & key_mask) < ((b >> low_bit) & key_mask);
        });
        return;
    }
    const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    // Two digits or fewer: two passes over memory cost less than a split.
    if (n <= cache_resident_values || bits <= 2 * max_digit_bits) {
        lsd_sort(values.data(), scratch.get(), n, low_bit, high_bit);
        return;
    }

    const unsigned top_bits = max_digit_bits;
    const unsigned split_bit = high_bit - top_bits;
    const std::uint64_t top_mask = mask_of(top_bits);
    const auto top = [&](std::uint64_t value) {
        return static_cast<std::size_t>((value >> split_bit) & top_mask);
    };
    Counts starts{};
    for (std::uint64_t value : values) ++starts[top(value)];
    if (!counts_to_starts(starts, n)) {
        lsd_sort(values.data(), scratch.get(), n, low_bit, split_bit);
        return;
    }
    Counts ends = starts;
    for (std::uint64_t value : values) scratch[ends[top(value)]++] = value;
    for (std::size_t bucket = 0; bucket < max_buckets; ++bucket) {
        const std::size_t begin = starts[bucket];
        const std::size_t count = ends[bucket] - begin;
        // Sorted in scratch, using the same stretch of values as its scratch.
        lsd_sort(scratch.get() + begin, values.data() + begin, count, low_bit, split_bit);
        std::copy_n(scratch.get() + begin, count, values.data() + begin);
    }
}

}  // namespace quillmarsh
