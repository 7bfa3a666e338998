// Python surface of the unweighted analytics, registered in attribute order.
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_analytics(py::module_& m) {
    // Each analytic family adds its registration here, in this order:
    // PageRankValidation, IncrementalTriangleCount, IncrementalBFS,
    // IncrementalComponents, IncrementalKCore, IncrementalPageRank.
    bind_triangle_count(m);
    bind_kcore(m);
}

}  // namespace quillmarsh
