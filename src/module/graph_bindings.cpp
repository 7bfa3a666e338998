// Python surface of the unweighted graph store: UpdateBatch and Graph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_graph(py::module_& m) {
    py::class_<UpdateBatch>(m, "UpdateBatch")
        .def(py::init<>())
        .def("add", &UpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0)
        .def("remove", &UpdateBatch::remove, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0);

    py::class_<DynamicGraph>(m, "Graph")
        .def(py::init<std::uint64_t, bool>(), py::arg("vertices") = 0, py::arg("directed") = false)
        .def("add_edge", &DynamicGraph::add_edge, py::arg("u"), py::arg("v"), py::pos_only())
        .def("remove_edge", &DynamicGraph::remove_edge, py::arg("u"), py::arg("v"),
             py::pos_only())
        .def("apply", &DynamicGraph::apply, py::arg("batch").none(false), py::pos_only())
        .def("neighbors", &DynamicGraph::neighbors, py::arg("u"), py::pos_only())
        .def_property_readonly("version", &DynamicGraph::version)
        .def_property_readonly("vertex_count", &DynamicGraph::vertex_count)
        .def("compact", &DynamicGraph::compact);
}

}  // namespace quillmarsh
