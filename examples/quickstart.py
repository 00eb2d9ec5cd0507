"""A tour of morrowlark in three steps.

1. Persistent homology of point clouds: Vietoris-Rips barcodes of 160 point clouds, half of them
   noisy circles and half shapeless blobs, computed on all cores.
2. Summaries as functions: the loops (dimension 1) of every barcode become a stable rank function,
   a piecewise constant function (PCF); the L1 distance matrix of those 160 functions tells the two
   kinds of cloud apart.
3. A metric space of its own: the Rips barcode of that distance matrix shows the two groups.

scripts/example.sh builds the module and runs this file; help(_mw_cpu) and help() of any class
say more.
"""

import time

import numpy as np

import _mw_cpu as mw


def wait_with_progress(task, what):
    """Waits for a task, printing its progress a few times a second on one line."""
    start = time.perf_counter()
    while not task.wait_for(200):  # milliseconds; False while the task still runs
        print(f"\r  {what}: {task.work_completed()} of {task.work_total()} done", end="", flush=True)
    print(f"\r  {what}: all {task.work_total()} done in {time.perf_counter() - start:.1f} s".ljust(60))


rng = np.random.default_rng(7)
n_each, n_points = 80, 400

# Step 1. Point clouds are (points, coordinates) arrays, one per element of a PointCloud64Tensor.
print(f"Step 1: Rips barcodes of {2 * n_each} point clouds of {n_points} points in the plane")
clouds = mw.PointCloud64Tensor(mw.Shape([2 * n_each]))
for i in range(2 * n_each):
    if i < n_each:  # a circle of radius 1 with a little noise: one clear loop
        angles = rng.uniform(0, 2 * np.pi, n_points)
        points = np.column_stack([np.cos(angles), np.sin(angles)]) + rng.normal(scale=0.1, size=(n_points, 2))
    else:  # a Gaussian blob of about the same size: no loop worth the name
        points = rng.normal(scale=0.7, size=(n_points, 2))
    clouds._set_element([i], mw.ndarray_to_tensor_64(points))

# Dimensions 0 and 1 (maxdim 1); reduced=True leaves out the one bar of dimension 0 that never dies.
barcodes = mw.persistence.Barcode64Tensor(mw.Shape([0]))  # the task gives it the shape (clouds, maxdim + 1)
task = mw.persistence.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, barcodes, 1, True)
wait_with_progress(task, "point clouds")
print(f"  The barcodes fill a tensor of shape {barcodes.shape!r}: one barcode per cloud and dimension.")
for i, kind in [(0, "circle"), (n_each, "blob")]:
    loops = np.asarray(barcodes._get_element([i, 1]))  # bars (birth, death) of dimension 1
    birth, death = loops[np.argmax(loops[:, 1] - loops[:, 0])]
    print(f"  Cloud {i} ({kind}): {len(loops)} loops; the longest is born at distance {birth:.2f} and dies at "
          f"{death:.2f}, so it lives for {death - birth:.2f}.")

# Step 2. The stable rank of a barcode is a PCF: at t, the number of bars longer than t. Every loop
# dies, so these functions end at 0 and their distances are finite.
print("\nStep 2: stable rank functions of the loops and their L1 distance matrix")
loop_barcodes = barcodes[[mw.slice_all(), mw.slice_index(1)]]  # dimension 1 of every cloud, a view
ranks = mw.Pcf64Tensor(mw.Shape([0]))
task = mw.persistence.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(loop_barcodes, ranks)
wait_with_progress(task, "stable ranks")
at_half = ranks(0.5)  # every function at t = 0.5: the number of loops longer than 0.5
print(f"  Loops longer than 0.5: {at_half[0]:.0f} in circle 0, {at_half[n_each]:.0f} in blob {n_each}.")

task, distances = mw.Distance_f64_f64.pdist_l1(ranks)
wait_with_progress(task, "integrals")
dense = distances.to_dense()
np.fill_diagonal(dense, np.inf)
nearest = dense.argmin(axis=1)
same_kind = np.sum((nearest < n_each) == (np.arange(2 * n_each) < n_each))
print(f"  A distance matrix of {distances.size} functions. For {same_kind} of the {distances.size} clouds, the "
      f"cloud with the nearest stable rank is of the same kind.")

# Step 3. The distance matrix is a metric space of 160 points; its dimension-0 bars are the merges of
# clusters as the distance grows, and the last merge joins the circles and the blobs.
print("\nStep 3: Rips barcode of the distance matrix")
matrices = mw.DistanceMatrix64Tensor(mw.Shape([1]), distances)
space_barcodes = mw.persistence.Barcode64Tensor(mw.Shape([0]))
task = mw.persistence.PersistenceRipser64.spawn_ripser_distmat_task(matrices, space_barcodes, 0, True)
wait_with_progress(task, "distance matrix")
merges = np.sort(np.asarray(space_barcodes._get_element([0, 0]))[:, 1])
print(f"  {len(merges)} merges of clusters. Half of them happen by distance {np.median(merges):.2f}; the last "
      f"two groups merge only at {merges[-1]:.2f}:\n  the loops of the circles and of the blobs are told apart.")
