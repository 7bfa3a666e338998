// Python surface of the unweighted analytics, registered in attribute order.
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_analytics(py::module_& m) {
    // Each analytic family adds its registration here, in this order:
    // PageRankValidation, IncrementalTriangleCount, IncrementalBFS,
    // IncrementalComponents, IncrementalKCore, IncrementalPageRank.
    bind_pagerank_validation(m);
    bind_bfs(m);
    bind_components(m);
    bind_pagerank(m);
}

}  // namespace quillmarsh
