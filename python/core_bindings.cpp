// Tasks, futures and the gated task that tests and examples use to drive the
// task protocol from Python.

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "bindings.hpp"
#include "future.hpp"
#include "mlark/executor/task.hpp"

namespace py = pybind11;

namespace {

// Finishes after a given number of advance() calls, or when stopped.
class GatedTask : public mw::StoppableTask<void> {
public:
    explicit GatedTask(size_t n) : remaining_(n) {}

    void advance() {
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            if (remaining_ > 0) --remaining_;
        }
        gate_.notify_one();
    }

protected:
    std::future<void> run_async(mw::Executor& executor) override {
        size_t remaining;
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            remaining = remaining_;
        }
        begin_work_step(remaining, "Waiting for gate", "step");
        return executor.submit([this] {
            std::unique_lock<std::mutex> lock(gate_mutex_);
            gate_.wait(lock, [this] { return remaining_ == 0 || stop_requested(); });
        });
    }

    void on_stop_requested() override {
        // Holding the mutex orders this wake-up after the waiter's check of the
        // predicate, so a stop that arrives as the waiter goes to sleep is seen.
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_.notify_one();
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    size_t remaining_;
};

}  // namespace

namespace mw_py {

void register_core_bindings(py::module_& m) {
    using Task = mw::StoppableTask<void>;
    py::class_<Task, std::unique_ptr<Task>>(m, (std::string("StoppableTask") + "_void").c_str())
        .def("request_stop", &Task::request_stop)
        .def(
            "wait_for", [](Task& t, int32_t ms) { return t.wait_for(std::chrono::milliseconds(ms)); },
            py::call_guard<py::gil_scoped_release>())
        .def("work_total", &Task::work_total)
        .def("work_completed", &Task::work_completed)
        .def("work_step", &Task::work_step)
        .def("work_step_desc", &Task::work_step_desc)
        .def("work_step_unit", &Task::work_step_unit);

    py::class_<GatedTask, Task, std::unique_ptr<GatedTask>>(m, "_GatedTask")
        .def(py::init([](size_t n) { return mw::detail::make_task<GatedTask>(n); }))
        .def("advance", &GatedTask::advance);

    m.def("_create_gated_task", [](size_t n) {
        std::unique_ptr<GatedTask> task = mw::detail::make_task<GatedTask>(n);
        task->start(mw::default_executor());
        return task;
    });

    py::enum_<std::future_status>(m, "FutureStatus")
        .value("deferred", std::future_status::deferred)
        .value("ready", std::future_status::ready)
        .value("timeout", std::future_status::timeout)
        .export_values();

    register_future_class<void>(m, "Future_void");
}

}  // namespace mw_py
