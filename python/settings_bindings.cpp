// Module functions that write the settings record and size the worker pools.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "gil.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Docstrings of the module functions. Placeholders, filled per deliverable:
//   {gpu_only}   what a setting read only by the GPU path does in this build
//   {ngpus}      what get_ngpus does in this build
//   {max}, {cap} the CPU pool's bounds
//   {refused32}, {refused64}  the conversion's refusal of an unsigned argument
namespace settings_docs {

// {gpu_only} follows the full stop directly because its text is either empty or starts with its
// own space.
constexpr const char* force_cpu =
    "Keeps distance, cross-distance and kernel matrices (Distance_*, InnerProduct_*) on the CPU workers.\n\n"
    "on: True to never use the GPUs; False, the value at load, to let a computation that reaches "
    "set_cuda_threshold run on the GPUs.{gpu_only}";

// The cross-distance rule squares the threshold to compare it with a product: at 500, 100 by 2500
// PCFs give 250000 >= 500**2 and qualify, while 100 by 2499 do not.
constexpr const char* set_cuda_threshold =
    "Sets the size from which distance, cross-distance and kernel matrices run on the GPUs.\n\n"
    "threshold: a number of PCFs, a non-negative int (500 at load). pdist_l1, pdist_lp and InnerProduct_*.l2 of n "
    "PCFs use the GPUs when n >= threshold; cdist_l1 and cdist_lp of nx and ny PCFs when nx * ny >= threshold**2. "
    "force_cpu(True) overrides it, and a process without a GPU computes on the CPU.{gpu_only}\n"
    "{refused64}";

// The value counts in every build, so there is no {gpu_only} here. At 500, 100 PCFs at 5 times
// reach the threshold and 100 PCFs at 4 times stay on the calling thread.
constexpr const char* set_parallel_eval_threshold =
    "Sets the amount of work from which evaluating a tensor of PCFs (calling a Pcf32Tensor etc.) runs on all CPU "
    "workers rather than on the calling thread.\n\n"
    "threshold: a non-negative int (500 at load), compared with the number of PCFs times the number of times "
    "evaluated (a single time counts 1); 0 makes every evaluation parallel. Results do not depend on it.\n"
    "{refused64}";

constexpr const char* get_parallel_eval_threshold =
    "The threshold set_parallel_eval_threshold sets, as an int (500 at load).";

constexpr const char* set_device_verbose =
    "Makes distance and kernel matrices say where they run.\n\n"
    "on: True to print, to the process's standard output (not Python's sys.stdout), one line saying where the work "
    "runs whenever Distance_*.pdist_l1, pdist_lp or InnerProduct_*.l2 starts on at least one PCF (for example "
    "'Integral computation on CPU(s)' or 'Kernel computation on CUDA device(s)'), and whenever Distance_*.cdist_l1 "
    "or cdist_lp starts on the GPUs; False, the value at load, to print nothing.";

// {refused32} has to agree with the uint32_t parameters of the setter. Under the limit described,
// 32 by 32 threads make exactly 1024 and pass, while 33 by 32 make 1056 and fail when the
// computation starts, not here.
constexpr const char* set_block_dim =
    "Sets the thread block of the GPU integration kernels: x by y threads (1 by 32 at load).\n\n"
    "x: threads along the rows of the result matrix, a non-negative int.\n"
    "y: threads along its columns, a non-negative int.\n"
    "The extents are stored as given and checked when a GPU computation starts: an extent of 0, or more than 1024 "
    "threads in all, makes that call raise ValueError.{gpu_only}\n"
    "{refused32}";

// 0 is a request for an automatic choice rather than a size, so the setter has to let it through.
constexpr const char* set_min_block_side =
    "Sets the smallest side of the square blocks, one kernel launch each, into which the GPUs cut a result "
    "matrix.\n\n"
    "side: a number of rows and columns, a non-negative int; blocks are never larger than the matrix. 0, the value "
    "at load, lets the GPU backend choose it from the GPUs' multiprocessor counts.{gpu_only}\n"
    "{refused64}";

// Needs no text for a CPU build, because the function is registered only when info.with_gpu is
// set.
constexpr const char* limit_gpus =
    "Replaces the GPU worker pool by one of n workers, worker i driving GPU i, once the work already on the old "
    "pool has finished (waiting without the interpreter lock; tasks that were given the old pool finish on it).\n\n"
    "n: the number of GPUs to use, from 1 to get_ngpus().\n"
    "Raises RuntimeError 'Requested more CUDA workers than there are GPUs. (requested n workers but there are only "
    "k available' or 'A GPU pool needs at least one worker (got 0).'; the current pool stays then. In a process "
    "forked from one with a GPU pool, where everything runs on the CPU: RuntimeError 'A process forked from one "
    "that used the GPUs cannot use them: a CUDA context does not cross a fork.' TypeError for a negative n.";

constexpr const char* get_ngpus = "The number of CUDA devices, as an int.\n\n{ngpus}";

// {max} is the bound for this machine and {cap} the ceiling over all machines: with 8 hardware
// threads the first is 64 * 8 = 512, unless the cap is lower.
constexpr const char* limit_cpus =
    "Replaces the CPU worker pool by one of n workers (at load the pool has one per hardware thread).\n\n"
    "n: the number of workers, between 1 and {max} (64 per hardware thread, at most {cap}).\n"
    "The call first waits for the work already submitted to the pool, without the interpreter lock; running tasks "
    "are not stopped (stop or finish them first), and work submitted later by other threads does not hold it up. "
    "Ctrl-C ends the wait with KeyboardInterrupt and keeps the current pool.\n"
    "Raises RuntimeError 'A CPU pool needs at least one worker (got 0).' or 'A CPU pool can have at most {max} "
    "workers (got n).', and 'limit_cpus cannot run on a CPU pool worker: it would wait for its own work.' when "
    "called from a function running on a CPU worker (a callback), and 'The interpreter is exiting: no new work is "
    "run, and work in flight is stopped.' once the interpreter has begun to exit (also to a call that was waiting "
    "then); the current pool stays in each case. TypeError for a negative n.\n"
    "In a process forked while the module had work in flight, the work runs on one thread of the process's own, "
    "whatever n.";

constexpr const char* build_type =
    "The build, as a str: 'CPU' in _mw_cpu, 'CUDA' in _mw_cuda12 (this module: '{build}').";

}  // namespace settings_docs

