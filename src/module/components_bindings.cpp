// Python surface of the incremental connected components: IncrementalComponents.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "analytics/incremental_components.hpp"
#include "graph/dynamic_graph.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void bind_components(py::module_& m) {
    using IncrementalComponents = BasicIncrementalComponents<DynamicGraph>;
    py::class_<IncrementalComponents>(m, "IncrementalComponents")
        .def(py::init<DynamicGraph&>(), py::arg("graph").none(false), py::keep_alive<1, 2>())
        .def(
            "component",
            [](IncrementalComponents& self, VertexId v) {
                try {
                    return self.component(v);
                } catch (const std::out_of_range& error) {
                    throw py::index_error(error.what());
                }
            },
            py::arg("v"), py::pos_only())
        .def("apply", &IncrementalComponents::apply, py::arg("batch").none(false), py::pos_only())
        .def_property_readonly("last_repaired_vertices",
                               &IncrementalComponents::last_repaired_vertices);
}

}  // namespace quillmarsh
