/*
 * Exposes single PCFs of one time and value type pair to Python, together with their rectangles,
 * reductions and futures. Backend<T, V>::register_class builds one table of docstring values and
 * passes it through the registration of each class. Array data enters through pcf_from_array,
 * which checks it, and leaves as a read-only buffer; evaluation at many times sorts them, sweeps
 * the PCF and scatters the values into a new array. Native reductions arrive as integer addresses,
 * which wrap turns into operations for combine and parallel_reduce. The buffer and the docstrings
 * describe times and values with T alone, so both types of a pair must match.
 */
#pragma once
// The Python classes of single PCFs: "Pcf", "Rectangle", "Backend" and "Future" with a
// type-pair suffix. One template, instantiated per pair in the pcf_*.cpp files.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "future.hpp"
#include "gil.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/pcf/evaluate.hpp"
#include "mlark/pcf/int_arith.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "mlark/pcf/norms.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"
#include "mlark/pcf/reduce.hpp"
#include "mlark/pcf/validate.hpp"
#include "mlark/tensor/tensor.hpp"
#include "doc_text.hpp"
#include "numpy_tensor.hpp"
#include "pcf_docs.hpp"
#include "pcf_times.hpp"

namespace mw_py {

namespace py = pybind11;

// Gives the item code of Python's buffer protocol for T. The last branch takes every type not
// named before it, so a new 32-bit or unsigned type would need its own branch to avoid being read
// as a signed 64-bit integer.
template <class T>
constexpr const char* pcf_buffer_format() {
    if constexpr (std::is_same_v<T, float>) return "f";
    else if constexpr (std::is_same_v<T, double>) return "d";
    else if constexpr (std::is_same_v<T, int32_t>) return "i";
    else return "q";
}

// The PCF's own breakpoints as a read-only (n, 2) array, without a copy.
template <class T, class V>
py::buffer_info pcf_buffer_info(mw::Pcf<T, V>& f) {
    // The buffer points straight into the PCF's own storage, so it is valid only while the PCF
    // lives and its points are not reallocated. The const_cast is there because buffer_info takes
    // a non-const pointer; the read-only flag keeps NumPy from writing breakpoints that no check
    // has seen.
    const auto& pts = f.points();
    // One item size serves both columns, which requires a point to be a time followed by a value
    // without padding. For float, s is 4: rows are 8 bytes apart and the value lies 4 bytes after
    // its time.
    const py::ssize_t s = static_cast<py::ssize_t>(sizeof(T));
    return py::buffer_info(const_cast<mw::Point<T, V>*>(pts.data()), s, pcf_buffer_format<T>(), 2,
                           {static_cast<py::ssize_t>(pts.size()), py::ssize_t(2)}, {2 * s, s}, /*readonly=*/true);
}

// The only constructor from outside data that checks the invariants of a function.
template <class T, class V>
mw::Pcf<T, V> pcf_from_array(const py::array_t<T, py::array::forcecast>& arr) {
    // Comes before the shape checks, so an empty array of any shape, such as (0,), (0, 2) or (3,
    // 0), gives the default PCF instead of an error.
    if (arr.size() == 0) return mw::Pcf<T, V>();
    // The number of axes must be known to be 2 before shape(1) is read, since pybind11 raises its
    // own index error for an axis that does not exist. Both errors here reach Python as
    // RuntimeError.
    if (arr.ndim() != 2) throw std::runtime_error("Input array should have two dimensions (time + value).");
    if (arr.shape(1) != 2) {
        std::vector<size_t> shape{static_cast<size_t>(arr.shape(0)), static_cast<size_t>(arr.shape(1))};
        throw std::runtime_error("Input array should be Nx2 (supplied shape is " + mw::shape_to_string(shape) + ").");
    }
    // Skips the bounds check on each element but still follows the array's strides, so slices and
    // transposed arrays are read correctly. The loop limits and the two checks above keep the
    // indices in range.
    auto r = arr.template unchecked<2>();
    std::vector<mw::Point<T, V>> pts;
    pts.reserve(static_cast<size_t>(arr.shape(0)));
    for (py::ssize_t i = 0; i < arr.shape(0); ++i) pts.push_back(mw::Point<T, V>{r(i, 0), static_cast<V>(r(i, 1))});
    // Runs on the complete list before a PCF is built from it, so an exception leaves no half-made
    // object behind.
    mw::detail::validate_breakpoints(pts);
    return mw::Pcf<T, V>(std::move(pts));
}

// Values of f at an array of times of any shape and order; the result has the times' shape.
template <class T, class V>
py::array_t<V> pcf_eval_array(const mw::Pcf<T, V>& f, const py::array_t<T, py::array::forcecast>& times) {
    // The view holds another reference to the same array, so no times are copied here.
    NumpyTensor<T> tv(times);
    const std::vector<size_t> shape = tv.shape();
    py::array_t<V> out(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    // Without times there is nothing to evaluate, and the steps below can count on at least one.
    if (out.size() == 0) return out;
    const mw::detail::SortedTimes<T> st = mw::detail::sort_times<T>(tv);
    mw::detail::check_first_time(st);
    // ov shares out's memory, so what the sweep writes through it is what the caller gets back.
    NumpyTensor<V> ov(out);
    const std::vector<int64_t> bs = ov.byte_strides();
    // Built from byte strides, because sweep_into writes through a char pointer. A (2, 3) result
    // of doubles has strides 24 and 8, so element (1, 2) lies at byte 1 * 24 + 2 * 8 = 40. The
    // offsets carry each value back to the place of its time, undoing the sort.
    const std::vector<int64_t> offs = mw::detail::scatter_offsets(st, shape, bs.data());
    mw::detail::sweep_into(f, st, ov.mutable_bytes(), offs.data());
    return out;
}

// Uses the stream's default of six significant digits for floating-point values: 1234567.0 becomes
// 1.23457e+06, while the integer 1234567 is written in full. The text is for display and need not
// convert back to the same number.
template <class V>
std::string number_text(V v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Rejects only 0, as a ValueError in Python. Any other number is called as a function of the
// Reduction signature, so the caller must pass a matching one and keep it alive while it is in
// use. It is inline because several source files include this header.
inline void check_address(uint64_t address) {
    if (address == 0) throw std::invalid_argument("Reduction function address must not be 0.");
}

// Serves both as the holder of the registration code for a type pair and as the C++ type behind
// the Python class "Backend". It has no data members and its functions are static, so instances
// carry no state.
template <class T, class V>
struct Backend {
    using Pcf = mw::Pcf<T, V>;
    using Rect = mw::Rectangle<T, V>;
    using Reduction = V (*)(T, T, V, V);
    using RectOp = std::function<V(const Rect&)>;

    // The function may be a Python callback: the operation is counted as one
    // that may call into Python for as long as the returned op lives.
    static RectOp wrap(uint64_t address) {
        // Checked before enter() is called, so a refused address is never counted as an operation
        // in use.
        check_address(address);
        Reduction fn = reinterpret_cast<Reduction>(static_cast<uintptr_t>(address));
        // The body does not mention use, but the capture is needed: without it, the value returned
        // by enter() would be destroyed as soon as wrap returns. Copies of the std::function each
        // carry their own copy of it.
        return [fn, use = NativeCallbacks::enter()](const Rect& r) {
            // Runs before every call of fn, on whichever thread makes that call.
            NativeCallbacks::check_call();
            return fn(r.left, r.right, r.f_value, r.g_value);
        };
    }

    static Pcf combine(const Pcf& f, const Pcf& g, uint64_t address) {
        // Created while the interpreter lock is held and destroyed after it has been taken back.
        // The lambda below refers to op, f and g, which all outlive the call.
        RectOp op = wrap(address);
        // A native reduction may itself need the interpreter (a ctypes callback).
        return without_gil([&] { return mw::combine(f, g, op); });
    }

    // The interpreter lock is released only while waiting: a native reduction may need it on
    // the workers (a ctypes callback). The list converted for the call lives in this frame,
    // so on Ctrl-C the wait stops the run and lets it end before raising.
    static Pcf parallel_reduce(const std::vector<Pcf>& pcfs, uint64_t address) {
        RectOp op = wrap(address);
        // The iterators refer to the converted vector, not to the Python list, so later changes to
        // the list do not reach the run.
        return mw::parallel_reduce(pcfs.begin(), pcfs.end(), op, 8, mw::default_executor(), WaitHonouringSignals{});
    }

    // No outside function takes part, so there is no address to wrap; the wait handles signals in
    // the same way as in parallel_reduce.
    static Pcf average(const std::vector<Pcf>& pcfs) { return mw::average(pcfs, 2, WaitHonouringSignals{}); }

    // Needs the interpreter lock, because it may issue a Python warning.
    static void warn_nonfinite(const Pcf& r) {
        for (const auto& p : r.points()) {
            if (mw::is_nonfinite_point(p)) {
                // A nonzero result means that the warning was turned into an exception, for
                // example by a filter set to "error". That exception is already set in the
                // interpreter and must be thrown on; returning normally would leave it pending
                // behind a valid result.
                if (PyErr_WarnEx(PyExc_RuntimeWarning, "invalid or infinite value encountered in pcf pow", 1) != 0)
                    throw py::error_already_set();
                // Stops at the first such point, so a result with many of them still warns once
                // per call.
                return;
            }
        }
    }

    // What the arithmetic docstrings add for the pair: {int_arith}, {int_neg} and {pow_rule}.
    // Integer values wrap as NumPy's do (the element arithmetic of int_arith.hpp); a
    // power goes through double and saturates, except the square, which multiplies
    // in the type and so wraps. Only float powers warn: an integer value is never NaN.
    struct ArithmeticDoc {
        std::string arith, neg, pow;
    };
    // The examples are computed from V, so they hold for each integer width. For int32_t, bits is
    // 32, top 2147483647, bottom -2147483648 and root 65536. Doubling top gives 2**32 - 2, which
    // wraps to -2.
    static ArithmeticDoc arithmetic_doc() {
        if constexpr (std::is_integral_v<V>) {
            constexpr int bits = std::numeric_limits<V>::digits + 1;
            const std::string top = std::to_string(std::numeric_limits<V>::max());
            const std::string bottom = std::to_string(std::numeric_limits<V>::min());
            // The shift must be done in V: for int64_t it is by 32 places, too many for a 32-bit
            // int. The root is then 4294967296, whose square is 2**64 and wraps to 0.
            const std::string root = std::to_string(V(1) << (bits / 2));  // its square is 2**bits
            // The saturation examples pass the limits on purpose: 2 ** 32 exceeds the int32_t
            // maximum, and (-2) ** 33 has an odd exponent, so it stays negative and falls below
            // the minimum. bits is even, which makes bits + 1 odd for either width.
            return {" Integers wrap: " + top + " + 1 is " + bottom + ", " + bottom + " - 1 is " + top + ", " + top +
                        " * 2 is -2 and " + bottom + " / -1 is " + bottom +
                        ". Division is integer division truncated toward zero (-7 / 2 is -3), and x / 0 is 0.",
                    " Integers wrap: -(" + bottom + ") is " + bottom + ".",
                    " The exponent 2 multiplies each value by itself, which wraps (" + root +
                        " ** 2 is 0); any other exponent goes through double, and the result is truncated toward "
                        "zero and saturated at the ends of the type: 0 ** -1 is " +
                        top + ", 2 ** -1 is 0, 2 ** " + std::to_string(bits) + " is " + top + " and (-2) ** " +
                        std::to_string(bits + 1) + " is " + bottom + ". Never warns."};
        } else {
            return {"", "",
                    "\nWarns RuntimeWarning 'invalid or infinite value encountered in pcf pow' (once per call) when "
                    "a value of the result is NaN or infinite."};
        }
    }

    // The names and numbers the docstrings of this pair's classes use (pcf_docs.hpp).
    static DocText doc_text(const std::string& suffix) {
        // An ordinary constant used in conditional expressions, not in if constexpr, so both
        // alternatives below are compiled for every T and the helper templates must accept integer
        // and float types alike.
        constexpr bool integral = std::is_integral_v<T>;
        const T tmax = std::numeric_limits<T>::max();
        const ArithmeticDoc arithmetic = arithmetic_doc();
        // Filling in {dtype} creates NumPy objects, so this needs a running interpreter and its
        // lock. For int32_t, {tmax} is 2147483647, {ctype} is ctypes.c_int32, and the square root
        // named in {l2_big} is about 46341.
        return {
            {"Pcf", "Pcf" + suffix},
            {"Rectangle", "Rectangle" + suffix},
            {"Backend", "Backend" + suffix},
            {"Future", "Future" + suffix},
            {"types", std::string(sizeof(T) == 4 ? "32-bit" : "64-bit") +
                          (integral ? " signed integer times and values" : " float times and values")},
            {"number", integral ? "Python int" : "Python float"},
            {"dtype", py::str(py::dtype::of<T>()).template cast<std::string>()},
            {"tmax", integral ? std::to_string(tmax) : mw::float_repr(static_cast<double>(tmax))},
            {"ctype", std::string("ctypes.c_") +
                          (integral ? (sizeof(T) == 4 ? "int32" : "int64") : (sizeof(T) == 4 ? "float" : "double"))},
            {"int_arith", arithmetic.arith},
            {"int_neg", arithmetic.neg},
            {"pow_rule", arithmetic.pow},
            {"exiting", std::string("As the interpreter exits, the work is stopped and RuntimeError '") +
                            kInterpreterExiting + "' raised: a partial result is never returned."},
            {"float_times",
             integral ? integer_times_doc<T>() : "With float times, a NaN time gives NaN. " + float_times_doc<T>()},
            {"float_t", integral ? " A t that is not an int (a Python or NumPy float, a Fraction) is taken as a 0-d "
                                   "array of times and gives a 0-d array."
                                 : ""},
            {"times_raise", integral ? integer_times_raises<T>() : float_times_raises()},
            {"not_real_time", not_real_time_raises()},
            {"not_real_times", not_real_times_raises()},
            {"p_conv", integral ? ", truncated toward zero to an integer (0.5 becomes 0 and is refused)"
                       : sizeof(T) == 4
                           ? ", converted to float32 (where 1e39 becomes inf and 1e-46 becomes 0, both refused)"
                           : ""},
            // Integer sums stop at the largest value instead of wrapping, so the roots taken
            // after them stop at the root of that value.
            {"l1_big", integral ? "of the order of " + std::to_string(tmax) + ", where integer sums stop"
                                : "of the order of " + mw::float_repr(static_cast<double>(tmax)) + ", or inf"},
            {"l2_big", integral
                           ? "of the order of the square root of " + std::to_string(tmax) + ", where integer sums stop"
                           : std::string("huge, or inf")},
            {"lp_big", integral
                           ? "of the order of the p-th root of " + std::to_string(tmax) + ", where integer sums stop"
                           : std::string("huge, or inf")}};
    }

    static void register_pcf_class(py::module_& m, const std::string& suffix, DocText& doc) {
        namespace d = pcf_docs;
        const auto other = py::arg("other");
        const auto positional = py::pos_only();
        // buffer_protocol() is required for def_buffer below; pybind11 refuses to register a
        // buffer without it. module_local() keeps the binding private to this extension module, so
        // another module can bind the same C++ type without a clash.
        py::class_<Pcf> c(m, ("Pcf" + suffix).c_str(), doc(d::pcf_class), py::buffer_protocol(), py::module_local());
        c.def(py::init<>(), doc(d::init_zero));
        c.def(py::init([](const py::array_t<T, py::array::forcecast>& a) { return pcf_from_array<T, V>(a); }),
              py::arg("array"), positional, doc(d::init_array));
        // This name and the one below are fixed texts, the same for every pair, so they do not
        // tell one pair from another.
        c.def(
            "get_time_type", [](const Pcf&) { return "Tt"; }, doc(d::get_time_type));
        c.def(
            "get_value_type", [](const Pcf&) { return "Tv"; }, doc(d::get_value_type));
        c.def(
            "debug_print", [](const Pcf& f) { f.debug_print(); }, doc(d::debug_print));
        c.def_buffer(&pcf_buffer_info<T, V>);
        c.def(
            "size", [](const Pcf& f) { return f.size(); }, doc(d::size));
        c.def(
            "copy", [](const Pcf& f) { return Pcf(f); }, doc(d::copy));
        // pybind11 tries overloads in the order of registration, so the PCF form of each operator
        // comes before the number form. None is marked as py::is_operator, so an operand that fits
        // neither raises TypeError at once instead of returning NotImplemented.
        c.def(
            "__add__", [](const Pcf& f, const Pcf& g) { return f + g; }, other, positional, doc(d::pcf_op));
        // The number has to convert to V. pybind11 does not turn a Python float into an integer,
        // so f + 1.5 is refused for the integer pairs.
        c.def(
            "__add__", [](const Pcf& f, V x) { return f + x; }, other, positional, doc(d::number_op));
        // Python comes here when the left operand is a number that cannot add a PCF. No reflected
        // form for two PCFs is needed, as the left one then handles the operation itself.
        c.def(
            "__radd__", [](const Pcf& f, V x) { return x + f; }, other, positional, doc(d::number_rop));
        c.def(
            "__sub__", [](const Pcf& f, const Pcf& g) { return f - g; }, other, positional, doc(d::pcf_op));
        c.def(
            "__sub__", [](const Pcf& f, V x) { return f - x; }, other, positional, doc(d::number_op));
        // The operands must keep their written order: 5 - f arrives as f.__rsub__(5), and where f
        // is 2 the result has to be 3, not -3.
        c.def(
            "__rsub__", [](const Pcf& f, V x) { return x - f; }, other, positional, doc(d::number_rop));
        c.def(
            "__mul__", [](const Pcf& f, const Pcf& g) { return f * g; }, other, positional, doc(d::pcf_op));
        c.def(
            "__mul__", [](const Pcf& f, V x) { return f * x; }, other, positional, doc(d::number_op));
        c.def(
            "__rmul__", [](const Pcf& f, V x) { return x * f; }, other, positional, doc(d::number_rop));
        c.def(
            "__truediv__", [](const Pcf& f, const Pcf& g) { return f / g; }, other, positional, doc(d::pcf_op));
        c.def(
            "__truediv__", [](const Pcf& f, V x) { return f / x; }, other, positional, doc(d::number_op));
        c.def(
            "__rtruediv__", [](const Pcf& f, V x) { return x / f; }, other, positional, doc(d::number_rop));
        c.def(
            "__neg__", [](const Pcf& f) { return -f; }, doc(d::neg));
        c.def(
            "__pow__",
            [](const Pcf& f, V e) {
                // The power is computed in full before the check, so a warning raised as an
                // exception discards the result. The exponent has type V, which makes it an
                // integer for the integer pairs.
                Pcf r = mw::pow(f, e);
                warn_nonfinite(r);
                return r;
            },
            py::arg("exponent"), positional, doc(d::pow));
        // Registered before the array form, so a time that ScalarTime accepts gives a plain
        // number. Anything else goes on to the overload below, whose result is an array.
        c.def(
            "__call__", [](const Pcf& f, ScalarTime<T> t) { return f(t.value); }, py::arg("t"), positional,
            doc(d::call_time));
        c.def(
            "__call__", [](const Pcf& f, const Times<T>& times) { return pcf_eval_array(f, times.array); },
            py::arg("times"), positional, doc(d::call_array));
        // A PCF exports its breakpoints as a buffer, so NumPy would take np.float64(2) * f
        // as an array operation on them. Opting out of NumPy's operator dispatch makes
        // NumPy scalars defer to the reflected operators, as Python numbers do.
        c.attr("__array_ufunc__") = py::none();
    }

    static void register_rectangle_class(py::module_& m, const std::string& suffix, DocText& doc) {
        namespace d = pcf_docs;
        py::class_<Rect> c(m, ("Rectangle" + suffix).c_str(), doc(d::rectangle_class), py::module_local());
        c.def(py::init([]() { return Rect{T(0), T(0), V(0), V(0)}; }), doc(d::rectangle_init_zero));
        // Stores the four numbers as given, without requiring left <= right. The arguments can
        // also be passed by keyword, so their names are part of the Python interface.
        c.def(py::init([](T left, T right, V f_value, V g_value) {
                  return Rect{left, right, f_value, g_value};
              }),
              py::arg("left"), py::arg("right"), py::arg("f_value"), py::arg("g_value"), doc(d::rectangle_init));
        c.def_readwrite("left", &Rect::left, doc(d::rectangle_left));
        c.def_readwrite("right", &Rect::right, doc(d::rectangle_right));
        c.def_readwrite("f_value", &Rect::f_value, doc(d::rectangle_f_value));
        c.def_readwrite("g_value", &Rect::g_value, doc(d::rectangle_g_value));
        c.def(
            "__repr__",
            [](const Rect& r) {
                // The labels fv and gv are shorter than the constructor's keywords f_value and
                // g_value, so the text cannot be evaluated to rebuild the rectangle. Example:
                // Rectangle(left=0, right=1, fv=2, gv=3).
                return "Rectangle(left=" + number_text(r.left) + ", right=" + number_text(r.right) +
                       ", fv=" + number_text(r.f_value) + ", gv=" + number_text(r.g_value) + ")";
            },
            doc(d::rectangle_repr));
        // pybind11 sets __hash__ to None for a class that defines __eq__ alone, so rectangles
        // cannot be dictionary keys or set members. That suits them, since their fields can be
        // changed.
        c.def(
            "__eq__", [](const Rect& a, const Rect& b) { return a == b; }, py::arg("other"), py::pos_only(),
            doc(d::rectangle_eq));
    }

    static void register_backend_class(py::module_& m, const std::string& suffix, DocText& doc) {
        namespace d = pcf_docs;
        const auto f = py::arg("f");
        const auto g = py::arg("g");
        const auto pcfs = py::arg("pcfs");
        const auto address = py::arg("address");
        const auto positional = py::pos_only();
        py::class_<Backend> c(m, ("Backend" + suffix).c_str(), doc(d::backend_class), py::module_local());
        c.def(py::init<>(), doc(d::backend_init));
        c.def_static(
            "add", [](const Pcf& a, const Pcf& b) { return a + b; }, f, g, positional, doc(d::add));
        c.def_static("combine", &Backend::combine, f, g, address, positional, doc(d::combine));
        c.def_static("average", &Backend::average, pcfs, positional, doc(d::average));
        c.def_static("parallel_reduce", &Backend::parallel_reduce, pcfs, address, positional, doc(d::parallel_reduce));
        c.def_static(
            "single_l1_norm", [](const Pcf& a) { return mw::single_l1_norm(a); }, f, positional, doc(d::l1_norm));
        c.def_static(
            "single_l2_norm", [](const Pcf& a) { return mw::single_l2_norm(a); }, f, positional, doc(d::l2_norm));
        // p arrives as a double for every pair and is converted to V before the norm is computed,
        // so for the integer pairs 2.7 acts as 2.
        c.def_static(
            "single_lp_norm", [](const Pcf& a, double p) { return mw::single_lp_norm(a, mw::lp_exponent_as<V>(p)); }, f,
            py::arg("p"), positional, doc(d::lp_norm));
        c.def_static(
            "single_linfinity_norm", [](const Pcf& a) { return mw::single_linfinity_norm(a); }, f, positional,
            doc(d::linfinity_norm));
        // In the lambda a and b are the PCFs, but in Python those are f and g, while the keywords
        // a and b name the ends of the range, from and to.
        c.def_static(
            "iterate_rectangles",
            [](const Pcf& a, const Pcf& b, T from, T to) {
                std::vector<Rect> out;
                // The callback copies each rectangle into out, in the order of delivery. pybind11
                // then makes a Python list of them, so editing one there does not affect the PCFs.
                mw::iterate_rectangles(
                    a, b, [&out](const Rect& r) { out.push_back(r); }, from, to);
                return out;
            },
            py::arg("f"), py::arg("g"), py::arg("a") = T(0), py::arg("b") = std::numeric_limits<T>::max(),
            doc(d::iterate_rectangles));
    }

    // Rectangle and Pcf are registered before Backend, whose methods take and return them:
    // pybind11 writes a signature when a method is defined and shows the raw C++ name for a type
    // it does not know yet.
    static void register_class(py::module_& m, const std::string& suffix) {
        DocText doc = doc_text(suffix);
        register_pcf_class(m, suffix, doc);
        register_rectangle_class(m, suffix, doc);
        register_backend_class(m, suffix, doc);
        // The future's methods are the shared ones of every future class; its own text names the PCF class.
        register_future_class<mw::Pcf<T, V>>(m, "Future" + suffix).doc() = doc(pcf_docs::future_class);
    }
};

// register_pcf_bindings calls this one first and the integer one second.
void register_pcf_float_pairs(py::module_& m);    // "_f32_f32", "_f64_f64"
void register_pcf_integer_pairs(py::module_& m);  // "_i32_i32", "_i64_i64"

}  // namespace mw_py
