// Python surface of the weighted graph store and its shortest-path engine:
// WeightedUpdateBatch, WeightedGraph, IncrementalWeightedSSSP.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "analytics/incremental_weighted_sssp.hpp"
#include "graph/weighted_graph.hpp"
#include "graph/weighted_update_batch.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_weighted(py::module_& m) {
    using WeightedSSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;

    py::class_<WeightedUpdateBatch>(m, "WeightedUpdateBatch")
        .def(py::init<>())
        .def("add", &WeightedUpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("weight"),
             py::arg("timestamp") = 0)
        .def("remove", &WeightedUpdateBatch::remove, py::arg("u"), py::arg("v"),
             py::arg("timestamp") = 0)
        .def("update", &WeightedUpdateBatch::update, py::arg("u"), py::arg("v"), py::arg("weight"),
             py::arg("timestamp") = 0);

    py::class_<WeightedDynamicGraph>(m, "WeightedGraph")
        .def(py::init<std::uint64_t, bool>(), py::arg("vertices") = 0, py::arg("directed") = false)
        .def("apply", &WeightedDynamicGraph::apply, py::arg("batch").none(false), py::pos_only())
        .def("weight", &WeightedDynamicGraph::weight, py::arg("u"), py::arg("v"), py::pos_only())
        .def("neighbors", &WeightedDynamicGraph::neighbors, py::arg("u"), py::pos_only())
        .def_property_readonly("version", &WeightedDynamicGraph::version)
        .def_property_readonly("vertex_count", &WeightedDynamicGraph::vertex_count)
        .def_property_readonly("directed", &WeightedDynamicGraph::directed);

    py::class_<WeightedSSSP>(m, "IncrementalWeightedSSSP")
        .def(py::init<WeightedDynamicGraph&, VertexId>(), py::arg("graph").none(false),
             py::arg("source"), py::keep_alive<1, 2>())
        .def_property_readonly("distances", &WeightedSSSP::distances)
        .def("apply", &WeightedSSSP::apply, py::arg("batch").none(false), py::pos_only())
        .def("recompute", &WeightedSSSP::recompute)
        .def_property_readonly_static("unreachable",
                                      [](const py::object&) { return WeightedSSSP::unreachable; });
}

}  // namespace quillmarsh
