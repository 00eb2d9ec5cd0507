#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

namespace mw_py {

// A waitable future as Python sees it. No operation hands out one with a
// shared state yet; a default-made one raises on wait_for.
template <class T>
struct Future {
    std::future<T> future;

    std::future_status wait_for(int32_t ms) {
        if (!future.valid()) {
            // The standard library would report future_errc::no_state; Python
            // sees the same words without the C++ type name.
            throw std::runtime_error("no state");
        }
        return future.wait_for(std::chrono::milliseconds(ms));
    }
};

template <class T>
pybind11::class_<Future<T>> register_future_class(pybind11::module_& m, const std::string& name) {
    namespace py = pybind11;
    py::class_<Future<T>> cls(m, name.c_str());
    cls.def(py::init<>());
    cls.def("wait_for", &Future<T>::wait_for, py::call_guard<py::gil_scoped_release>());
    return cls;
}

}  // namespace mw_py