// Builds the placeholder table once per registration. The texts that depend on the build follow
// info.with_gpu, so the same docstrings serve both deliverables; each key must be spelled as in
// settings_docs.
DocText settings_doc_text(const DeliverableInfo& info) {
    // The leading space separates this sentence from the one before the placeholder; in a GPU
    // build the empty text leaves no trace.
    const std::string gpu_only =
        info.with_gpu ? ""
                      : " This build (_mw_cpu) computes everything on the CPU: the value is stored and changes "
                        "nothing.";
    const std::string ngpus =
        info.with_gpu ? "It asks the CUDA runtime at every call. Raises RuntimeError with the runtime's error text "
                        "when the runtime cannot count them (no driver, for example)."
                      : "This build has no GPU support: it always raises RuntimeError 'This version of morrowlark "
                        "is compiled without GPU support.'";
    // Nothing is stored on a refusal because pybind11 converts the arguments before it enters the
    // lambda. The bits named must match the parameter type of each setter: 64 for uint64_t, 32 for
    // uint32_t.
    const auto refused = [](const char* bits) {
        return std::string("Raises TypeError for a negative number or one that does not fit ") + bits +
               " bits; nothing is stored then.";
    };
    // The worker bounds are read from Executor here, so the docstring shows the limit as it stood
    // when the module was loaded.
    return {{"refused64", refused("64")},
            {"refused32", refused("32")},
            {"gpu_only", gpu_only},
            {"ngpus", ngpus},
            {"max", std::to_string(mw::Executor::max_cpu_workers())},
            {"cap", std::to_string(mw::Executor::max_cpu_worker_cap)},
            {"build", info.build_type}};
}

}  // namespace

