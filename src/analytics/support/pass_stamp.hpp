// Marks cleared all at once: each pass (a walk, a search, a batch) takes a
// fresh stamp, and a mark is set for the pass exactly when it equals the
// pass's stamp, so starting a pass clears every mark of the last one in O(1).
//
// Holds: the last stamp handed out, 32 bits. When the counter would wrap, the
// owner's clear_all() resets every mark to 0 first (once in about four
// billion passes), so an old mark never passes for a new one.
#pragma once

#include <cstdint>
#include <limits>

namespace quillmarsh {

class PassStamp {
  public:
    // `last` as if that many stamps had been handed out.
    explicit PassStamp(std::uint32_t last = 0) : last_(last) {}

    // A stamp `step` above the last; a pass that marks two ways (two sides of
    // a search) takes step 2 and uses the stamp and the one below it.
    template <class ClearAll>
    std::uint32_t next(ClearAll&& clear_all, std::uint32_t step = 1) {
        if (last_ > std::numeric_limits<std::uint32_t>::max() - step) {
            clear_all();
            last_ = 0;
        }
        last_ += step;
        return last_;
    }
    std::uint32_t last() const { return last_; }
    // Forgets every stamp handed out: for marks the owner has just cleared.
    void reset() { last_ = 0; }

  private:
    std::uint32_t last_ = 0;
};

}  // namespace quillmarsh
