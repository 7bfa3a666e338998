// The report of one comparison of an incremental PageRank vector against a
// fresh full computation on the same graph.
//
// A plain value: it holds no reference to the engine or the graph it measured.
#pragma once

#include <cstdint>

namespace quillmarsh {

struct PageRankValidation {
    // Sum and largest of |engine value - reference value|; +infinity when the
    // two vectors differ in length.
    double l1_error = 0.0;
    double linf_error = 0.0;
    // The engine's last sweep or iteration residuals when it was measured.
    double local_residual_l1 = 0.0;
    double local_residual_linf = 0.0;
    // How the reference computation ended.
    double reference_residual_l1 = 0.0;
    double reference_residual_linf = 0.0;
    std::uint64_t reference_iterations = 0;
    bool reference_converged = false;
    // Reference converged and both errors within their tolerances.
    bool within_tolerance = false;
    // The engine's vector was replaced by the reference after the measurement.
    bool fallback_applied = false;
};

}  // namespace quillmarsh
