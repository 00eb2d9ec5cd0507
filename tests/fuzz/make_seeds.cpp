// Writes one small valid record of every tensor type and every object type
// into the directory given, as the fuzzer's seed corpus.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "io/io_samples.hpp"

namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and turns the write into a no-op, so it is
    // caught here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The pointer is never read: its type alone lets the compiler deduce T..., so callers pass a null
// one.
template <class... T>
void tensor_seeds(const std::filesystem::path& dir, std::variant<mw::Tensor<T>...>*) {
    // The comma fold runs left to right and only the grid write advances k, so both files of a
    // type share its index: tensor_0_vector, tensor_0_grid, then tensor_1_vector.
    int k = 0;
    ((write_file(dir / ("tensor_" + std::to_string(k) + "_vector"),
                 io_test::saved_tensor(io_test::sample_tensor<T>({4}))),
      write_file(dir / ("tensor_" + std::to_string(k++) + "_grid"),
                 io_test::saved_tensor(io_test::sample_tensor<T>({2, 1, 3})))),
     ...);
}

template <class... X>
void object_seeds(const std::filesystem::path& dir, std::variant<X...>*) {
    int k = 0;
    ((write_file(dir / ("object_" + std::to_string(k++)), io_test::saved_object(io_test::Sample<X>::make(3)))), ...);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    tensor_seeds(dir, static_cast<mw::AnyTensor*>(nullptr));
    object_seeds(dir, static_cast<mw::AnyObject*>(nullptr));
    // A version-1 record: no platform string in its header.
    const std::string v2 = io_test::saved_tensor(io_test::sample_tensor<mw::Pcf<float, float>>({3}));
    // Puts a version 1 header before the body of v2. The cut is by length, so it holds only while
    // saved_tensor writes a header as long as header(2).
    write_file(dir / "tensor_version1",
               io_test::Bytes().header(1).data + v2.substr(io_test::Bytes().header(2).data.size()));
    return 0;
}
