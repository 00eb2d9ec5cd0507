#pragma once

// The block kernel: one thread per entry of a block of a PCF integral matrix.
// Its body is one function for host and device: nvcc compiles it into the
// kernel images of the CUDA build, and the host compiler compiles the same
// body for runs without a device (the tests' emulation of the runtime).

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "mlark/cuda/cuda_api.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/pcf.hpp"

namespace mw::internal {

// The kernel's first parameter (80 bytes). Offsets are rebased so that the
// block's first row (column) starts at breakpoint 0 of the uploaded slice.
template <class T, class V>
struct PcfBlockKernelParams {
    T* out;                     // row-major, col_count entries per row
    const size_t* row_offsets;  // row_count + 1 entries
    const size_t* col_offsets;  // col_count + 1 entries
    const Point<T, V>* row_points;
    const Point<T, V>* col_points;
    uint64_t row_count;
    uint64_t col_count;
    uint64_t row_start;  // global index of the block's first row
    uint64_t col_start;
    int32_t mode;  // 0 all, 1 row > col, 2 row >= col
};

static_assert(sizeof(PcfBlockKernelParams<float, float>) == 80);
static_assert(sizeof(PcfBlockKernelParams<double, double>) == 80);

// What the thread for block row i and block column j does.
template <class T, class V, class Op>
MW_HOST_DEVICE inline void pcf_block_entry(const PcfBlockKernelParams<T, V>& p, T t_min, T t_max, const Op& op,
                                           uint64_t i, uint64_t j) {
    if (i >= p.row_count || j >= p.col_count) return;
    const uint64_t r = p.row_start + i;
    const uint64_t c = p.col_start + j;
    if (p.mode == 1 && r <= c) return;
    if (p.mode == 2 && r < c) return;
    // The CPU's own walk: the same rectangles, in the same order, summed alike.
    const V s =
        integrate_points(p.row_points + p.row_offsets[i], p.row_points + p.row_offsets[i + 1],
                         p.col_points + p.col_offsets[j], p.col_points + p.col_offsets[j + 1], op, t_min, t_max);
    p.out[i * p.col_count + j] = op.finalize(s);
}

// The kernel's arguments in one record, as both launch forms read them.
template <class T, class V, class Op>
struct PcfKernelArgs {
    PcfBlockKernelParams<T, V> params;
    T t_min;
    T t_max;
    Op op;
};

// One thread of the kernel on the host.
template <class T, class V, class Op>
void pcf_block_host_thread(const void* args, Dim3 block_idx, Dim3 thread_idx, Dim3 block_dim) {
    const auto& a = *static_cast<const PcfKernelArgs<T, V, Op>*>(args);
    const uint64_t i = static_cast<uint64_t>(block_idx.x) * block_dim.x + thread_idx.x;
    const uint64_t j = static_cast<uint64_t>(block_idx.y) * block_dim.y + thread_idx.y;
    pcf_block_entry(a.params, a.t_min, a.t_max, a.op, i, j);
}

// The compiled kernel image's launcher for one instance. The CUDA build's
// device code fills these in when the module loads; elsewhere they stay null.
template <class T, class V, class Op>
struct PcfKernelImage {
    static inline void (*launch)(Dim3 grid, Dim3 block, CudaStream stream, const void* args) = nullptr;
};

// Launches the block kernel on `stream` and checks the launch: an invalid
// shape or a device without a kernel image fails here.
template <class T, class V, class Op>
void launch_cuda_pcf_block_integrate(Dim3 grid, Dim3 block, CudaStream stream, const PcfBlockKernelParams<T, V>& params,
                                     T t_min, T t_max, const Op& op) {
    static_assert(std::is_trivially_copyable_v<PcfKernelArgs<T, V, Op>>);
    const PcfKernelArgs<T, V, Op> args{params, t_min, t_max, op};
    const void* const buffers[] = {params.out, params.row_offsets, params.col_offsets, params.row_points,
                                   params.col_points};
    KernelLaunch launch;
    launch.grid = grid;
    launch.block = block;
    launch.stream = stream;
    launch.args = &args;
    launch.args_size = sizeof(args);
    launch.device_launch = PcfKernelImage<T, V, Op>::launch;
    launch.host_thread = &pcf_block_host_thread<T, V, Op>;
    launch.buffers = buffers;
    launch.buffer_count = sizeof(buffers) / sizeof(buffers[0]);
    CudaApi& api = cuda_api();
    api.launch_kernel(launch);
    MW_CUDA_CHECK(api.get_last_error());
}

}  // namespace mw::internal
