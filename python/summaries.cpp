// Barcode summaries of one barcode and summary tasks over barcode tensors.

#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/summary_tasks.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Docstrings of the summary classes, filled per width. Placeholders:
//   {B}, {Bs}      the barcode class and its tensor class, e.g. Barcode32, Barcode32Tensor
//   {Pcf}, {Pcfs}  the PCF class and its tensor class, e.g. Pcf_f32_f32, Pcf32Tensor
//   {dtype}        the NumPy dtype of times and values
//   {spawn_args}, {spawn_returns}  what the three spawn methods share
namespace summary_docs {

// The conventions on endless bars, negative times and reversed bars are stated once here and hold
// for all six methods; the method texts below rely on them.
constexpr const char* summary_class =
    "Summaries of persistence barcodes as PCFs of the filtration value t: the Betti curve, the stable rank and "
    "the accumulated persistence, of one {B} during the call (barcode_to_*) or of every barcode of a {Bs} by a "
    "task (spawn_barcode_to_*_task). Static methods only; the class has no instances.\n\n"
    "Bars are taken as they are: a death of inf or of the largest finite {dtype} is a bar that never ends, times "
    "below 0 count as 0, and a bar whose death comes before its birth counts nowhere. A Betti curve or stable rank "
    "that counts a bar that never ends does not end at 0, so its norms and its distances to other PCFs are the "
    "largest finite value or inf: compute barcodes with reduced=True, or leave dimension 0 out, before comparing "
    "such summaries.";

// Births are inclusive and deaths exclusive. Bars (0, 2) and (1, 3) give 1 on [0, 1), 2 on [1, 2),
// 1 on [2, 3) and 0 from 3 on.
constexpr const char* betti_curve =
    "The Betti curve of a barcode: the PCF whose value at t is the number of bars alive at t (birth <= t < "
    "death); a bar that never ends counts from its birth on.\n\n"
    "barcode: a {B}.\n"
    "Returns a new {Pcf}; an empty barcode gives the zero function.";

// The comparison is strict, so a bar stops counting at t equal to its length. Bars (0, 1) and (0,
// 3) give 2 below 1, 1 on [1, 3) and 0 from 3 on; where the bars lie does not matter, only how
// long they are.
constexpr const char* stable_rank =
    "The stable rank function of a barcode: the PCF whose value at t is the number of bars longer than t (death - "
    "birth > t). Bars that never end always count, so the function never drops below their number.\n\n"
    "barcode: a {B}.\n"
    "Returns a new {Pcf}; an empty barcode gives the zero function.";

// Bars (0, 2) and (1, 5) have midpoints 1 and 3 and lengths 2 and 4, so the function is 0 below 1,
// 2 on [1, 3) and 6 from 3 on. With max_death 2 only the first bar counts, and the value stays 2
// from 1 on.
constexpr const char* accumulated_persistence =
    "The accumulated persistence function of a barcode: the PCF whose value at t is the total length (death - "
    "birth) of the bars whose midpoint (birth + death) / 2 is at most t, among the bars that max_death lets "
    "count.\n\n"
    "barcode: a {B}.\n"
    "max_death: only bars whose death is finite and at most max_death count (a death equal to it counts, bars that "
    "die later are left out); the default, inf, lets every bar with a finite death count, and so does NaN. A "
    "number, converted to {dtype}.\n"
    "Returns a new {Pcf}; the zero function when no bar counts.";

// This text holds {Bs} and {Pcfs} itself, so those two must still be filled after {spawn_args} has
// been put in.
constexpr const char* spawn_args =
    "barcodes: a {Bs} of any shape. The task works on a copy taken by the call: later changes to barcodes do not "
    "reach it.\n"
    "out: a {Pcfs}, of any shape and content. The call replaces it by a new tensor of the shape of barcodes, every "
    "element the zero function, which the task fills (a view of out taken before the call keeps the old "
    "storage).";

// Each spawn docstring continues the same line with a sentence naming its step, so this text has
// to end with a complete sentence.
constexpr const char* spawn_returns =
    "Returns the running StoppableTask_void at once: work_total() counts the barcodes (unit 'barcode'), "
    "wait_for(ms) waits up to ms milliseconds and returns False while the task runs and True once it has finished "
    "(an error of the work is raised there); read out then. request_stop() has no effect: the task converts every "
    "barcode.";

constexpr const char* spawn_betti_curve =
    "The Betti curve of every barcode of a tensor, computed by a task: each element of out becomes "
    "barcode_to_betti_curve of the barcode at the same index.\n\n"
    "{spawn_args}\n"
    "{spawn_returns} Its step is 'Converting barcodes to Betti curves'.";

constexpr const char* spawn_stable_rank =
    "The stable rank function of every barcode of a tensor, computed by a task: each element of out becomes "
    "barcode_to_stable_rank of the barcode at the same index.\n\n"
    "{spawn_args}\n"
    "{spawn_returns} Its step is 'Converting barcodes to stable rank functions'.";

// The line on max_death stands between the shared texts, which is why arguments and return value
// are two placeholders and not one.
constexpr const char* spawn_accumulated_persistence =
    "The accumulated persistence function of every barcode of a tensor, computed by a task: each element of out "
    "becomes barcode_to_accumulated_persistence of the barcode at the same index, with the same max_death.\n\n"
    "{spawn_args}\n"
    "max_death: as for barcode_to_accumulated_persistence (default inf).\n"
    "{spawn_returns} Its step is 'Converting barcodes to accumulated persistence functions'.";

}  // namespace summary_docs

