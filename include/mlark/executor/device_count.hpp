#pragma once

#include <cstddef>

namespace mw::detail {

// The CUDA deliverable installs its device counter at load time; without one
// the process has no GPUs.
using DeviceCounter = size_t (*)();
void set_device_counter(DeviceCounter counter);

}  // namespace mw::detail
