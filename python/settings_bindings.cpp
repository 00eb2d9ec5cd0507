// Module functions that write the settings record and size the worker pools.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "gil.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"

namespace py = pybind11;

namespace mw_py {

void register_settings_bindings(py::module_& m, const DeliverableInfo& info) {
    m.def("force_cpu", [](bool on) { mw::settings().force_cpu = on; });
    m.def("set_cuda_threshold", [](uint64_t n) { mw::settings().cuda_threshold = n; });
    m.def("set_parallel_eval_threshold", [](uint64_t n) { mw::settings().parallel_eval_threshold = n; });
    m.def("get_parallel_eval_threshold", [] { return mw::settings().parallel_eval_threshold; });
    m.def("set_device_verbose", [](bool on) { mw::settings().device_verbose = on; });
    m.def("set_block_dim", [](uint32_t x, uint32_t y) {
        mw::settings().block_dim_x = x;
        mw::settings().block_dim_y = y;
    });
    m.def("set_min_block_side", [](uint64_t n) { mw::settings().min_block_side = n; });
    if (info.with_gpu) {
        m.def(
            "limit_gpus",
            [](uint64_t n) {
                mw::Executor& executor = mw::default_executor();
                mw::Executor::check_gpu_workers(n);
                if (std::shared_ptr<mw::GpuPool> pool = executor.gpu()) {
                    // GPU work never needs the interpreter: drain without it.
                    without_gil([&] { pool->wait_for_all(); });
                }
                executor.limit_gpus(n);
            },
            py::arg("n"), py::pos_only(),
            "Replace the GPU worker pool by one of n workers, worker i driving GPU i, once the work already on\n"
            "the old pool has finished (tasks that were given the old pool finish on it).\n\n"
            "n: number of GPUs to use, from 1 to get_ngpus().\n\n"
            "Raises RuntimeError when n exceeds the number of GPUs or is 0.");
    }
    m.def("get_ngpus", info.get_ngpus,
          "Number of CUDA devices the runtime reports.\n\n"
          "Raises RuntimeError with the runtime's message when the runtime cannot count them (no driver),\n"
          "and in a build without GPU support.");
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
            wait_in_slices(
                std::chrono::hours(24 * 365),
                [&](std::chrono::milliseconds slice) { return executor.try_limit_cpus(n, slice, marked); }, [] {});
        },
        ("Replaces the CPU worker pool by one of n workers, once the work already submitted to the pool has "
         "finished (running tasks are not stopped: stop or finish them first). Waits without the interpreter "
         "lock; Ctrl-C ends the wait with KeyboardInterrupt and keeps the current pool. n must be between 1 and " +
         std::to_string(mw::Executor::max_cpu_workers()) + " (64 per hardware thread, at most " +
         std::to_string(mw::Executor::max_cpu_worker_cap) +
         "); RuntimeError otherwise, and when called on a pool worker (from a callback), where it would wait for "
         "its own work. In both cases the current pool stays.")
            .c_str(),
        py::arg("n"), py::pos_only());
    const std::string build_type = info.build_type;
    m.def("_build_type", [build_type] { return build_type; });
}

}  // namespace mw_py
