// Python surface of the incremental k-core.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "analytics/incremental_kcore.hpp"
#include "graph/dynamic_graph.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void bind_kcore(py::module_& m) {
    using IncrementalKCore = BasicIncrementalKCore<DynamicGraph>;
    py::class_<IncrementalKCore>(m, "IncrementalKCore")
        .def(py::init<DynamicGraph&>(), py::arg("graph").none(false), py::keep_alive<1, 2>())
        .def_property_readonly("core", &IncrementalKCore::core)
        .def("apply", &IncrementalKCore::apply, py::arg("batch").none(false), py::pos_only())
        .def("recompute", &IncrementalKCore::recompute)
        .def_property_readonly("last_repaired_vertices", &IncrementalKCore::last_repaired_vertices);
}

}  // namespace quillmarsh
