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

// Sorts values stably by the bits [low_bit, high_bit) of each value (at most
// 64 bits in all). Least significant digit first: one counting pass, then one
// scatter pass per digit of up to 11 bits that differs between values. Short
// inputs use a comparison sort, where the digit tables would cost more.
inline void stable_sort_by_bits(std::vector<std::uint64_t>& values, unsigned low_bit,
                                unsigned high_bit) {
    constexpr std::size_t comparison_sort_below = 1024;
    constexpr unsigned max_digit_bits = 11;
    constexpr std::size_t max_buckets = std::size_t{1} << max_digit_bits;

    const unsigned bits = high_bit - low_bit;
    if (bits == 0 || values.size() < 2)
        return;
    const std::uint64_t key_mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    if (values.size() < comparison_sort_below) {
        std::stable_sort(values.begin(), values.end(), [&](std::uint64_t a, std::uint64_t b) {
            return ((a >> low_bit) & key_mask) < ((b >> low_bit) & key_mask);
        });
        return;
    }

    const unsigned passes = (bits + max_digit_bits - 1) / max_digit_bits;
    const unsigned digit_bits = (bits + passes - 1) / passes;
    const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
    const auto digit = [&](std::uint64_t value, unsigned pass) {
        return static_cast<std::size_t>((value >> (low_bit + pass * digit_bits)) & digit_mask);
    };

    std::vector<std::array<std::size_t, max_buckets>> counts(passes);
    for (std::uint64_t value : values) {
        for (unsigned pass = 0; pass < passes; ++pass)
            ++counts[pass][digit(value, pass)];
    }

    const std::size_t n = values.size();
    const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    std::uint64_t* from = values.data();
    std::uint64_t* to = scratch.get();
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::array<std::size_t, max_buckets>& starts = counts[pass];
        // A digit that every value shares leaves the order as it is.
        if (std::find(starts.begin(), starts.end(), n) != starts.end())
            continue;
        std::size_t next = 0;
        for (std::size_t& start : starts) {
            const std::size_t count = start;
            start = next;
            next += count;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[starts[digit(from[i], pass)]++] = from[i];
        std::swap(from, to);
    }
    if (from != values.data())
        std::copy_n(from, n, values.data());
}

}  // namespace quillmarsh
