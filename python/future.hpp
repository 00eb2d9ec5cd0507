#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

#include "doc_text.hpp"
#include "gil.hpp"
#include "task_docs.hpp"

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

// The status a future's wait_for returns to Python. The PCF future classes are
// registered before FutureStatus, and a signature names a class only if it
// exists when the method is defined; this type's caster names FutureStatus in
// the signature and converts to it when the method returns, by which time the
// whole module is registered.
struct FutureStatusResult {
    std::future_status status;
};

}  // namespace mw_py

namespace pybind11::detail {

template <>
class type_caster<mw_py::FutureStatusResult> {
public:
    static constexpr auto name = const_name("FutureStatus");

    static handle cast(const mw_py::FutureStatusResult& src, return_value_policy, handle) {
        return pybind11::cast(src.status).release();
    }
};

}  // namespace pybind11::detail

namespace mw_py {

template <class T>
pybind11::class_<Future<T>> register_future_class(pybind11::module_& m, const std::string& name) {
    namespace py = pybind11;
    DocText doc{{"Future", name}};
    py::class_<Future<T>> cls(m, name.c_str(), py::module_local());
    cls.def(py::init<>(), doc(task_docs::future_init));
    cls.def(
        "wait_for", [](Future<T>& f, int32_t ms) { return FutureStatusResult{f.wait_for(ms)}; }, py::arg("ms"),
        py::pos_only(), doc(task_docs::future_wait_for));
    return cls;
}

}  // namespace mw_py
