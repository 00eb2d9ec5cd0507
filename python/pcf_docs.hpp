/*
 * Supplies the Python help texts of the bindings as compile-time C strings, with no behaviour of
 * their own. Wording that differs between integer and float pairs sits in placeholders, so the
 * fixed text around them must hold for all four pairs. Each constant is a run of adjacent literals
 * that the compiler joins without a separator, so spaces and line breaks have to stand inside the
 * quotes. The error messages quoted here are copies and have to change together with the code that
 * throws them.
 */
#pragma once

// Docstrings of the single-PCF classes (Pcf, Rectangle, Backend and the class
// text of Future), written once for the four type pairs. The placeholders are
// filled per pair by Backend<T,V>::doc_text (pcf_bindings.hpp):
//   {Pcf}, {Rectangle}, {Backend}, {Future}   the pair's class names
//   {types}    the time and value type in words
//   {number}   the Python number type of times and values
//   {dtype}    the NumPy dtype of times and values
//   {tmax}     the largest finite time, where every PCF ends
//   {ctype}    the ctypes type of a reduction's arguments and result
//   {int_arith}  what integer arithmetic does at the ends of the type, and division
//   {int_neg}    what negation does at the end of the type
//   {pow_rule}   how powers are computed, and when they warn
//   {p_conv}   how the Lp exponent is converted
//   {l1_big}, {l2_big}, {lp_big}   what a norm is when the last value is not 0

