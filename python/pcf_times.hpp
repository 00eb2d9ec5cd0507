#pragma once
// The time arguments of PCF evaluation from Python: one time, or an array of times in the
// PCFs' time type.
//
// NumPy casts a float to an integer by cutting it toward zero, so for integer time types
// -0.5 would become 0 and get a value; NaN, inf and floats beyond the type become
// arbitrary integers (behind a warning of NumPy's own), and wider integers wrap around.
// For integer time types the times of every float dtype, of integer dtypes wider than the
// time type and of object arrays (a Fraction, a Python int beyond 64 bits) are therefore
// converted here, in one pass with the rules of integer_time. Arrays already of the time
// type are taken as they are, without a copy or a pass over them, and the other dtypes
// are left to NumPy's cast (bool and narrower integers, which it casts exactly).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "mlark/tensor/strided_copy.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw_py {

namespace py = pybind11;

template <class T>
using TimeArray = py::array_t<T, py::array::forcecast>;

// One time given as a single number. An integer time type takes only integers here
// (Python ints and NumPy integers, that fit): the int conversion would cut any other
// number (a NumPy float, a Fraction) toward zero, so those go to the array form instead.
template <class T>
struct ScalarTime {
    T value{};
};

// An array of times in T. For an integer T, converted as the header says.
template <class T>
struct Times {
    TimeArray<T> array;
};

template <class T>
constexpr const char* integer_time_name() {
    return sizeof(T) == 4 ? "int32" : "int64";
}

template <class T>
[[noreturn]] void throw_time_not_held(const std::string& time) {
    throw std::domain_error("Cannot evaluate PCF at time " + time + ": " + integer_time_name<T>() + " times end at " +
                            std::to_string(std::numeric_limits<T>::max()) + ".");
}

// What the docstrings of the evaluation say of the times an integer time type T takes
// from arrays of another dtype, and of the errors that come of them.
template <class T>
std::string integer_times_doc() {
    return std::string(
               "Float times are cut to the step they fall in (2.7 evaluates at 2); a negative float time is "
               "refused like any negative time, and NaN, an infinite time or one that ") +
           integer_time_name<T>() + " cannot hold raises ValueError.";
}

template <class T>
std::string integer_times_raises() {
    return std::string(
               "; 'Cannot evaluate PCF at time <t>: integer-time PCFs take finite times.' for NaN or an "
               "infinite time; 'Cannot evaluate PCF at time <t>: ") +
           integer_time_name<T>() + " times end at " + std::to_string(std::numeric_limits<T>::max()) +
           ".' for a larger one";
}

// The text of a float time in a message: Python's, except for a long double beyond the
// range of a double.
template <class S>
std::string float_time_text(S s) {
    if (!std::isfinite(s) || std::isfinite(static_cast<double>(s))) return mw::float_repr(static_cast<double>(s));
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), s);
    return std::string(buf, res.ptr);
}