// bits is "32" or "64" and becomes part of the class names; anything other than "32" would get the
// float64 names. The two shared texts, which contain placeholders of their own, head the list.
DocText summary_doc_text(const std::string& bits) {
    return {{"spawn_args", summary_docs::spawn_args},
            {"spawn_returns", summary_docs::spawn_returns},
            {"Bs", "Barcode" + bits + "Tensor"},
            {"B", "Barcode" + bits},
            {"Pcfs", "Pcf" + bits + "Tensor"},
            {"Pcf", bits == "32" ? "Pcf_f32_f32" : "Pcf_f64_f64"},
            {"dtype", bits == "32" ? "float32" : "float64"}};
}

// Serves as a named set of static functions for one width and is never instantiated here.
// Registering it without a constructor is what gives Python a class that cannot be instantiated.
// The one-barcode methods compute during the call; the spawn methods build a task, start it and
// return it.
template <class T>
struct PyBarcodeSummaryBindings {
    using Barcode = mw::ph::Barcode<T>;
    using Barcodes = mw::Tensor<mw::ph::Barcode<T>>;
    using Pcfs = mw::Tensor<mw::Pcf<T, T>>;
    using TaskPtr = std::unique_ptr<mw::StoppableTask<void>>;

    // Takes ownership of a newly made task, starts it and passes it on as the base type that
    // Python knows. If start throws, the unique_ptr destroys the task and the exception reaches
    // the caller.
    template <class Task>
    static TaskPtr started(std::unique_ptr<Task> task) {
        // Starting comes before the conversion to the base pointer, so the spawn methods never
        // hand Python a task that has not been started.
        task->start(mw::default_executor());
        return TaskPtr(std::move(task));
    }

    // Runs on the calling thread with the interpreter lock held, as pybind11 does unless told
    // otherwise; the spawn methods are the way to keep long work off that thread.
    static mw::Pcf<T, T> stable_rank(const Barcode& b) { return mw::ph::barcode_to_stable_rank<T>(b); }
    static mw::Pcf<T, T> betti_curve(const Barcode& b) { return mw::ph::barcode_to_betti_curve<T>(b); }
    // max_death goes through unchecked, inf and NaN included.
    static mw::Pcf<T, T> accumulated_persistence(const Barcode& b, T max_death) {
        return mw::ph::barcode_to_accumulated_persistence<T>(b, max_death);
    }
    // out is a non-const reference to the tensor inside the caller's Python object, so the
    // replacement described in spawn_args shows in that object. The elements are ready to read
    // only after the returned task has finished.
    static TaskPtr spawn_stable_rank(const Barcodes& barcodes, Pcfs& out) {
        return started(mw::ph::make_stable_rank_task<T>(barcodes, out));
    }
    static TaskPtr spawn_betti_curve(const Barcodes& barcodes, Pcfs& out) {
        return started(mw::ph::make_betti_curve_task<T>(barcodes, out));
    }
    // max_death is fixed when the task is made and applies to every barcode of the tensor.
    static TaskPtr spawn_accumulated_persistence(const Barcodes& barcodes, Pcfs& out, T max_death) {
        return started(mw::ph::make_accumulated_persistence_task<T>(barcodes, out, max_death));
    }

    // suffix must be the width of T: it goes into the class name and selects the docstring types,
    // and nothing checks it against T.
    static void register_class(py::module_& m, const std::string& suffix) {
        namespace d = summary_docs;
        DocText doc = summary_doc_text(suffix);
        // Typed as T, so the default is already the infinity of this width.
        const T inf = std::numeric_limits<T>::infinity();
        // module_local keeps the registration private to this module, so both deliverables can be
        // loaded in one process without their classes clashing. The two accumulated-persistence
        // methods leave out pos_only, so max_death can be given by keyword; the other four take
        // positional arguments only.
        py::class_<PyBarcodeSummaryBindings>(m, ("PersistenceBarcodeSummary" + suffix).c_str(), doc(d::summary_class),
                                             py::module_local())
            .def_static("barcode_to_stable_rank", &stable_rank, py::arg("barcode"), py::pos_only(), doc(d::stable_rank))
            .def_static("spawn_barcode_to_stable_rank_task", &spawn_stable_rank, py::arg("barcodes"), py::arg("out"),
                        py::pos_only(), doc(d::spawn_stable_rank))
            .def_static("barcode_to_betti_curve", &betti_curve, py::arg("barcode"), py::pos_only(), doc(d::betti_curve))
            .def_static("spawn_barcode_to_betti_curve_task", &spawn_betti_curve, py::arg("barcodes"), py::arg("out"),
                        py::pos_only(), doc(d::spawn_betti_curve))
            .def_static("barcode_to_accumulated_persistence", &accumulated_persistence, py::arg("barcode"),
                        py::arg("max_death") = inf, doc(d::accumulated_persistence))
            .def_static("spawn_barcode_to_accumulated_persistence_task", &spawn_accumulated_persistence,
                        py::arg("barcodes"), py::arg("out"), py::arg("max_death") = inf,
                        doc(d::spawn_accumulated_persistence));
    }
};

}  // namespace

// T and suffix are paired by hand here.
void register_barcode_summary_bindings(py::module_& m) {
    PyBarcodeSummaryBindings<float>::register_class(m, "32");
    PyBarcodeSummaryBindings<double>::register_class(m, "64");
}

}  // namespace mw_py
