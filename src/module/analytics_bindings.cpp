// Python surface of the unweighted analytics, registered in attribute order.
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_analytics(py::module_& m) {
    bind_pagerank_validation(m);
    bind_triangle_count(m);
    bind_bfs(m);
    bind_components(m);
    bind_kcore(m);
    bind_pagerank(m);
}

}  // namespace quillmarsh
