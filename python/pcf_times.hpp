#pragma once
// The time arguments of PCF evaluation from Python: one time, or an array of times in the
// PCFs' time type.
//
// A time is a real number. NumPy would cast a complex time to its real part (behind a
// warning of its own), a timedelta64 or datetime64 to its count of units and a string to
// the number it spells, so times of every class refuse those before any cast.
//
// NumPy casts a float to an integer by cutting it toward zero, so for integer time types
// -0.5 would become 0 and get a value; NaN, inf and floats beyond the type become
// arbitrary integers (behind a warning of NumPy's own), and wider integers wrap around.
// For integer time types the times of every float dtype, of integer dtypes wider than the
// time type and of object arrays (a Fraction, a Python int beyond 64 bits) are therefore
// converted here, in one pass with the rules of integer_time; a number that is not a float
// (a Fraction, a Decimal, an np.longdouble in an object array) is floored exactly, never
// rounded to a float on the way. Arrays already of the time
// type are taken as they are, without a copy or a pass over them, and the other dtypes
// are left to NumPy's cast (bool and narrower integers, which it casts exactly).
//
// A float time type takes every time rounded to it, the usual rule for floats (-1e-50 is
// 0 in float32, and 1.9999999999 is 2). A time beyond its range becomes infinite, as in
// NumPy's cast, so that it gives the last value as inf does, or is refused as before time
// 0 when it is negative; but NumPy warns of that cast, and cannot convert an int or a
// Fraction beyond a double, or a Decimal's signalling NaN, at all. The times of wider
// float dtypes and of object arrays are therefore converted here too, in the same pass as
// for integer time types, and the other dtypes are left to NumPy's cast, which is exact
// or rounds without a warning.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
// A float time type takes every real number here, converted as the header says.
template <class T>
struct ScalarTime {
    T value{};
};

// An array of times in T, converted as the header says.
template <class T>
struct Times {
    TimeArray<T> array;
};

template <class T>
constexpr const char* time_type_name() {
    if constexpr (std::is_integral_v<T>) return sizeof(T) == 4 ? "int32" : "int64";
    return sizeof(T) == 4 ? "float32" : "float64";
}

[[noreturn]] inline void throw_not_finite(const std::string& time) {
    throw std::domain_error("Cannot evaluate PCF at time " + time + ": integer-time PCFs take finite times.");
}

[[noreturn]] inline void throw_signalling_nan(const std::string& time) {
    throw std::domain_error("Cannot evaluate PCF at time " + time +
                            ": float-time PCFs take quiet NaNs, not signalling ones.");
}

template <class T>
[[noreturn]] void throw_time_not_held(const std::string& time) {
    throw std::domain_error("Cannot evaluate PCF at time " + time + ": " + time_type_name<T>() + " times end at " +
                            std::to_string(std::numeric_limits<T>::max()) + ".");
}

// What the docstrings of the evaluation say of the times an integer time type T takes
// from arrays of another dtype, and of the errors that come of them.
template <class T>
std::string integer_times_doc() {
    return std::string(
               "Float times are cut to the step they fall in (2.7 evaluates at 2); a negative float time is "
               "refused like any negative time, and NaN, an infinite time or one that ") +
           time_type_name<T>() +
           " cannot hold raises ValueError. Other real numbers (a Fraction, a Decimal, an np.longdouble) are "
           "floored exactly, not through a float: a Fraction just below 2 evaluates at 1.";
}

// What the docstrings of the evaluation say of times that are not real numbers: of one
// time, and of an array of times.
inline std::string not_real_time_raises() {
    return "; TypeError 'Cannot evaluate PCF at a time of type <type>: times are real numbers.' for a time that is "
           "not a real number (a complex number, a NumPy timedelta64 or datetime64, a string, None)";
}

inline std::string not_real_times_raises() {
    return "; TypeError 'Cannot evaluate PCF at times of dtype <dtype>: times are real numbers.' for an array of "
           "what is not a real number (complex numbers, timedelta64, datetime64, strings), or 'Cannot evaluate PCF "
           "at a time of type <type>: times are real numbers.' for one such time, alone or in an object array";
}

