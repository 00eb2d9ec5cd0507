/*
 * Holds the help texts for tasks and futures as compile-time strings, apart from the code that
 * binds the methods. Together they set out one protocol: a function returns a running task, the
 * caller polls its progress or asks it to stop, waits until the run has ended, and only then reads
 * the results. The future texts describe a similar wait that reports a status instead of a bool.
 * The strings are inline constants, so several source files can include the header and share one
 * definition. Only the texts that contain {Future} need filling in before use.
 */
#pragma once

// Docstrings of the task and future classes: StoppableTask_void, the gated task
// that tests and examples drive by hand, FutureStatus and the methods every
// Future class shares. Placeholders:
//   {Future}   the future class, e.g. Future_void or Future_f32_f32

namespace mw_py::task_docs {

// The order matters to callers: elements read before wait_for has returned True may still be
// defaults. An error is delivered once, so code that catches and drops it sees an ordinary True on
// the next wait.
inline constexpr const char* task_class =
    "A long computation running on the CPU workers (in _mw_cuda12 possibly on the GPUs). The functions that start "
    "one return it at once, already running, often together with the object it fills; Python cannot make one "
    "itself (the class has no constructor).\n\n"
    "work_completed() and work_total() give the progress of its step (work_step_desc() and work_step_unit() say "
    "what is counted), wait_for(ms) waits up to ms milliseconds and returns False while the task runs and True once "
    "it has finished (an error of the work is raised there, once), and request_stop() asks it to end early. Read "
    "what the task fills once wait_for has returned True: a tensor passed in to be filled (by the Rips and barcode "
    "summary tasks) keeps its default elements until then, and then holds, as do its views, every element the run "
    "finished. Dropping the last reference to a running task stops it, waits for its run to end and leaves what it "
    "finished in such a tensor.";

// Stopping is cooperative. If 4 of 10 units have begun when the stop arrives, those 4 finish and
// the other 6 keep their defaults, so work_completed() ends at 4 while work_total() stays 10. A
// True from wait_for therefore does not prove that all the work was done.
inline constexpr const char* request_stop =
    "Asks the task to end early and returns at once; wait_for tells when it has ended.\n\n"
    "Work units not yet begun are skipped and leave their results as they were made (0, an empty barcode); units "
    "under way finish, except a Rips computation, which is abandoned within about 100 ms and leaves its barcodes "
    "empty. The task then ends normally: wait_for returns True and raises nothing for the stop. Some "
    "tasks never look (the barcode summary tasks, the norms of a tensor, a GPU computation once its blocks have "
    "started) and finish all their work. Calling it again, or after the end, changes nothing.";

// The time is a signed 32-bit number, so one call waits at most 2147483647 ms, a little under 25
// days; a longer wait needs a loop. False means only that the time ran out, never that the run
// failed.
inline constexpr const char* wait_for =
    "Waits for the task's run to end, at most ms milliseconds, without holding the interpreter lock (other Python "
    "threads run meanwhile).\n\n"
    "ms: the longest wait in milliseconds, an int of 32 bits (below 2**31); 0 or a negative time only looks.\n"
    "Returns False on time-out, while the run goes on; True once it has finished, and at once on every later call "
    "and for a task that was never started (a _GatedTask made by its constructor).\n"
    "Raises the run's exception (ValueError, IndexError, RuntimeError, ...) once, from the first call that finds "
    "the run ended (later calls return True). Ctrl-C during the wait requests the task's stop, as request_stop() "
    "does, and raises KeyboardInterrupt; wait again to know when the run has ended. RuntimeError 'A task cannot be "
    "waited for on a CPU pool worker: its run could need that worker.' when called with a positive time from a "
    "function running on a CPU worker (a callback) while the run goes on. In a process forked while the run was in "
    "flight, the run goes on in the parent only: RuntimeError 'This task's run was in flight when the process "
    "forked: it belongs to the parent process, which alone can wait for it.' at once. TypeError for an ms that is "
    "not an int or does not fit 32 bits.\n"
    "As the interpreter exits, every running task is asked to stop, as request_stop() asks: a wait then returns "
    "True.";

// The total is read after the count because both can grow. If a step goes from 5 of 5 to 8 of 8
// between the two reads, this order gives 5 of 8, while the reverse would give 8 of 5. If
// work_step() reads 2 before and 3 after, the sample mixes two steps and must be dropped.
inline constexpr const char* work_total =
    "The number of work units of the current step, as an int: for example integrals, barcodes or point clouds (see "
    "work_step_unit()); 0 before the task announces its work and for a task without work. A step whose size is not "
    "known ahead (the reduction of a long column in a Rips task) raises it as it finds and does more work, together "
    "with work_completed(). For a consistent sample, read work_step(), work_step_desc(), work_step_unit(), "
    "work_completed(), work_total() and work_step() again, in this order, and keep it when the two work_step() "
    "readings agree: it then holds one step's values, with the count never above the total.";

// The total can be 0, before the work is announced or when there is none, so a progress display
// must test for that before dividing.
inline constexpr const char* work_completed =
    "The number of work units of the current step done so far, as an int, from 0 to work_total(): "
    "work_completed() / work_total() is the progress. Units skipped after request_stop() are not counted.";

// Besides counting steps, the number works as a version stamp for the other readings: it changes
// whenever the texts and counts start to describe something else.
inline constexpr const char* work_step =
    "The number of steps the task has begun, as an int. Most tasks announce their work in one step, so it reads 1; "
    "a Rips task over a single point cloud or matrix begins one step per stage of the computation that lasts "
    "(each with its own work_step_desc() and work_step_unit()) and a last one, 'Computing persistence', when it is "
    "done. 0 for the tasks of Norms_*, which compute during the call and count nothing, "
    "and for distance and kernel tasks over an empty input. Read it before and after the texts, work_completed() "
    "and work_total() (in this order): when the two readings agree, those values belong to one step.";

inline constexpr const char* work_step_desc =
    "What the current step computes, as a str, for example 'Computing persistence'; '' before the first step.";

// The unit can change from step to step, so it belongs in the same sample as the counts it labels.
inline constexpr const char* work_step_unit =
    "The name of the unit that work_total() and work_completed() count, as a str, for example 'integral', "
    "'barcode', 'pointcloud' or 'simplex'; '' before the first step.";

// Because the run ends only on advance() or a stop, a test can hold a task in the running state
// for as long as it needs, without relying on timing.
inline constexpr const char* gated_class =
    "A task for tests and examples whose run does nothing but wait: it ends after advance() has been called n "
    "times, or when a stop is requested. _create_gated_task(n) makes a running one; _GatedTask(n) makes one that "
    "is never started. It has everything of StoppableTask_void.";

// The immediate True has nothing to do with the gate: no run exists to wait for, even when n is
// above 0 and advance has never been called.
inline constexpr const char* gated_init =
    "A gated task that is not started: nothing runs, and its wait_for returns True at once.\n\n"
    "n: the number of advance() calls its run would wait for, a non-negative int.";

// With n = 3, the first two calls leave the run waiting, the third ends it and a fourth does
// nothing. As work_completed() stays 0, wait_for is the way to see that the run has ended.
inline constexpr const char* advance =
    "Opens the gate one step: the run ends once advance has been called n times. Calls beyond n change nothing, "
    "and work_completed() stays 0.";

// The worker stays taken for the whole wait, so on a pool of one worker other work cannot run
// until the gate opens or a stop is requested.
inline constexpr const char* create_gated_task =
    "Creates a gated task and starts it: its run occupies one CPU worker, waiting, until advance() has been called "
    "n times or a stop is requested.\n\n"
    "n: the number of advance() calls the run waits for, a non-negative int; 0 gives a task that ends at once.\n"
    "Returns the running _GatedTask: work_step() 1, work_total() n, work_step_desc() 'Waiting for gate', "
    "work_step_unit() 'step'.\n"
    "Raises RuntimeError 'A task cannot be started on a CPU pool worker: its run could wait for that worker.' when "
    "called from a function running on a CPU worker (a callback).";

// Unlike a task's wait_for, the result is not a bool: success is the member with value 0, so
// compare it with ready rather than reading it as true or false.
inline constexpr const char* future_status_class =
    "What wait_for of a Future class returns: ready (0) when the result is there, timeout (1) when the wait ran "
    "out first, deferred (2) when the result is computed only on request. The three members are also attributes "
    "of the module (ready, timeout, deferred).";

inline constexpr const char* future_void_class =
    "A waitable handle on work done elsewhere that gives no result. No operation returns one yet: an object made "
    "with Future_void() has no state, and its wait_for raises RuntimeError 'no state'.";

// {Future} is filled in per class, so one text serves every future type.
inline constexpr const char* future_init =
    "A {Future} without a shared state, the only kind Python can make: its wait_for raises RuntimeError 'no "
    "state'.";

// The missing state is reported before any waiting, so the value of ms makes no difference for a
// future made in Python.
inline constexpr const char* future_wait_for =
    "Waits for the future's result, at most ms milliseconds, without holding the interpreter lock (other Python "
    "threads run meanwhile).\n\n"
    "ms: the longest wait in milliseconds, an int of 32 bits (below 2**31); 0 or a negative time only looks.\n"
    "Returns a FutureStatus: ready when the result is there, timeout when the time ran out, deferred when the "
    "result is computed only on request.\n"
    "Raises RuntimeError 'no state' at once for a future without a shared state, as every {Future} made from "
    "Python is. Ctrl-C during the wait raises KeyboardInterrupt. TypeError for an ms that is not an int or does "
    "not fit 32 bits.";

}  // namespace mw_py::task_docs
