#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

#include "gil.hpp"

namespace mw_py {

// A waitable future as Python sees it. No operation hands out one with a
// shared state yet; a default-made one raises on wait_for.
template <class T>
struct Future {
    std::future<T> future;

    // Waits in slices without the interpreter lock, so that Ctrl-C ends the
    // wait with KeyboardInterrupt.
    std::future_status wait_for(int32_t ms) {
        if (!future.valid()) {
            // The standard library would report future_errc::no_state; Python
            // sees the same words without the C++ type name.
            throw std::runtime_error("no state");
        }
        std::future_status status = std::future_status::timeout;
        wait_in_slices(
            std::chrono::milliseconds(ms),
            [&](std::chrono::milliseconds slice) {
                status = future.wait_for(slice);
                return status != std::future_status::timeout;
            },
            [] {});
        return status;
    }
};

template <class T>
pybind11::class_<Future<T>> register_future_class(pybind11::module_& m, const std::string& name) {
    namespace py = pybind11;
    py::class_<Future<T>> cls(m, name.c_str());
    cls.def(py::init<>());
    cls.def("wait_for", &Future<T>::wait_for,
            "Waits at most ms milliseconds for the result, without the interpreter lock: ready when it is there, "
            "timeout when the time ran out, deferred when it is computed only on request. Ctrl-C during the wait "
            "raises KeyboardInterrupt. RuntimeError \"no state\" for a future without a shared state.",
            py::arg("ms"), py::pos_only());
    return cls;
}

}  // namespace mw_py