template <class T>
std::string integer_times_raises() {
    return std::string(
               "; 'Cannot evaluate PCF at time <t>: integer-time PCFs take finite times.' for NaN or an "
               "infinite time; 'Cannot evaluate PCF at time <t>: ") +
           time_type_name<T>() + " times end at " + std::to_string(std::numeric_limits<T>::max()) +
           ".' for a larger one";
}

// What the docstrings of the evaluation say of the times a float time type T takes from
// other types, and of the error that comes of them.
template <class T>
std::string float_times_doc() {
    const std::string name = time_type_name<T>();
    return "Every time is first rounded to " + name +
           (sizeof(T) == 4 ? " (-1e-50 evaluates at 0, and 1.9999999999 at 2)"
                           : " (a Fraction just below 2 evaluates at 2)") +
           "; a time beyond the range of " + name + " (" + (sizeof(T) == 4 ? "1e300, " : "") +
           "10**400, np.longdouble('1e4000')) is inf there and gives the last value, as inf does; such a time "
           "below 0 is refused as before time 0.";
}

inline std::string float_times_raises() {
    return "; 'Cannot evaluate PCF at time <t>: float-time PCFs take quiet NaNs, not signalling ones.' for a "
           "signalling NaN (Decimal('sNaN'))";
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
        if (!std::isfinite(s)) throw_not_finite(float_time_text(s));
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

// The time s of a PCF with time type T: by the rules of integer_time for an integer T;
// for a float T, s rounded to T, infinite beyond T's range (an IEEE float holds the
// infinities, so this is the conversion NumPy's cast makes, without its warning).
template <class T, class S>
T time_from(S s) {
    if constexpr (std::is_integral_v<T>) {
        return integer_time<T>(s);
    } else {
        static_assert(std::numeric_limits<T>::is_iec559);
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

// The dtype kinds of real numbers: bool, signed and unsigned integers, floats.
inline bool is_real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// TypeError for times that are not real numbers. A Python error raised on the way (by a
// number's own __index__ or __floor__) becomes its cause.
[[noreturn]] inline void throw_not_real(const std::string& what) {
    const std::string message = "Cannot evaluate PCF at " + what + ": times are real numbers.";
    if (PyErr_Occurred() == nullptr) throw py::type_error(message);
    if (is_interrupt(PyErr_Occurred())) throw py::error_already_set();
    py::raise_from(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void throw_not_real_object(PyObject* x) {
    throw_not_real(std::string("a time of type ") + Py_TYPE(x)->tp_name);
}

// Refuses an array whose dtype holds no real numbers, naming the dtype, or the type of
// the one object it was made from. Object arrays are looked at element by element.
inline void require_real_dtype(const py::array& given, py::handle src) {
    const char kind = given.dtype().kind();
    if (is_real_kind(kind) || kind == 'O') return;
    if (given.ndim() == 0 && !py::isinstance<py::array>(src)) throw_not_real_object(src.ptr());
    throw_not_real("times of dtype " + py::str(given.dtype()).cast<std::string>());
}

// What one object given as a time is. Python ints and floats, and what has __index__
// (NumPy's integers), are numbers as they are. Anything else is what NumPy makes of it
// alone: a NumPy scalar of a real dtype (np.longdouble, np.float32, np.bool_) keeps its
// own dtype and so its precision; an object NumPy does not know is a real number of
// Python's own (a Fraction, a Decimal) when it converts to float and is not complex.
// Complex numbers, timedelta64, datetime64, strings, None and sequences are not times.
struct OneTime {
    enum Kind { Number, NumpyScalar, OtherReal, NotReal } kind;
    py::array scalar;  // NumpyScalar: the 0-d array NumPy makes of it
};

inline OneTime one_time(PyObject* x) {
    // An array has __index__ too, but holds times of its own dtype.
    if (PyLong_Check(x) || PyFloat_Check(x) || (PyIndex_Check(x) && !py::isinstance<py::array>(x))) {
        return {OneTime::Number, {}};
    }
    py::array a = as_numpy(x);
    if (!a || a.ndim() != 0) return {OneTime::NotReal, {}};
    const char kind = a.dtype().kind();
    if (is_real_kind(kind)) return {OneTime::NumpyScalar, std::move(a)};
    const PyNumberMethods* number = Py_TYPE(x)->tp_as_number;
    const bool has_float = number != nullptr && number->nb_float != nullptr;
    return {kind == 'O' && has_float && !PyComplex_Check(x) ? OneTime::OtherReal : OneTime::NotReal, {}};
}

// Calls visit(address of element k, k) for every element of src, k counting in
// row-major order, in one pass over src's byte strides.
template <class Visit>
void for_each_element(const py::array& src, Visit&& visit) {
    if (src.size() == 0) return;
    const auto nd = static_cast<size_t>(src.ndim());
    std::vector<size_t> shape(nd);
    std::vector<int64_t> byte_steps(nd);
    for (size_t d = 0; d < nd; ++d) {
        shape[d] = static_cast<size_t>(src.shape(static_cast<py::ssize_t>(d)));
        byte_steps[d] = static_cast<int64_t>(src.strides(static_cast<py::ssize_t>(d)));
    }
    // The source is walked by bytes and the count by elements, in the same order.
    const mw::detail::CopyPlan plan =
        mw::detail::plan_copy(shape, byte_steps, mw::Tensor<char>::row_major_strides(shape));
    const char* base = static_cast<const char*>(src.data());
    const size_t n = plan.shape.back();
    const int64_t ss = plan.src.back();
    const int64_t ks = plan.dst.back();
    mw::detail::for_each_row(plan, [&](int64_t s, int64_t k) {
        for (size_t j = 0; j < n; ++j) visit(base + s + static_cast<int64_t>(j) * ss, k + static_cast<int64_t>(j) * ks);
    });
}

inline PyObject* object_at(const char* p) {
    PyObject* x;
    std::memcpy(&x, p, sizeof(x));
    return x;
}

// Not an array: what the conversions give for an argument that holds no times (an empty
// array_t{} would be an array of no elements).
template <class T>
TimeArray<T> no_times() {
    return py::reinterpret_steal<TimeArray<T>>(py::handle());
}

// A new array of T of src's shape whose element k is convert(address of element k of
// src).
template <class T, class Convert>
TimeArray<T> convert_each(const py::array& src, Convert&& convert) {
    TimeArray<T> out(std::vector<py::ssize_t>(src.shape(), src.shape() + src.ndim()));
    T* o = out.mutable_data();
    for_each_element(src, [&](const char* p, int64_t k) { o[k] = convert(p); });
    return out;
}

// The times of given, an array of numbers S, as T.
template <class T, class S>
TimeArray<T> times_from(const py::array& given) {
    const py::array src = as_numpy(given, py::dtype::of<S>());  // given itself when it holds native S
    if (!src) return no_times<T>();
    return convert_each<T>(src, [](const char* p) {
        S s;
        std::memcpy(&s, p, sizeof(S));  // strides need not be multiples of the item size
        return time_from<T>(s);
    });
}

// str(x) when Python gives it and it is short enough for a message (40 characters).
inline std::optional<std::string> short_text(PyObject* x) {
    const py::object s = py::reinterpret_steal<py::object>(PyObject_Str(x));
    if (!s) {
        raise_interrupt_else_clear();
        return std::nullopt;
    }
    std::string text = s.cast<std::string>();
    if (text.size() > 40) return std::nullopt;
    return text;
}

// x in a message: as Python writes it when that is short, else by its type.
inline std::string object_text(PyObject* x) {
    const std::optional<std::string> s = short_text(x);
    return s ? *s : std::string(Py_TYPE(x)->tp_name);
}

// A positive int n of any size in a message, rounded to three digits and a power of
// ten: the full text of a huge int has no bound, and Python refuses to write one beyond
// a limit of digits.
inline std::string rounded_int_text(PyObject* n) {
    const double exponent = py::module_::import("math").attr("log10")(py::handle(n)).cast<double>();
    auto power = static_cast<long long>(std::floor(exponent));
    double digits = std::pow(10.0, exponent - static_cast<double>(power));
    if (digits >= 9.995) {  // would be written 10.00
        digits = 1.0;
        ++power;
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "about %.2fe+%lld", digits, power);
    return buf;
}

// The time given, an int or another number whose floor is the int n, in a message: an
// int in full up to 2^128, another number as Python writes it when that is short.
inline std::string time_text(PyObject* given, PyObject* n) {
    if (PyLong_Check(given)) {
        // int's own methods: a subclass may write itself otherwise.
        const py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
        if (int_type.attr("bit_length")(py::handle(given)).cast<size_t>() <= 128) {
            return py::str(int_type.attr("__repr__")(py::handle(given))).cast<std::string>();
        }
    } else if (std::optional<std::string> s = short_text(given)) {
        return *s;
    }
    return rounded_int_text(n);
}

// The time of an integer n given as the time `given`: refused when T cannot hold it,
// the smallest T when it is negative.
template <class T>
T integer_time_of_int(PyObject* n, PyObject* given) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow < 0 || (overflow == 0 && v < 0)) return std::numeric_limits<T>::min();
    if (overflow > 0 || std::cmp_greater(v, std::numeric_limits<T>::max())) {
        throw_time_not_held<T>(time_text(given, n));
    }
    return static_cast<T>(v);
}

// A real number of Python's own (a Fraction, a Decimal), floored by its own __floor__,
// exactly: 2 - 1e-30 as a Fraction is at 1, and -1e-400 as a Decimal before 0. What has
// no floor is NaN or infinite.
template <class T>
T integer_time_floored(PyObject* x) {
    const py::object floor = py::module_::import("math").attr("floor");
    const py::object n = py::reinterpret_steal<py::object>(PyObject_CallOneArg(floor.ptr(), x));
    if (!n) {
        if (is_interrupt(PyErr_Occurred())) throw py::error_already_set();
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw_not_real_object(x);
        }
        PyErr_Clear();
        const double d = PyFloat_AsDouble(x);  // a Decimal's NaN and infinities are a float's
        if (d == -1.0 && PyErr_Occurred()) raise_interrupt_else_clear();
        if (!std::isfinite(d)) throw_not_finite(float_time_text(d));
        throw_not_finite(object_text(x));  // a signalling NaN has no float
    }
    if (!PyLong_Check(n.ptr())) throw_not_real_object(x);
    return integer_time_of_int<T>(n.ptr(), x);
}

// The time of an int n of any size for the float time type T: rounded as NumPy rounds an
// int64 where it is one, else through a double, and infinite with n's sign beyond that.
template <class T>
T float_time_of_int(PyObject* n) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow == 0) return static_cast<T>(v);
    const double d = PyLong_AsDouble(n);
    if (d == -1.0 && PyErr_Occurred()) {
        raise_interrupt_else_clear();  // an OverflowError
        return overflow < 0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    return time_from<T>(d);
}

// A Decimal's signalling NaN, whose float() raises ValueError where a quiet NaN gives nan.
inline bool is_signalling_nan(PyObject* x) {
    const py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethod(x, "is_snan", nullptr));
    if (!r) {
        raise_interrupt_else_clear();
        return false;
    }
    const int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) raise_interrupt_else_clear();
    return truth > 0;
}

