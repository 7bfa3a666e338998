// Python surface of the incremental PageRank engine and its validation report.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "analytics/incremental_pagerank.hpp"
#include "analytics/pagerank_validation.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace quillmarsh {

void bind_pagerank_validation(py::module_& m) {
    // Instances come only from the engine's validating methods: no constructor.
    py::class_<PageRankValidation>(m, "PageRankValidation")
        .def_readonly("l1_error", &PageRankValidation::l1_error)
        .def_readonly("linf_error", &PageRankValidation::linf_error)
        .def_readonly("local_residual_l1", &PageRankValidation::local_residual_l1)
        .def_readonly("local_residual_linf", &PageRankValidation::local_residual_linf)
        .def_readonly("reference_residual_l1", &PageRankValidation::reference_residual_l1)
        .def_readonly("reference_residual_linf", &PageRankValidation::reference_residual_linf)
        .def_readonly("reference_iterations", &PageRankValidation::reference_iterations)
        .def_readonly("reference_converged", &PageRankValidation::reference_converged)
        .def_readonly("within_tolerance", &PageRankValidation::within_tolerance)
        .def_readonly("fallback_applied", &PageRankValidation::fallback_applied);
}

void bind_pagerank(py::module_& m) {
    using PageRank = BasicIncrementalPageRank<DynamicGraph>;
    py::class_<PageRank>(m, "IncrementalPageRank")
        .def(py::init<DynamicGraph&, double>(), py::arg("graph").none(false),
             py::arg("damping") = 0.85, py::keep_alive<1, 2>())
        .def_property_readonly("values", &PageRank::values)
        .def("apply", &PageRank::apply, py::arg("batch").none(false),
             py::arg("local_iterations") = 24, py::arg("tol") = 1e-9,
             py::arg("full_fallback_fraction") = 0.6)
        .def("recompute", &PageRank::recompute, py::arg("max_iterations") = 200,
             py::arg("tol") = 1e-12)
        .def_property_readonly("last_repaired_vertices", &PageRank::last_repaired_vertices)
        .def_property_readonly("last_repair_iterations", &PageRank::last_repair_iterations)
        .def_property_readonly("last_residual_l1", &PageRank::last_residual_l1)
        .def_property_readonly("last_residual_linf", &PageRank::last_residual_linf)
        .def_property_readonly("last_full_recompute_converged",
                               &PageRank::last_full_recompute_converged)
        .def("validate_against_full", &PageRank::validate_against_full,
             py::arg("reference_max_iterations") = 500, py::arg("reference_tol") = 1e-12,
             py::arg("l1_tolerance") = 1e-6, py::arg("linf_tolerance") = 1e-7)
        .def("apply_validated", &PageRank::apply_validated, py::arg("batch").none(false),
             py::arg("local_iterations") = 64, py::arg("local_tol") = 1e-10,
             py::arg("full_fallback_fraction") = 0.95, py::arg("reference_max_iterations") = 500,
             py::arg("reference_tol") = 1e-12, py::arg("l1_tolerance") = 1e-6,
             py::arg("linf_tolerance") = 1e-7);
}

}  // namespace quillmarsh
