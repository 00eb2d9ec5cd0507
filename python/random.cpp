// The counter-based random generator, the default generator's seed function and
// the noisy sine and cosine samplers of PCF tensors.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "bindings.hpp"
#include "mlark/random/noisy_functions.hpp"
#include "random_generator.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// The PCF tensor classes are registered after these methods, so a plain reference
// parameter would show its C++ spelling in signatures and errors. This reference
// names its Python class and otherwise converts exactly like the class itself.
template <class T>
struct PcfTensorRef {
    // Non-owning: it points into the Python argument, which stays alive for the duration of the
    // call. It is null until the caster below has loaded an object.
    mw::Tensor<mw::Pcf<T, T>>* tensor = nullptr;
};

}  // namespace

}  // namespace mw_py

namespace pybind11::detail {

// pybind11 selects this specialisation for each bound parameter of type PcfTensorRef. It must be
// declared before the bindings that use it are instantiated, which is why mw_py is closed above
// and reopened below. It converts from Python only; with no cast function, the type cannot be a
// return value.
template <class T>
struct type_caster<mw_py::PcfTensorRef<T>> {
    // Fixed at compile time, so the signature needs no lookup among the registered classes and is
    // right even before the tensor class exists.
    static constexpr auto name = const_name<std::is_same_v<T, float>>("Pcf32Tensor", "Pcf64Tensor");

    // Delegates to the ordinary class caster and keeps only the pointer. That caster accepts None
    // as a null pointer when convert is true, so the null test is what lets noisy dereference the
    // pointer unchecked. Returning false makes pybind11 raise TypeError once no overload matches.
    bool load(handle src, bool convert) {
        make_caster<mw::Tensor<mw::Pcf<T, T>>> inner;
        if (!inner.load(src, convert) || inner.value == nullptr) return false;  // None never matches
        value.tensor = static_cast<mw::Tensor<mw::Pcf<T, T>>*>(inner.value);
        return true;
    }

    // The type pybind11 asks for when it hands the argument to the bound function: the small
    // reference struct by value, so the tensor itself is not copied.
    template <class>
    using cast_op_type = mw_py::PcfTensorRef<T>;
    operator mw_py::PcfTensorRef<T>() const { return value; }

private:
    mw_py::PcfTensorRef<T> value;
};

}  // namespace pybind11::detail

namespace mw_py {

namespace {

// Declared but not defined, so only the specialisation with equal time and value types can be
// used; a mixed pair such as float and double fails to compile.
template <class T, class V>
struct PyRandomBindings;

template <class T>
struct PyRandomBindings<T, T> {
    using Out = PcfTensorRef<T>;

    // The noise is fixed here; Python cannot change it.
    static constexpr T sigma = static_cast<T>(0.1);

    // The sampled function is a template argument, so each choice yields a distinct plain function
    // whose address can be bound without carrying state. out.tensor cannot be null here, because
    // the caster rejects such arguments first.
    template <T (*F)(T)>
    static void noisy(Out out, uint64_t n_points, Generator* generator) {
        mw::sample_noisy_function<T>(
            *out.tensor, n_points, [](T t) { return F(t); }, sigma, generator_or_default(generator));
    }

    // Must agree with the names in the type_caster above, which spells them separately for the
    // signature.
    static std::string tensor_name() { return std::is_same_v<T, float> ? "Pcf32Tensor" : "Pcf64Tensor"; }

    // Passing "sin" makes the first line read "sin(2*pi*t) on [0, 1)". The deviation 0.1 is
    // written out in the text, so a change to sigma has to be repeated here.
    static std::string doc(const char* function) {
        return std::string("Fills every element of out, in place, with a noisy sample of ") + function +
               "(2*pi*t) on [0, 1).\n\n"
               "out: " +
               tensor_name() +
               ", whose elements are replaced (views sharing its storage see them).\n"
               "n_points: number of breakpoints of each PCF (>= 1). Times are sorted uniform draws in [0, 1)\n"
               "    with the first moved to 0; values are the function plus normal noise of standard deviation\n"
               "    0.1; the last value is 0.\n"
               "generator: RandomGenerator to draw from, or None for the default generator. Its counter\n"
               "    advances by the element count of out.\n\n"
               "Raises ValueError if n_points is 0 (nothing is changed then), MemoryError if the points do\n"
               "not fit in memory.";
    }

    static void register_class(py::module_& m, const std::string& suffix) {
        const std::string class_doc = std::string("Noisy sine and cosine samplers filling a ") + tensor_name() +
                                      " in place (static methods only;\nthe class has no instances).";
        py::class_<PyRandomBindings>(m, ("Random" + suffix).c_str(), class_doc.c_str(), py::module_local())
            .def_static("noisy_sin", &noisy<&mw::sin_2pi<T>>, doc("sin").c_str(), py::arg("out"), py::arg("n_points"),
                        py::arg("generator") = py::none())
            .def_static("noisy_cos", &noisy<&mw::cos_2pi<T>>, doc("cos").c_str(), py::arg("out"), py::arg("n_points"),
                        py::arg("generator") = py::none());
    }
};

}  // namespace

// RandomGenerator is registered before the sampler classes so that their signatures show its
// Python name. The two constructors are told apart by argument count, and a seed such as -1 or
// 2**64 matches neither and raises TypeError.
void register_random_bindings(py::module_& m) {
    py::class_<Generator>(m, "RandomGenerator",
                          "Counter-based random generator: a seed and a count of stream indices handed out.\n"
                          "Each operation takes one block of indices, and the element at row-major position k\n"
                          "draws from its own xoroshiro128++ engine, so results do not depend on threads.",
                          py::module_local())
        .def(py::init<>(), "Creates a generator seeded from the operating system's random device (a seed below 2**32).")
        .def(py::init<uint64_t>(), "Creates a generator with the given seed (an integer in [0, 2**64)).",
             py::arg("seed"), py::pos_only())
        .def("seed", &Generator::seed,
             "Reseeds the generator with s (an integer in [0, 2**64)); it then behaves exactly like\n"
             "RandomGenerator(s).",
             py::arg("s"), py::pos_only());
    m.def(
        "seed", [](uint64_t s) { mw::seed(s); },
        "Reseeds the default generator, used by every random operation given generator=None, with s\n"
        "(an integer in [0, 2**64)).",
        py::arg("s"), py::pos_only());
    // The PCF tensor classes may still be unregistered at this point, since PcfTensorRef supplies
    // their names; they are needed only once a sampler is called.
    PyRandomBindings<float, float>::register_class(m, "_f32_f32");
    PyRandomBindings<double, double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
