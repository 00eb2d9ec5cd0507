#pragma once

#include <cstdint>

namespace mw {

// Process-wide tuning record. Written only by the module's setter functions
// and read by operations as they start; plain fields, no locking.
struct Settings {
    bool force_cpu = false;
    uint64_t cuda_threshold = 500;
    bool device_verbose = false;
    uint32_t block_dim_x = 1;
    uint32_t block_dim_y = 32;
    uint64_t min_block_side = 0;
    uint64_t parallel_eval_threshold = 500;
};

Settings& settings();

}  // namespace mw
