// Python surface of the ingestion functions. NumPy is imported by the first
// call that converts an array, never by importing the module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "ingest/ingest.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void register_ingest(py::module_& m) {
    m.def("from_numpy_edges", &from_numpy_edges, py::arg("edges"), py::arg("directed") = false);
    m.def("from_scipy_csr", &from_scipy_csr, py::arg("csr"), py::arg("directed") = false);
    m.def("from_arrow_columns", &from_arrow_columns, py::arg("src"), py::arg("dst"),
          py::arg("directed") = false);
    m.def("from_arrow_table", &from_arrow_table, py::arg("table"), py::arg("src") = "src",
          py::arg("dst") = "dst", py::arg("directed") = false);
}

}  // namespace quillmarsh