namespace mw_py::pcf_docs {

// For breakpoints (0, 3), (2, 5), (4, 0) the value is 3 on [0, 2), 5 on [2, 4) and 0 from then on,
// and the integral is 3*2 + 5*2 = 16. With a last value of 1 the stretch from 4 to {tmax} would be
// added and swamp the 16.
inline constexpr const char* pcf_class =
    "A piecewise constant function (PCF) of time on [0, inf), with {types}.\n\n"
    "{Pcf}(array) builds one from an (n, 2) array of breakpoints (time, value): the first time is 0, times do not "
    "decrease, and each value holds from its time to the next breakpoint's time. The last value holds up to the "
    "largest finite time of the type, {tmax}, and norms, distances and inner products integrate up to there: a PCF "
    "whose last value is not 0 has a norm of the order of that time (or inf), and so does the distance between two "
    "PCFs whose last values differ. End PCFs with the value 0 to compare them.\n\n"
    "PCFs are immutable: +, -, *, / with PCFs and numbers, unary - and ** return new ones. f(t) and f(array of "
    "times) evaluate; numpy.asarray(f) views the breakpoints as a read-only (n, 2) array without a copy.";

inline constexpr const char* init_zero = "The zero function: one breakpoint (0, 0).";

// Of rows with equal times the last one decides the value: (0, 1), (2, 5), (2, 3) evaluates to 3
// at time 2, and the 5 holds nowhere. The shape errors are limited to arrays with elements because
// an empty one is accepted first, as the zero function.
inline constexpr const char* init_array =
    "A PCF from its breakpoints.\n\n"
    "array: an (n, 2) array (or nested list) of rows (time, value), converted to {dtype}. The first time must be 0 "
    "and times must not decrease (equal times are kept); an array without elements gives the zero function.\n"
    "Raises RuntimeError when an array with elements is not two-dimensional or not n x 2, ValueError 'Breakpoints "
    "must be given in non-decreasing time order.' (a NaN time counts as out of order) or 'The first breakpoint "
    "must have time t=0 (got t=...)'.";

inline constexpr const char* get_time_type =
    "The text 'Tt', the same for every PCF class (a placeholder, not the name of the time type).";

inline constexpr const char* get_value_type =
    "The text 'Tv', the same for every PCF class (a placeholder, not the name of the value type).";

// Python's contextlib.redirect_stdout swaps sys.stdout only, so it does not catch this line.
inline constexpr const char* debug_print =
    "Writes the breakpoints as one line 'f(t) = v, ...' to the process's standard output (not through Python's "
    "sys.stdout).";

// Breakpoints of equal time count one by one, since the constructor keeps them.
inline constexpr const char* size = "The number of breakpoints.";

inline constexpr const char* copy = "A new {Pcf} with the same breakpoints.";

// Adding (0, 1), (2, 3) and (0, 3), (2, 1) gives 4 on both pieces, so the result has the single
// breakpoint (0, 4). {int_arith} follows the full stop directly: its text must bring its own
// leading space or line break, or be empty. The same goes for {int_neg} and {pow_rule} below.
inline constexpr const char* pcf_op =
    "Pointwise arithmetic with another PCF, self on the left: the two are combined over the union of their "
    "breakpoints, and a breakpoint is kept only where the result changes value.\n\n"
    "other: a {Pcf} (another PCF class raises TypeError).\n"
    "Returns a new {Pcf}.{int_arith}";

// The last value changes too: f + 1 for a PCF that ends with 0 ends with 1, and its norms then
// take in the whole stretch up to {tmax}.
inline constexpr const char* number_op =
    "Arithmetic of every breakpoint value (the last one included) with a number, the value on the left; the "
    "breakpoint times stay.\n\n"
    "other: a number ({number}).\n"
    "Returns a new {Pcf}.{int_arith}";

// Order matters for - and /: where f is 4, 10 - f is 6, while f - 10 under number_op is -6.
inline constexpr const char* number_rop =
    "Arithmetic of a number with every breakpoint value, the number on the left (x - f, x / f); the breakpoint "
    "times stay.\n\n"
    "other: a number ({number}).\n"
    "Returns a new {Pcf}.{int_arith}";

// A signed integer type has one more negative value than positive ones: int32 runs from
// -2147483648 to 2147483647, so its smallest value has no negation within the type.
inline constexpr const char* neg = "A new {Pcf} with every breakpoint value negated.{int_neg}";

inline constexpr const char* pow =
    "Every breakpoint value raised to a power; the breakpoint times stay.\n\n"
    "exponent: a number ({number}).\n"
    "Returns a new {Pcf}.{pow_rule}";

// {float_times}: what becomes of times of other types (NaN and the rounding to a float
// time type, or the conversion to an integer time type); {float_t}: where a t that is
// not an int goes when the time type is an integer; {times_raise}: the errors of that
// conversion; {not_real_time} and {not_real_times}: the errors for times that are not
// real numbers.
inline constexpr const char* call_time =
    "The value at one time: that of the last breakpoint at or before t (the last value holds beyond the last "
    "breakpoint). {float_times}{float_t}\n\n"
    "t: the time ({number}), at least 0.\n"
    "Returns a number ({number}).\n"
    "Raises ValueError 'Cannot evaluate PCF before time 0.' for a negative time{times_raise}{not_real_time}.";

// {times_raise} and {not_real_times} continue the last sentence before its full stop, so each text
// must open with its own semicolon and end without a full stop, as those of integer_times_raises
// and not_real_times_raises do.
inline constexpr const char* call_array =
    "The values at an array of times, given in any order and shape, each as for a single time. {float_times}\n\n"
    "times: a NumPy array (or anything NumPy converts, such as a list) of times, converted to {dtype}; it is not "
    "changed.\n"
    "Returns a new NumPy array of dtype {dtype} and the shape of times.\n"
    "Raises ValueError 'Cannot evaluate PCF before time 0.' when any time is negative{times_raise}{not_real_times}.";

// The interval is half-open so that neighbouring pieces meet without sharing a time: at a
// breakpoint the value of the piece that starts there holds.
inline constexpr const char* rectangle_class =
    "One piece of the common refinement of two PCFs: on [left, right) the first PCF has the value f_value and the "
    "second g_value. {Backend}.iterate_rectangles returns them; a reduction given to {Backend}.combine or "
    "parallel_reduce receives their four fields.";

inline constexpr const char* rectangle_init_zero = "A rectangle whose four fields are 0.";

inline constexpr const char* rectangle_init =
    "A rectangle from its fields.\n\n"
    "left, right: the ends of the interval [left, right) ({number}).\n"
    "f_value, g_value: the values of the first and the second PCF on it ({number}).";

inline constexpr const char* rectangle_left = "The start of the interval ({number}); writable.";
inline constexpr const char* rectangle_right = "The end of the interval, not included ({number}); writable.";
inline constexpr const char* rectangle_f_value = "The value of the first PCF on the interval ({number}); writable.";
inline constexpr const char* rectangle_g_value = "The value of the second PCF on the interval ({number}); writable.";

// The labels fv and gv are shorter than the attribute names f_value and g_value.
inline constexpr const char* rectangle_repr = "The text Rectangle(left=..., right=..., fv=..., gv=...).";

// NaN differs from itself, so a rectangle with a NaN field is not even equal to itself.
inline constexpr const char* rectangle_eq =
    "True when the four fields are equal (a field holding NaN is never equal).\n\n"
    "other: a {Rectangle}; anything else raises TypeError.";

inline constexpr const char* backend_class =
    "Operations on {Pcf} objects that have no operator form: combining PCFs rectangle by rectangle with a native "
    "function, averages, the four norms and the rectangle walk. All are static methods.";

inline constexpr const char* backend_init = "An empty object; every method of the class is static.";

inline constexpr const char* add =
    "The pointwise sum of two PCFs, as f + g.\n\n"
    "f, g: {Pcf} objects.\n"
    "Returns a new {Pcf}.";

// The last piece, which ends at {tmax}, goes through the reduction too, so a function that gives 1
// for two zeros yields a PCF that never returns to 0. In the example the first c is the result
// type and the other four are the arguments. Python frees the callback together with fn, after
// which the address points at nothing valid.
inline constexpr const char* combine =
    "Combines two PCFs rectangle by rectangle with a C function: on every piece [left, right) of the common "
    "refinement of f and g, up to {tmax}, the result is reduction(left, right, f_value, g_value).\n\n"
    "f, g: {Pcf} objects.\n"
    "address: the address of a C function taking four {ctype} (left, right, f_value, g_value) and returning "
    "{ctype}, for example from ctypes:\n"
    "        c = {ctype}\n"
    "        fn = ctypes.CFUNCTYPE(c, c, c, c, c)(lambda left, right, fv, gv: fv + gv)  # keep fn alive\n"
    "        address = ctypes.cast(fn, ctypes.c_void_p).value\n"
    "    or a function of a compiled library. The address cannot be checked: a wrong one crashes the process, as "
    "any call of a C function through it would.\n"
    "Returns a new {Pcf} with a breakpoint wherever the value changes.\n"
    "Raises ValueError 'Reduction function address must not be 0.' for the address 0.";

// Twenty PCFs form blocks of 8, 8 and 4, whatever the number of workers, so a reduction that is
// not associative, such as a rounded float sum, is grouped the same way on every machine. With one
// PCF there is no pair and the reduction has nothing to combine. {exiting} stands after a full
// stop and a space, so it must be a sentence of its own.
inline constexpr const char* parallel_reduce =
    "Folds a list of PCFs into one with a C function, on all CPU workers: PCFs are combined pairwise as in "
    "combine, in blocks of 8 consecutive PCFs and then level by level, a grouping that does not depend on the "
    "number of workers.\n\n"
    "pcfs: a list or tuple of {Pcf} objects, at least one.\n"
    "address: the address of a C function taking four {ctype} and returning {ctype}, as for combine. It is called "
    "from several worker threads at once and must allow that; a wrong address crashes the process, as any call of "
    "a C function through it would.\n"
    "Returns a new {Pcf}; a list of one PCF gives that PCF unchanged.\n"
    "Raises ValueError for an empty list or the address 0. Ctrl-C stops the fold and raises KeyboardInterrupt. "
    "{exiting}";

inline constexpr const char* average =
    "The pointwise mean of a list of PCFs, summed on all CPU workers.\n\n"
    "pcfs: a list or tuple of {Pcf} objects, at least one.\n"
    "Returns a new {Pcf}.\n"
    "Raises ValueError for an empty list. Ctrl-C stops the sum and raises KeyboardInterrupt. {exiting}";

// {l1_big} completes the phrase "makes it ...", so its text must be a few words without a full
// stop; {l2_big} and {lp_big} are used alike.
inline constexpr const char* l1_norm =
    "The L1 norm of f: the integral of |f| over [0, {tmax}].\n\n"
    "f: a {Pcf}.\n"
    "Returns a number ({number}); a last value other than 0 makes it {l1_big}.";

// For (0, 3), (4, 0) the integral of the square is 9*4 = 36 and the norm 6, where the L1 norm is
// 3*4 = 12.
inline constexpr const char* l2_norm =
    "The L2 norm of f: the square root of the integral of f**2 over [0, {tmax}].\n\n"
    "f: a {Pcf}.\n"
    "Returns a number ({number}); a last value other than 0 makes it {l2_big}.";

// p = 1 and p = 2 agree in meaning with the L1 and L2 norms. {p_conv} sits between "float" and the
// full stop, so its text needs its own leading space or punctuation.
inline constexpr const char* lp_norm =
    "The Lp norm of f: the p-th root of the integral of |f|**p over [0, {tmax}].\n\n"
    "f: a {Pcf}.\n"
    "p: the exponent, a finite positive float{p_conv}.\n"
    "Returns a number ({number}); a last value other than 0 makes it {lp_big}.\n"
    "Raises ValueError 'p must be a finite positive number (got ...)' for any other p.";

// For (0, 1), (2, 5), (2, 0) this norm is 5, while the L1 norm is 1*2 = 2 because the 5 spans no
// time.
inline constexpr const char* linfinity_norm =
    "The L-infinity norm of f: the largest absolute value of its breakpoints. The value of a breakpoint followed "
    "by one of equal time counts too, although it holds for no time (the integral norms pass over it); NaN values "
    "are passed over.\n\n"
    "f: a {Pcf}.\n"
    "Returns a number ({number}), never negative.";

// With breakpoints of f at 0, 2, 5 and of g at 0, 3, the call with a = 1 and b = 4 gives [1, 2),
// [2, 3) and [3, 4). A start before 0 is accepted here, unlike in evaluation, which raises
// ValueError for a negative time.
inline constexpr const char* iterate_rectangles =
    "The rectangles of the common refinement of f and g between times a and b: each runs from one breakpoint time "
    "of either PCF to the next, cut at a and b, with the values of f and g on it.\n\n"
    "f, g: {Pcf} objects.\n"
    "a: the start time; before 0 the first rectangle starts at a with the values at time 0.\n"
    "b: the end time (the default {tmax} is where every PCF ends); nothing is returned when b <= a.\n"
    "Returns a list of {Rectangle} objects in increasing time.";

// The statement that no operation returns one has to be revised as soon as a method does.
inline constexpr const char* future_class =
    "A waitable handle on a {Pcf} computed elsewhere. No operation returns one yet: an object made with {Future}() "
    "has no state, and its wait_for raises RuntimeError 'no state'.";

}  // namespace mw_py::pcf_docs