// A real number of Python's own (a Fraction, a Decimal) for the float time type T,
// through its float: infinite with its sign where it is too large for a float (a
// Fraction's float raises OverflowError there), refused by name when it is a signalling
// NaN.
template <class T>
T float_time_of_real(PyObject* x) {
    const double d = PyFloat_AsDouble(x);
    if (!(d == -1.0 && PyErr_Occurred())) return time_from<T>(d);
    if (is_interrupt(PyErr_Occurred())) throw py::error_already_set();
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        const py::int_ zero(0);
        const int negative = PyObject_RichCompareBool(x, zero.ptr(), Py_LT);
        if (negative < 0) throw_not_real_object(x);
        return negative != 0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        // Its own ValueError, kept as the cause should it be no signalling NaN after all.
        PyObject* raised = PyErr_GetRaisedException();
        const bool signalling = is_signalling_nan(x);
        PyErr_SetRaisedException(raised);
        if (signalling) {
            PyErr_Clear();
            throw_signalling_nan(object_text(x));
        }
    }
    throw_not_real_object(x);
}

template <class T>
TimeArray<T> converted_times(const py::array& given);

// One time held by a Python object x, which one_time found to be `one`: a float by the
// rules of time_from, an integer (anything with __index__) exactly for an integer T and as
// float_time_of_int says for a float T, a NumPy scalar as an array of its own dtype, any
// other real number by its own floor for an integer T and by its float for a float T.
template <class T>
T time_of(PyObject* x, const OneTime& one) {
    switch (one.kind) {
        case OneTime::Number: {
            if (PyFloat_Check(x)) return time_from<T>(PyFloat_AS_DOUBLE(x));
            const py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(x));
            if (!i) throw_not_real_object(x);
            if constexpr (std::is_integral_v<T>) {
                return integer_time_of_int<T>(i.ptr(), x);
            } else {
                return float_time_of_int<T>(i.ptr());
            }
        }
        case OneTime::NumpyScalar: {
            const TimeArray<T> t = converted_times<T>(one.scalar);
            if (!t) throw_not_real_object(x);
            return *t.data();
        }
        case OneTime::OtherReal:
            if constexpr (std::is_integral_v<T>) {
                return integer_time_floored<T>(x);
            } else {
                return float_time_of_real<T>(x);
            }
        case OneTime::NotReal:
            break;
    }
    throw_not_real_object(x);
}

