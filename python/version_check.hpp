#pragma once

#include <cstring>

namespace mw_py {

// True when the interpreter's version string belongs to the release series the
// module was compiled for: "3.12.10 (main, ...)" passes for "3.12", while
// "3.1", "3.11.9" and "3.120" do not.
inline bool python_version_matches(const char* compiled, const char* runtime) {
    const size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

}  // namespace mw_py
