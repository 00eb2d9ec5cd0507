#pragma once

// A typed array in the memory of one GPU, owned alone and released when its
// owner goes (also while an exception unwinds a run). Releasing never throws:
// a failed release prints a warning and the handle is dropped.

#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>

#include "mlark/cuda/cuda_api.hpp"

namespace mw {

namespace detail {

// count x size without wrapping; the text names what was being sized.
inline size_t checked_bytes(size_t count, size_t size, const char* what) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        throw std::length_error(std::string(what) + " of " + std::to_string(count) + " elements is too large");
    }
    return bytes;
}

}  // namespace detail

template <class T>
class DeviceArray {
public:
    DeviceArray() = default;

    // Allocates on the calling thread's current device.
    explicit DeviceArray(size_t count) {
        const size_t bytes = detail::checked_bytes(count, sizeof(T), "Device array");
        void* p = nullptr;
        MW_CUDA_CHECK(cuda_api().malloc_device(&p, bytes));
        ptr_ = static_cast<T*>(p);
        count_ = count;
    }

    DeviceArray(DeviceArray&& other) noexcept : ptr_(other.ptr_), count_(other.count_) {
        other.ptr_ = nullptr;
        other.count_ = 0;
    }

    DeviceArray& operator=(DeviceArray&& other) noexcept {
        if (this == &other) return *this;
        if (ptr_ != nullptr && cuda_api().free_device(ptr_) != cuda_error::success) {
            std::cerr << "Warning! Could not deallocate " << count_ * sizeof(T) << " byte array stored on GPU\n";
        }
        ptr_ = other.ptr_;
        count_ = other.count_;
        other.ptr_ = nullptr;
        other.count_ = 0;
        return *this;
    }

    ~DeviceArray() {
        if (ptr_ != nullptr && cuda_api().free_device(ptr_) != cuda_error::success) {
            std::cout << "Warning! Could not deallocate " << count_ * sizeof(T) << " byte array stored on GPU";
        }
    }

    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* data() const { return ptr_; }
    size_t size() const { return count_; }

    void check_size(size_t n) const {
        if (n > count_) {
            throw std::runtime_error("Tried copying " + std::to_string(n) + " element(s) to/from array of size " +
                                     std::to_string(count_));
        }
    }

    // Copies n elements from host memory to the start of the array, in order on
    // `stream`. A pageable source has been read when the call returns.
    void copy_from_host_async(CudaStream stream, const T* src, size_t n) {
        check_size(n);
        MW_CUDA_CHECK(cuda_api().memcpy_to_device_async(ptr_, src, n * sizeof(T), stream));
    }

    // Zeroes the first n elements (n == 0: all) in order on `stream`; every
    // float or double element becomes +0.0.
    void zero(CudaStream stream, size_t n = 0) {
        if (n == 0) n = count_;
        check_size(n);
        MW_CUDA_CHECK(cuda_api().memset_async(ptr_, 0, n * sizeof(T), stream));
    }

    // Enqueues on `stream` the copy of n elements (n == 0: all) from element
    // `offset` to dst. dst may be read only after the stream has reached it.
    void copy_to_host_async(CudaStream stream, T* dst, size_t n, size_t offset) {
        if (n == 0) n = count_;
        if (offset > count_ || n > count_ - offset) {
            throw std::runtime_error("Tried copying " + std::to_string(n) + " element(s) from offset " +
                                     std::to_string(offset) + " of array of size " + std::to_string(count_));
        }
        MW_CUDA_CHECK(cuda_api().memcpy_to_host_async(dst, ptr_ + offset, n * sizeof(T), stream));
    }

private:
    T* ptr_ = nullptr;
    size_t count_ = 0;
};

}  // namespace mw
