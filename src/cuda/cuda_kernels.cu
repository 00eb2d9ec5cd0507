// The kernel images of the CUDA build: the six block-kernel instances (float
// and double; L1, Lp and L2 inner product), each a thin shell around the body
// the host emulation runs too. Loading the module registers the images with
// the runtime and hands each instance's launcher to the host code.

#include "mlark/cuda/cuda_pcf_kernel.hpp"

namespace mw::internal {

template <class T, class V, class Op>
__global__ void cuda_pcf_block_integrate(PcfBlockKernelParams<T, V> params, T t_min, T t_max, Op op) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const uint64_t j = static_cast<uint64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    pcf_block_entry(params, t_min, t_max, op, i, j);
}

namespace {

// Enqueues one instance; a refused launch becomes the runtime's last error.
template <class T, class V, class Op>
void launch_on_device(Dim3 grid, Dim3 block, CudaStream stream, const void* args) {
    const auto& a = *static_cast<const PcfKernelArgs<T, V, Op>*>(args);
    cuda_pcf_block_integrate<T, V, Op>
        <<<dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), 0, static_cast<cudaStream_t>(stream)>>>(
            a.params, a.t_min, a.t_max, a.op);
}

template <class T>
bool register_images() {
    PcfKernelImage<T, T, OperationL1Dist<T, T>>::launch = &launch_on_device<T, T, OperationL1Dist<T, T>>;
    PcfKernelImage<T, T, OperationLpDist<T, T>>::launch = &launch_on_device<T, T, OperationLpDist<T, T>>;
    PcfKernelImage<T, T, OperationL2InnerProduct<T, T>>::launch =
        &launch_on_device<T, T, OperationL2InnerProduct<T, T>>;
    return true;
}

[[maybe_unused]] const bool registered = register_images<float>() && register_images<double>();

}  // namespace
}  // namespace mw::internal