// Registers two kinds of function. The plain setters write one or two fields of the shared
// settings record and return; limit_gpus and limit_cpus check the count, wait for work in flight
// and only then replace a pool.
void register_settings_bindings(py::module_& m, const DeliverableInfo& info) {
    namespace d = settings_docs;
    DocText doc = settings_doc_text(info);
    m.def(
        "force_cpu", [](bool on) { mw::settings().force_cpu = on; }, py::arg("on"), py::pos_only(), doc(d::force_cpu));
    // The unsigned parameter is the whole range check: -1 fails the conversion with a TypeError,
    // and any value that fits is stored as it is.
    m.def(
        "set_cuda_threshold", [](uint64_t n) { mw::settings().cuda_threshold = n; }, py::arg("threshold"),
        py::pos_only(), doc(d::set_cuda_threshold));
    m.def(
        "set_parallel_eval_threshold", [](uint64_t n) { mw::settings().parallel_eval_threshold = n; },
        py::arg("threshold"), py::pos_only(), doc(d::set_parallel_eval_threshold));
    // Reads the same field the setter above writes, so a caller can save the threshold, change it
    // and put it back.
    m.def(
        "get_parallel_eval_threshold", [] { return mw::settings().parallel_eval_threshold; },
        doc(d::get_parallel_eval_threshold));
    m.def(
        "set_device_verbose", [](bool on) { mw::settings().device_verbose = on; }, py::arg("on"), py::pos_only(),
        doc(d::set_device_verbose));
    // Both arguments are converted before the body runs, so a bad y leaves x unstored too. The
    // extents are not checked here: 0 is stored like any other value.
    m.def(
        "set_block_dim",
        [](uint32_t x, uint32_t y) {
            mw::settings().block_dim_x = x;
            mw::settings().block_dim_y = y;
        },
        py::arg("x"), py::arg("y"), py::pos_only(), doc(d::set_block_dim));
    m.def(
        "set_min_block_side", [](uint64_t n) { mw::settings().min_block_side = n; }, py::arg("side"), py::pos_only(),
        doc(d::set_min_block_side));
    // Without GPU support the name is absent from the module, so looking it up there gives an
    // AttributeError rather than a refusal.
    if (info.with_gpu) {
        m.def(
            "limit_gpus",
            [](uint64_t n) {
                mw::Executor& executor = mw::default_executor();
                // Comes before the wait and the swap, so a refused count throws at once with the
                // current pool still in place.
                mw::Executor::check_gpu_workers(n);
                // The local shared_ptr keeps the old pool alive during the wait, when other Python
                // threads can run and may replace it. With no pool there is nothing to drain.
                if (std::shared_ptr<mw::GpuPool> pool = executor.gpu()) {
                    // GPU work never needs the interpreter: drain without it.
                    without_gil([&] { pool->wait_for_all(); });
                }
                // Runs with the interpreter lock held again, after the drain.
                executor.limit_gpus(n);
            },
            py::arg("n"), py::pos_only(), doc(d::limit_gpus));
    }
    // Registered in every build, unlike limit_gpus; the deliverable supplies the function through
    // info.
    m.def("get_ngpus", info.get_ngpus, doc(d::get_ngpus));
    // Checks the count, marks how much work has been submitted, then retries the swap in short
    // slices until the marked work is done.
    m.def(
        "limit_cpus",
        [](uint64_t n) {
            mw::Executor& executor = mw::default_executor();
            // Refused counts leave the current pool untouched.
            mw::Executor::check_cpu_workers(n);
            // Work already on the pool may need the interpreter to finish (a
            // reduction whose native function is a Python callback), so the
            // wait runs without it. It waits for the work submitted before this
            // call only: later work, from other threads, cannot hold it up.
            const uint64_t marked = executor.submitted();
            // 24 * 365 hours is a year, in practice no time limit. Waiting and swapping both
            // happen inside try_limit_cpus, so no separate swap follows. The lambda can capture by
            // reference because it is used only during this call.
            wait_in_slices(
                std::chrono::hours(24 * 365),
                [&](std::chrono::milliseconds slice) { return executor.try_limit_cpus(n, slice, marked); }, [] {});
        },
        py::arg("n"), py::pos_only(), doc(d::limit_cpus));
    // The lambda keeps its own copy of the string, because it outlives this function and must not
    // refer to info.
    const std::string build_type = info.build_type;
    m.def(
        "_build_type", [build_type] { return build_type; }, doc(d::build_type));
}

}  // namespace mw_py
