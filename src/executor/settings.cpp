/*
 * Keeps the process's one Settings object, built on the first call, and an atomic pointer to the
 * function that counts devices; while that pointer is null the count is 0.
 */
#include "mlark/executor/settings.hpp"

#include <atomic>

#include "mlark/executor/device_count.hpp"
#include "mlark/executor/executor.hpp"

namespace mw {

Settings& settings() {
    static Settings instance;
    return instance;
}

namespace {
std::atomic<detail::DeviceCounter> device_counter{nullptr};
}

size_t cuda_device_count() {
    const detail::DeviceCounter counter = device_counter.load();
    return counter ? counter() : 0;
}

namespace detail {
void set_device_counter(DeviceCounter counter) { device_counter.store(counter); }
}  // namespace detail

}  // namespace mw
