"""A short tour: tasks on the worker pool and the module's settings."""

import _mw_cpu as mw

print("build:", mw._build_type())
print("parallel evaluation threshold:", mw.get_parallel_eval_threshold())

# Long computations run as stoppable tasks; the gated task shows the protocol.
task = mw._create_gated_task(3)
print("step", task.work_step(), "-", task.work_step_desc(), f"({task.work_total()} {task.work_step_unit()}s)")
for _ in range(3):
    task.advance()
print("finished:", task.wait_for(5000))
