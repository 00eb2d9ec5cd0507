// The `point_process` submodule: Poisson point-process sampling into tensors of
// point clouds.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/random/poisson.hpp"
#include "gil.hpp"
#include "random_generator.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Exposes Poisson point-process sampling to Python as one class per floating-point width, each
// holding a single static method. At import, register_poisson_bindings instantiates the template
// for float and double, and each instantiation registers its own class. A later Python call enters
// the static wrapper, which resolves the generator and passes everything to the library sampler,
// and this writes into the caller's tensor. Calls share the default executor, and also the default
// generator when they are given None.
template <class T>
struct PyPoissonBindings {
    using Clouds = mw::Tensor<mw::Tensor<T>>;

    // Returns nothing: out is bound by reference, so the tensor held by the Python object is the
    // one filled. lo and hi are C++ copies that pybind11 makes from the Python sequences, and a
    // negative dim is refused with a TypeError before this body runs.
    static void sample_poisson(Clouds& out, uint64_t dim, T rate, const std::vector<T>& lo, const std::vector<T>& hi,
                               Generator* generator) {
        // The executor serialises each enqueue with limit_cpus's swap, and a retired pool lives until
        // its jobs end, so a concurrent limit_cpus cannot pull the pool from under this call.
        mw::pp::sample_poisson<T>(out, static_cast<size_t>(dim), rate, lo, hi, generator_or_default(generator),
                                  mw::default_executor(), WaitHonouringSignals{});
    }

    static std::string doc(const std::string& tensor) {
        return "Fills every element of out, in place, with an independent sample of the homogeneous Poisson\n"
               "point process of intensity rate in the box [lo, hi]: a point count drawn from the Poisson law\n"
               "with mean rate * volume, then that many points uniform in the box, as an (n, dim) point cloud.\n"
               "Elements are filled in parallel; the result does not depend on the number of workers.\n\n"
               "out: " +
               tensor +
               ", whose elements are replaced (its shape is kept).\n"
               "dim: dimension of the box and of every point.\n"
               "rate: expected number of points per unit volume (finite, >= 0).\n"
               "lo, hi: sequences of dim finite numbers, the lower and upper corners (lo <= hi).\n"
               "generator: RandomGenerator to draw from, or None for the default generator. Its counter\n"
               "    advances by the element count of out.\n\n"
               "Raises ValueError, with nothing changed, if lo or hi does not have length dim, rate is negative\n"
               "or not finite, a bound is not finite or lo > hi, or rate * volume is not finite or too large.\n"
               "KeyboardInterrupt while waiting leaves out as it was.";
    }

    // The suffix completes the Python class name, so "32" gives Poisson32. pybind11 copies
    // docstrings while registering, so the local and temporary strings here need not outlive the
    // call.
    static void register_class(py::module_& m, const std::string& suffix, const std::string& tensor) {
        const std::string class_doc =
            "Poisson point-process sampling into a " + tensor + " (static methods only;\nthe class has no instances).";
        // No constructor is defined, so calling the class from Python raises TypeError. The None
        // default reaches sample_poisson as a null pointer, which generator_or_default turns into
        // the default generator.
        py::class_<PyPoissonBindings>(m, ("Poisson" + suffix).c_str(), class_doc.c_str(), py::module_local())
            .def_static("sample_poisson", &sample_poisson, doc(tensor).c_str(), py::arg("out"), py::arg("dim"),
                        py::arg("rate"), py::arg("lo"), py::arg("hi"), py::arg("generator") = py::none());
    }
};

}  // namespace

// pybind11 builds signature text at registration, so the point cloud tensors and RandomGenerator
// appear under their Python names only if they were registered earlier.
void register_poisson_bindings(py::module_& m) {
    PyPoissonBindings<float>::register_class(m, "32", "PointCloud32Tensor");
    PyPoissonBindings<double>::register_class(m, "64", "PointCloud64Tensor");
}

}  // namespace mw_py
