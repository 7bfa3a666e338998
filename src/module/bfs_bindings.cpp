// Python surface of the incremental breadth-first distances: IncrementalBFS.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "analytics/incremental_bfs.hpp"
#include "graph/dynamic_graph.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void bind_bfs(py::module_& m) {
    using IncrementalBFS = BasicIncrementalBFS<DynamicGraph>;
    py::class_<IncrementalBFS>(m, "IncrementalBFS")
        .def(py::init<DynamicGraph&, VertexId>(), py::arg("graph").none(false), py::arg("source"),
             py::keep_alive<1, 2>())
        .def_property_readonly("distances", &IncrementalBFS::distances)
        .def("apply", &IncrementalBFS::apply, py::arg("batch").none(false), py::pos_only())
        .def("recompute", &IncrementalBFS::recompute)
        .def_property_readonly_static(
            "unreachable", [](const py::object&) { return IncrementalBFS::unreachable; });
}

}  // namespace quillmarsh
