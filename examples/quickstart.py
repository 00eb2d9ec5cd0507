"""A short tour: random piecewise constant functions, their L1 distance matrix
computed on all cores, and the persistence barcodes of that matrix."""

import numpy as np

import _mw_cpu as mw

rng = np.random.default_rng(7)
n_functions = 40

# Each PCF is given by its breakpoints (time, value); the first time is 0.
pcfs = mw.Pcf64Tensor(mw.Shape([n_functions]))
for i in range(n_functions):
    times = np.concatenate([[0.0], np.sort(rng.uniform(0, 10, size=20))])
    values = rng.normal(loc=i % 2, size=times.size)
    values[-1] = 0.0  # functions that end at 0 have finite distances
    pcfs._set_element([i], mw.Pcf_f64_f64(np.column_stack([times, values])))

f = pcfs._get_element([0])
print("first PCF at t = 0, 2.5, 5:", [float(v) for v in np.asarray(f(np.array([0.0, 2.5, 5.0])))])

# Pairwise L1 distances run as a task on the worker pool.
task, distances = mw.Distance_f64_f64.pdist_l1(pcfs)
while not task.wait_for(100):
    print(f"  {task.work_completed()}/{task.work_total()} {task.work_step_unit()}s")
print("distance matrix of size", distances.size, "- d(0, 1) =", round(distances[0, 1], 4))

# Vietoris-Rips barcodes of the metric space of the functions.
matrices = mw.DistanceMatrix64Tensor(mw.Shape([1]), distances)
barcodes = mw.persistence.Barcode64Tensor(mw.Shape([1]))
task = mw.persistence.PersistenceRipser64.spawn_ripser_distmat_task(matrices, barcodes, 1, False)
while not task.wait_for(100):
    pass
for dim in range(2):
    bars = np.asarray(barcodes._get_element([0, dim]))
    longest = bars[np.argsort(bars[:, 0] - bars[:, 1])][:3]
    print(f"H{dim}: {len(bars)} bars; longest: {[(round(float(b), 3), round(float(d), 3)) for b, d in longest]}")
