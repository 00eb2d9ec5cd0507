#pragma once

// The saved-file format outside the payloads: primitive encodings of numbers,
// strings and byte blocks with their stream checks, the record header, the
// content kind and the type code of every savable type.
//
// Numbers are the raw bytes of their in-memory representation; the header's
// endianness mark tells a reader whether it may take them as they are.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/persistence/barcode.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

enum class FormatType : uint32_t { SingleTensor = 1, SingleObject = 2 };

struct DataFormat {
    int32_t code;
    int32_t bits;
    bool operator==(const DataFormat&) const = default;
};

std::string to_string(FormatType kind);
std::string to_string(DataFormat format);

namespace detail {

template <class X>
struct FormatOf {};

template <class T>
requires std::is_arithmetic_v<T>
struct FormatOf<T> {
    static constexpr int32_t code = std::is_same_v<T, bool>       ? 4
                                    : std::is_floating_point_v<T> ? 1
                                    : std::is_signed_v<T>         ? 2
                                                                  : 3;
    static constexpr DataFormat value{code, int32_t(8 * sizeof(T))};
};
template <class T>
struct FormatOf<Pcf<T, T>> {
    static constexpr DataFormat value{std::is_floating_point_v<T> ? 100 : 101, int32_t(8 * sizeof(T))};
};
template <class T>
requires std::is_floating_point_v<T>
struct FormatOf<Tensor<T>> {
    static constexpr DataFormat value{1000, int32_t(8 * sizeof(T))};
};
template <class T>
struct FormatOf<SymmetricMatrix<T>> {
    static constexpr DataFormat value{1100, int32_t(8 * sizeof(T))};
};
template <class T>
struct FormatOf<DistanceMatrix<T>> {
    static constexpr DataFormat value{1120, int32_t(8 * sizeof(T))};
};
template <class T>
struct FormatOf<ph::Barcode<T>> {
    static constexpr DataFormat value{10000, int32_t(8 * sizeof(T))};
};

}  // namespace detail

// The type code of an element or object type; the alternatives of AnyTensor
// (io.hpp) are the only types saved, so no other instance is ever asked for.
template <class X>
constexpr DataFormat data_format() {
    return detail::FormatOf<X>::value;
}

namespace detail {

inline constexpr char file_magic[5] = {'\x01', 'Q', 'Z', 'V', 'R'};
inline constexpr int32_t file_format_version = 2;
inline constexpr uint64_t max_string_length = 32767;

inline void check_stream(const std::ios& s) {
    if (s.bad()) throw std::runtime_error("Bad stream.");
}

[[noreturn]] inline void throw_short_number() {
    throw std::runtime_error("Incorrect number of bytes returned (file may be corrupted)");
}

}  // namespace detail

template <class T>
requires std::is_arithmetic_v<T>
void write_value(std::ostream& os, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        const char byte = value ? 1 : 0;
        os.write(&byte, 1);
    } else {
        os.write(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    detail::check_stream(os);
}

template <class T>
requires std::is_arithmetic_v<T> T read_value(std::istream& is) {
    if constexpr (std::is_same_v<T, bool>) {
        // Any byte but 0 reads as true: a bool object never holds another bit pattern.
        return read_value<unsigned char>(is) != 0;
    } else {
        T value;
        is.read(reinterpret_cast<char*>(&value), sizeof(T));
        detail::check_stream(is);
        if (is.gcount() != static_cast<std::streamsize>(sizeof(T))) detail::throw_short_number();
        return value;
    }
}

namespace detail {

void write_bytes(std::ostream& os, const std::string& bytes);
// Reads exactly `n` bytes (the magic, the mark, a string's bytes): "Bad stream."
// when the stream failed, else "Unexpected EOF" when it ended before them.
std::string read_exact(std::istream& is, size_t n);
void write_string(std::ostream& os, const std::string& text);
std::string read_string(std::istream& is);
DataFormat read_data_format(std::istream& is);
void write_data_format(std::ostream& os, DataFormat format);
void write_platform(std::ostream& os);
void check_endianness_mark(std::istream& is);

// Payload arrays travel as one block each; the bytes are those of the numbers
// written one after the other.
void write_block(std::ostream& os, const void* data, size_t bytes);

// Reads `bytes` bytes of numbers. A stream that ends before them reports the
// short number, wherever it ends, as reading the first missing number on its
// own would.
void read_block(std::istream& is, void* data, size_t bytes);

}  // namespace detail

// Implemented by stream buffers that know how many bytes are left in their
// source. The reader then reads a large payload whose bytes are all there
// into one block allocated at once, instead of growing it as bytes arrive.
class SourceLength {
public:
    virtual ~SourceLength() = default;
    // Bytes that can certainly still be read; 0 when not known.
    virtual uint64_t bytes_left() = 0;
};

namespace detail {
// What the stream's buffer says it holds, or what a SourceLength says.
uint64_t bytes_available(std::istream& is);
}  // namespace detail

// The library's own texts in every header it writes.
const std::string& library_version_text();
const std::string& build_date_text();
const std::string& platform_text();

void write_file_header(std::ostream& os);
void read_file_header(std::istream& is);

}  // namespace mw
