// Module entry: the doc string, the error translation and the registration of
// every class and function in attribute order.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "module/registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quillmarsh, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quillmarsh CPU-native dynamic graph analytics bindings";

    // pybind11 already maps invalid_argument, domain_error and length_error to
    // ValueError and bad_alloc to MemoryError; the remaining standard errors it
    // would map to other Python types are reported as RuntimeError.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::out_of_range& e) {
            py::set_error(PyExc_RuntimeError, e.what());
        } catch (const std::range_error& e) {
            py::set_error(PyExc_RuntimeError, e.what());
        } catch (const std::overflow_error& e) {
            py::set_error(PyExc_RuntimeError, e.what());
        } catch (const std::underflow_error& e) {
            py::set_error(PyExc_RuntimeError, e.what());
        }
    });

    quillmarsh::register_graph(m);
    quillmarsh::register_analytics(m);
    quillmarsh::register_weighted(m);
    quillmarsh::register_ingest(m);
}
