// Feeds arbitrary bytes to both loaders. A loader may only refuse with
// std::runtime_error; anything else (another exception, a sanitizer report, an
// allocation beyond libFuzzer's limit) is a finding. A value that loads must
// save again and load back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "mlark/io/io.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_load: %s\n", what);
    std::abort();
}

template <class X>
std::string record_of(const X& value) {
    std::ostringstream out;
    if constexpr (std::is_same_v<X, mw::AnyTensor>) {
        std::visit([&](const auto& t) { mw::save_tensor(t, out); }, value);
    } else {
        std::visit([&](const auto& x) { mw::save_object(x, out); }, value);
    }
    return out.str();
}

template <class X, class Load>
void check(std::string_view bytes, Load load) {
    X value;
    try {
        std::istringstream in{std::string(bytes)};
        value = load(in);
    } catch (const std::runtime_error&) {
        return;
    }
    // Whatever loads is whole: a tensor with no axes holds the default element,
    // so it saves as well.
    std::string once;
    try {
        once = record_of(value);
    } catch (const std::exception& e) {
        finding(e.what());
    }
    std::istringstream again(once);
    if (record_of(load(again)) != once) finding("a loaded value did not save to the same record twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check<mw::AnyTensor>(bytes, [](std::istream& in) { return mw::load_tensor(in); });
    check<mw::AnyObject>(bytes, [](std::istream& in) { return mw::load_object(in); });
    return 0;
}