// The time s of a PCF with integer time type T. Breakpoints lie at integer times, so a
// float time has the value of the step it falls in, that of floor(s) (2.7 evaluates at
// 2). A negative time only has to stay negative: the evaluation refuses it as it refuses
// every time before 0, or lets it be when there is no PCF to evaluate.
template <class T, class S>
T integer_time(S s) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    constexpr T top = std::numeric_limits<T>::max();
    if constexpr (std::is_floating_point_v<S>) {
        if (!std::isfinite(s)) {
            throw std::domain_error("Cannot evaluate PCF at time " + float_time_text(s) +
                                    ": integer-time PCFs take finite times.");
        }
        // 2^digits is exact in every float type; top itself is not (int64 in a double).
        if (s >= std::ldexp(S(1), std::numeric_limits<T>::digits)) throw_time_not_held<T>(float_time_text(s));
        if (s < S(0)) return std::numeric_limits<T>::min();
        return static_cast<T>(std::floor(s));
    } else {
        if (std::cmp_greater(s, top)) throw_time_not_held<T>(std::to_string(s));
        if (std::cmp_less(s, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(s);
    }
}

namespace detail {

// Ctrl-C or sys.exit() raised by Python code run for a conversion ends the call as
// itself; any other error only means that the argument is not one of times.
inline void raise_interrupt_else_clear() {
    if (is_interrupt(PyErr_Occurred())) throw py::error_already_set();
    PyErr_Clear();
}

// NumPy's conversion of obj to an array, to dtype with NumPy's casts when one is given,
// else to the dtype NumPy picks; null when NumPy cannot convert it.
inline py::array as_numpy(py::handle obj, py::dtype dtype = py::dtype()) {
    using api = py::detail::npy_api;
    const bool forced = static_cast<bool>(dtype);
    PyObject* r =
        api::get().PyArray_FromAny_(obj.ptr(), dtype.release().ptr(), 0, 0,
                                    api::NPY_ARRAY_ENSUREARRAY_ | (forced ? api::NPY_ARRAY_FORCECAST_ : 0), nullptr);
    if (r == nullptr) raise_interrupt_else_clear();
    return py::reinterpret_steal<py::array>(r);
}

// Not an array: what the conversions give for an argument that holds no times (an empty
// array_t{} would be an array of no elements).
template <class T>
TimeArray<T> no_times() {
    return py::reinterpret_steal<TimeArray<T>>(py::handle());
}

// A new array of T of src's shape whose element k is convert(address of element k of
// src), in one row-major pass over src's byte strides; null when convert gives no time.
template <class T, class Convert>
TimeArray<T> convert_each(const py::array& src, Convert&& convert) {
    const auto nd = static_cast<size_t>(src.ndim());
    TimeArray<T> out(std::vector<py::ssize_t>(src.shape(), src.shape() + nd));
    if (src.size() == 0) return out;
    std::vector<size_t> shape(nd);
    std::vector<int64_t> byte_steps(nd);
    for (size_t d = 0; d < nd; ++d) {
        shape[d] = static_cast<size_t>(src.shape(static_cast<py::ssize_t>(d)));
        byte_steps[d] = static_cast<int64_t>(src.strides(static_cast<py::ssize_t>(d)));
    }
    // The source is walked by bytes and the new array by elements, in the same order.
    const mw::detail::CopyPlan plan = mw::detail::plan_copy(shape, byte_steps, mw::Tensor<T>::row_major_strides(shape));
    const char* base = static_cast<const char*>(src.data());
    T* o = out.mutable_data();
    const size_t n = plan.shape.back();
    const int64_t ss = plan.src.back();
    const int64_t ds = plan.dst.back();
    bool all_times = true;
    mw::detail::for_each_row(plan, [&](int64_t s, int64_t d) {
        for (size_t j = 0; all_times && j < n; ++j) {
            const std::optional<T> t = convert(base + s + static_cast<int64_t>(j) * ss);
            if (t) o[d + static_cast<int64_t>(j) * ds] = *t;
            all_times = t.has_value();
        }
    });
    return all_times ? out : no_times<T>();
}

// The times of given, an array of numbers S, as T.
template <class T, class S>
TimeArray<T> integer_times_from(const py::array& given) {
    const py::array src = as_numpy(given, py::dtype::of<S>());  // given itself when it holds native S
    if (!src) return no_times<T>();
    return convert_each<T>(src, [](const char* p) -> std::optional<T> {
        S s;
        std::memcpy(&s, p, sizeof(S));  // strides need not be multiples of the item size
        return integer_time<T>(s);
    });
}

// One time held by a Python object: an integer (anything with __index__) exactly, any
// other number through float(); nothing for an object that is neither.
template <class T>
std::optional<T> integer_time_of(PyObject* x) {
    if (x == nullptr) return std::nullopt;
    if (PyIndex_Check(x)) {
        const py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(x));
        if (!i) {
            raise_interrupt_else_clear();
            return std::nullopt;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow > 0) throw_time_not_held<T>(py::str(i).cast<std::string>());
        if (overflow < 0) return std::numeric_limits<T>::min();
        return integer_time<T>(static_cast<int64_t>(v));
    }
    const double d = PyFloat_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) {
        raise_interrupt_else_clear();
        return std::nullopt;
    }
    return integer_time<T>(d);
}

// given, an array of another dtype than T, as times of the integer type T; null when it
// holds something that is not a time.
template <class T>
TimeArray<T> integer_times(const py::array& given) {
    const py::dtype dt = given.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<size_t>(dt.itemsize());
    if (kind == 'f') {
        if (size <= sizeof(float)) return integer_times_from<T, float>(given);  // float16 too, exactly
        if (size == sizeof(double)) return integer_times_from<T, double>(given);
        return integer_times_from<T, long double>(given);
    }
    if (kind == 'i' && size > sizeof(T)) return integer_times_from<T, int64_t>(given);
    if (kind == 'u' && size >= sizeof(T)) {
        return size > sizeof(uint32_t) ? integer_times_from<T, uint64_t>(given)
                                       : integer_times_from<T, uint32_t>(given);
    }
    if (kind == 'O') {
        // NumPy would cast each object with int(), which cuts a Fraction or a Decimal toward zero.
        return convert_each<T>(given, [](const char* p) {
            PyObject* x;
            std::memcpy(&x, p, sizeof(x));
            return integer_time_of<T>(x);
        });
    }
    return py::reinterpret_steal<TimeArray<T>>(as_numpy(given, py::dtype::of<T>()).release());
}

}  // namespace detail

}  // namespace mw_py

namespace pybind11::detail {

template <class T>
struct type_caster<mw_py::ScalarTime<T>> {
    PYBIND11_TYPE_CASTER(mw_py::ScalarTime<T>,
                         const_name<std::is_integral_v<T>>(const_name("typing.SupportsIndex"), make_caster<T>::name));

    bool load(handle src, bool convert) {
        make_caster<T> inner;
        if (!inner.load(src, std::is_integral_v<T> ? false : convert)) return false;
        value.value = cast_op<T>(inner);
        return true;
    }
};

template <class T>
struct type_caster<mw_py::Times<T>> {
    using Array = mw_py::TimeArray<T>;
    PYBIND11_TYPE_CASTER(mw_py::Times<T>, handle_type_name<Array>::name);

    // An array of T is taken as it is, in the first pass over the overloads as well;
    // anything else only in the second, converted.
    bool load(handle src, bool convert) {
        using mw_py::detail::as_numpy;
        if (Array::check_(src)) {
            value.array = Array::ensure(src);
            return static_cast<bool>(value.array);
        }
        if (!convert) return false;
        if constexpr (std::is_integral_v<T>) {
            const array given = as_numpy(src);
            value.array = given ? mw_py::detail::integer_times<T>(given)
                                : reinterpret_steal<Array>(as_numpy(src, dtype::of<T>()).release());
        } else {
            value.array = reinterpret_steal<Array>(as_numpy(src, dtype::of<T>()).release());
        }
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail
