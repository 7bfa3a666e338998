// How every check_invariants() fails: a std::logic_error naming the first
// broken invariant.
#pragma once

#include <stdexcept>

namespace quillmarsh {

inline void require(bool holds, const char* what) {
    if (!holds) throw std::logic_error(what);
}

}  // namespace quillmarsh
