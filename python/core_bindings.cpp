// Tasks, futures and the gated task that tests and examples use to drive the
// task protocol from Python.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "future.hpp"
#include "gil.hpp"
#include "mlark/executor/task.hpp"
#include "task_docs.hpp"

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

namespace {

std::atomic<size_t> callbacks_in_flight{0};
std::atomic<bool> interpreter_exiting{false};

// Destroys the task a Python object owns. Destroying a running task waits for
// its run to end, so the wait happens without the interpreter lock (the run
// may need another thread's Python call, such as a callback or an advance()).
// What the run finished is published once the lock is held again, as in
// wait_for.
template <class Task>
void dealloc_task(py::detail::value_and_holder& v_h) {
    if (!v_h.holder_constructed()) {
        py::detail::call_operator_delete(v_h.value_ptr<Task>(), v_h.type->type_size, v_h.type->type_align);
        v_h.value_ptr() = nullptr;
        return;
    }
    auto& holder = v_h.holder<std::unique_ptr<Task>>();
    std::unique_ptr<Task> task = std::move(holder);
    holder.~unique_ptr<Task>();
    v_h.set_holder_constructed(false);
    v_h.value_ptr() = nullptr;
    if (!task) return;
    // The parent's run may have left the task's members mid-use for good: the
    // task is kept, since nothing of this process runs it.
    if (task->run_in_parent_process()) {
        (void)task.release();
        return;
    }
    if (task->running()) without_gil([&] { task->stop_and_wait(); });
    task->publish();
}

template <class Task>
void destroy_tasks_without_gil() {
    py::detail::get_type_info(typeid(Task))->dealloc = &dealloc_task<Task>;
}

}  // namespace

struct NativeCallbacks::UseToken {
    UseToken() { callbacks_in_flight.fetch_add(1); }
    ~UseToken() { callbacks_in_flight.fetch_sub(1); }
    UseToken(const UseToken&) = delete;
    UseToken& operator=(const UseToken&) = delete;
};

NativeCallbacks::Use NativeCallbacks::enter() {
    // Counted first, then checked: the exit hook sets the flag first, then
    // waits for the count, so one of the two always sees the other.
    auto use = std::make_shared<const UseToken>();
    check_call();
    return use;
}

void NativeCallbacks::check_call() {
    if (interpreter_exiting.load(std::memory_order_relaxed)) throw std::runtime_error(kInterpreterExiting);
}

namespace {

void exit_hook() {
    interpreter_exiting.store(true);
    // Runs whose threads wait in this module (a daemon thread's blocking call
    // or task) end, and their waits raise or report the stop, while every
    // thread can still take the interpreter lock: without it here.
    without_gil([] {
        mw::shut_down_default_executor(std::chrono::steady_clock::now() + mw::Executor::exit_wait, kInterpreterExiting);
        // A use outlives its run by the return of the call that holds it; no
        // callback starts after the flag, so the calls in flight are all.
        while (callbacks_in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

// The uses counted in a parent belong to its threads, which a child has not.
void forget_uses_in_child() { callbacks_in_flight.store(0); }

}  // namespace

void NativeCallbacks::install_exit_hook() {
    // Python's atexit hooks run before finalisation begins, while every thread
    // can still take the interpreter lock.
    py::module_::import("atexit").attr("register")(py::cpp_function(&exit_hook));
    pthread_atfork(nullptr, nullptr, &forget_uses_in_child);
}

void register_core_bindings(py::module_& m) {
    NativeCallbacks::install_exit_hook();

    using Task = mw::StoppableTask<void>;
    namespace d = task_docs;
    DocText doc{};
    // Methods take the task by reference: bound straight from a member function,
    // a method without named arguments would receive None as a null `this`.
    py::class_<Task, std::unique_ptr<Task>>(m, (std::string("StoppableTask") + "_void").c_str(), doc(d::task_class),
                                            py::module_local())
        .def(
            "request_stop", [](Task& t) { t.request_stop(); }, doc(d::request_stop))
        .def(
            "wait_for",
            [](Task& t, int32_t ms) {
                // The slices wait without the interpreter lock; the run's results
                // are published after it is taken back, when no Python code reads
                // the output.
                return t.wait_then_publish([&] {
                    return wait_in_slices(
                        std::chrono::milliseconds(ms),
                        [&](std::chrono::milliseconds slice) { return t.wait_for_end(slice); },
                        [&] { t.request_stop(); });
                });
            },
            py::arg("ms"), py::pos_only(), doc(d::wait_for))
        .def(
            "work_total", [](const Task& t) { return t.work_total(); }, doc(d::work_total))
        .def(
            "work_completed", [](const Task& t) { return t.work_completed(); }, doc(d::work_completed))
        .def(
            "work_step", [](const Task& t) { return t.work_step(); }, doc(d::work_step))
        .def(
            "work_step_desc", [](const Task& t) { return t.work_step_desc(); }, doc(d::work_step_desc))
        .def(
            "work_step_unit", [](const Task& t) { return t.work_step_unit(); }, doc(d::work_step_unit));
    destroy_tasks_without_gil<Task>();

    py::class_<GatedTask, Task, std::unique_ptr<GatedTask>>(m, "_GatedTask", doc(d::gated_class), py::module_local())
        .def(py::init([](size_t n) { return mw::detail::make_task<GatedTask>(n); }), py::arg("n"), py::pos_only(),
             doc(d::gated_init))
        .def(
            "advance", [](GatedTask& t) { t.advance(); }, doc(d::advance));
    destroy_tasks_without_gil<GatedTask>();

    m.def(
        "_create_gated_task",
        [](size_t n) {
            std::unique_ptr<GatedTask> task = mw::detail::make_task<GatedTask>(n);
            task->start(mw::default_executor());
            return task;
        },
        py::arg("n"), py::pos_only(), doc(d::create_gated_task));

    py::enum_<std::future_status> status(m, "FutureStatus", doc(d::future_status_class), py::module_local());
    status.value("deferred", std::future_status::deferred)
        .value("ready", std::future_status::ready)
        .value("timeout", std::future_status::timeout)
        .export_values();
    // The binding layer gives an enumeration a __doc__ property whose getter
    // takes any object for the class (its getter called by hand with a member
    // reads the member as a type object and crashes). The text never changes
    // once the members are in, so the class keeps it as a plain string.
    const py::str status_doc = status.attr("__doc__");
    py::delattr(status, "__doc__");
    py::setattr(status, "__doc__", status_doc);

    register_future_class<void>(m, "Future_void").doc() = doc(d::future_void_class);
}

}  // namespace mw_py
