// Items ordered by degree, ascending, by a counting sort.
//
// Holds: order_by_degree, the one counting sort by degree of the analytics.
// Cost: O(items + max_degree), two passes over the items.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

namespace quillmarsh {

// Gives every item its position in the order by degree, ascending, equal
// degrees keeping the order in which `items` names them: place(item,
// position) is called once per item, in the order of `items`. degree_of(item)
// is at most max_degree. Returns where each degree's items start: entry d is
// the position of the first item of degree d, entry max_degree + 1 the number
// of items.
template <class Position, class Items, class DegreeOf, class Place>
std::vector<Position> order_by_degree(const Items& items, std::uint64_t max_degree,
                                      DegreeOf&& degree_of, Place&& place) {
    std::vector<Position> first_of_degree(max_degree + 2, 0);
    for (const auto& item : items) ++first_of_degree[degree_of(item) + 1];
    std::partial_sum(first_of_degree.begin(), first_of_degree.end(), first_of_degree.begin());
    std::vector<Position> next(first_of_degree.begin(), first_of_degree.end() - 1);
    for (const auto& item : items) place(item, next[degree_of(item)]++);
    return first_of_degree;
}

}  // namespace quillmarsh