template <class T>
T time_of(PyObject* x) {
    return time_of<T>(x, one_time(x));
}

// given, an array of real numbers (or of objects) of another dtype than T, as times of
// the type T, as the header says.
template <class T>
TimeArray<T> converted_times(const py::array& given) {
    constexpr bool integral = std::is_integral_v<T>;
    const py::dtype dt = given.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<size_t>(dt.itemsize());
    if (kind == 'f' && (integral || size > sizeof(T))) {
        if (size <= sizeof(float)) return times_from<T, float>(given);  // float16 too, exactly
        if (size == sizeof(double)) return times_from<T, double>(given);
        return times_from<T, long double>(given);
    }
    if (integral && kind == 'i' && size > sizeof(T)) return times_from<T, int64_t>(given);
    if (integral && kind == 'u' && size >= sizeof(T)) {
        return size > sizeof(uint32_t) ? times_from<T, uint64_t>(given) : times_from<T, uint32_t>(given);
    }
    if (kind == 'O') {
        // NumPy would cast each object with int(), which cuts a Fraction or a Decimal toward
        // zero, or with float(), which fails beyond a double.
        return convert_each<T>(given, [](const char* p) { return time_of<T>(object_at(p)); });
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
        if constexpr (std::is_integral_v<T>) {
            make_caster<T> inner;
            if (!inner.load(src, false)) return false;
            value.value = cast_op<T>(inner);
        } else {
            // A float time type takes a float at once, and any other real number with the
            // conversions of the array form (pybind11's float conversion would take a NumPy
            // complex number at its real part, and a huge int not at all). What is not a
            // real number goes on to the array form, which refuses it, and so does a 0-d
            // object array, whose element that form converts.
            using mw_py::detail::OneTime;
            if (PyFloat_Check(src.ptr())) {
                value.value = mw_py::time_from<T>(PyFloat_AS_DOUBLE(src.ptr()));
                return true;
            }
            if (!convert) return false;
            const OneTime one = mw_py::detail::one_time(src.ptr());
            if (one.kind == OneTime::NotReal || (one.kind == OneTime::OtherReal && isinstance<array>(src))) {
                return false;
            }
            value.value = mw_py::detail::time_of<T>(src.ptr(), one);
        }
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
        const array given = as_numpy(src);
        if (given) {
            mw_py::detail::require_real_dtype(given, src);
            value.array = mw_py::detail::converted_times<T>(given);
        } else {
            value.array = reinterpret_steal<Array>(as_numpy(src, dtype::of<T>()).release());
        }
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail
