// Python surface of the incremental triangle count.
#include <pybind11/pybind11.h>

#include "analytics/incremental_triangle_count.hpp"
#include "graph/dynamic_graph.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void bind_triangle_count(py::module_& m) {
    py::class_<IncrementalTriangleCount>(m, "IncrementalTriangleCount")
        .def(py::init<DynamicGraph&>(), py::arg("graph").none(false), py::pos_only(),
             py::keep_alive<1, 2>())
        .def("value", &IncrementalTriangleCount::value)
        .def("apply", &IncrementalTriangleCount::apply, py::arg("batch").none(false),
             py::pos_only());
}

}  // namespace quillmarsh
