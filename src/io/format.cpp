/*
 * Reads and writes the pieces a saved record is built from: raw bytes, length-prefixed strings,
 * data formats, blocks and the file header. The header is the magic, one endianness byte, the
 * format version, then the library version, build date and platform as strings; write_file_header
 * and read_file_header must keep the same order. Numbers are stored in host order, so the
 * endianness byte has to be checked before the first number is read.
 */
#include "mlark/io/format.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#ifndef MW_VERSION_TEXT
#error "MW_VERSION_TEXT must hold the library's release number"
#endif

namespace mw {

namespace {

// Numbers are stored in host order; the mark names that order.
constexpr char endianness_mark = std::endian::native == std::endian::little ? 'e' : 'E';

// __DATE__ ("Mmm dd yyyy", the day padded with a space) as dd/mm/yyyy.
std::string build_date_from(std::string_view date) {
    constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Each name has three letters, so the offset divided by 3 is the month's index: "Mar" is found
    // at 6, and 6 / 3 + 1 = 3.
    const size_t month = months.find(date.substr(0, 3)) / 3 + 1;
    std::string text;
    // "Jan  5 2024" has a space at index 4, which becomes a zero: "05/01/2024".
    text += date[4] == ' ' ? '0' : date[4];
    text += date[5];
    text += '/';
    text += char('0' + month / 10);
    text += char('0' + month % 10);
    text += '/';
    text += date.substr(7, 4);
    return text;
}

constexpr const char* os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

constexpr const char* arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__powerpc64__)
    return "ppc64";
#else
    return "unknown";
#endif
}

}  // namespace

std::string to_string(FormatType kind) {
    switch (kind) {
        case FormatType::SingleTensor:
            return "SingleTensor";
        case FormatType::SingleObject:
            return "SingleObject";
    }
    // A kind cast from a file's number may match no enumerator, so the raw number is shown for the
    // error message.
    return "Unknown(" + std::to_string(static_cast<uint32_t>(kind)) + ")";
}

std::string to_string(DataFormat format) {
    std::string text = "(";
    text += std::to_string(format.code);
    text += ", ";
    text += std::to_string(format.bits);
    return text + ")";
}

const std::string& library_version_text() {
    static const std::string text = MW_VERSION_TEXT;
    return text;
}

const std::string& build_date_text() {
    static const std::string text = build_date_from(__DATE__);
    return text;
}

const std::string& platform_text() {
    static const std::string text = std::string(os_name()) + "-" + arch_name();
    return text;
}

namespace detail {

void write_bytes(std::ostream& os, const std::string& bytes) {
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check_stream(os);
}

// Allocates all n bytes before reading, so n must be bounded beforehand: read_string checks its
// limit first, and the other callers here pass constants.
std::string read_exact(std::istream& is, size_t n) {
    std::string bytes(n, '\0');
    is.read(bytes.data(), static_cast<std::streamsize>(n));
    // A source that failed is no end of the data.
    check_stream(is);
    // gcount tells how many bytes really arrived; a shorter result is never returned.
    if (static_cast<size_t>(is.gcount()) != n) throw std::runtime_error("Unexpected EOF");
    return bytes;
}

void write_string(std::ostream& os, const std::string& text) {
    // The length is always 64 bits wide, so the layout does not depend on the platform's size_t.
    write_value<uint64_t>(os, text.size());
    // A failure here shows at the record's next number.
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_string(std::istream& is) {
    const auto n = read_value<uint64_t>(is);
    // Checked before read_exact allocates, or a corrupted length could ask for an enormous string.
    // A length equal to the limit still passes.
    if (n > max_string_length) {
        throw std::runtime_error("Read string of length " + std::to_string(n) + " which exceeds the " +
                                 std::to_string(max_string_length) + " limit (this is likely a corrupted file).");
    }
    return read_exact(is, static_cast<size_t>(n));
}

DataFormat read_data_format(std::istream& is) {
    // Code comes before bits, as write_data_format stores them.
    const auto code = read_value<int32_t>(is);
    const auto bits = read_value<int32_t>(is);
    return DataFormat{code, bits};
}

void write_data_format(std::ostream& os, DataFormat format) {
    write_value<int32_t>(os, format.code);
    write_value<int32_t>(os, format.bits);
}

void write_platform(std::ostream& os) { write_string(os, platform_text()); }

void check_endianness_mark(std::istream& is) {
    // A single byte reads the same in either byte order, so it can be compared before any number
    // is decoded.
    if (read_exact(is, 1)[0] != endianness_mark) {
        throw std::runtime_error(
            "Data were saved on a platform with different endianness and cannot be read on this platform. If you "
            "need to move data in this way, please file an issue.");
    }
}

// A buffer that implements SourceLength reports its own remainder. Otherwise in_avail is only a
// hint: it may give 0 when it cannot tell and -1 when no more will come, and both return 0 here,
// so 0 does not prove that the data has ended.
uint64_t bytes_available(std::istream& is) {
    std::streambuf* buf = is.rdbuf();
    if (buf == nullptr) return 0;
    if (auto* source = dynamic_cast<SourceLength*>(buf)) return source->bytes_left();
    const std::streamsize n = buf->in_avail();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void write_block(std::ostream& os, const void* data, size_t bytes) {
    // An empty block returns before the stream is touched, so data may be null then.
    if (bytes == 0) return;
    os.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    check_stream(os);
}

void read_block(std::istream& is, void* data, size_t bytes) {
    if (bytes == 0) return;
    is.read(static_cast<char*>(data), static_cast<std::streamsize>(bytes));
    check_stream(is);
    // By now the caller's buffer may be partly overwritten; its content must not be used after a
    // short read.
    if (static_cast<size_t>(is.gcount()) != bytes) throw_short_number();
}

}  // namespace detail

void write_file_header(std::ostream& os) {
    // The explicit size keeps every byte of the magic, where a plain C string would end at a zero
    // byte.
    detail::write_bytes(os, std::string(detail::file_magic, sizeof(detail::file_magic)));
    detail::write_bytes(os, std::string(1, endianness_mark));
    write_value<int32_t>(os, detail::file_format_version);
    detail::write_string(os, library_version_text());
    detail::write_string(os, build_date_text());
    detail::write_platform(os);
}

void read_file_header(std::istream& is) {
    const std::string magic = detail::read_exact(is, sizeof(detail::file_magic));
    if (std::memcmp(magic.data(), detail::file_magic, sizeof(detail::file_magic)) != 0) {
        throw std::runtime_error("Unrecognized file format.");
    }
    detail::check_endianness_mark(is);
    const auto version = read_value<int32_t>(is);
    // Older versions stay readable; a newer one is refused, since its layout is not known here.
    if (version < 1 || version > detail::file_format_version) {
        throw std::runtime_error("Input file has format version " + std::to_string(version) +
                                 ". This version of morrowlark reads format versions 1 through " +
                                 std::to_string(detail::file_format_version) + ".");
    }
    // These strings are read only to move the stream past them; their values are dropped.
    detail::read_string(is);                    // library version
    detail::read_string(is);                    // build date
    // A version 1 header ends after the build date, so reading a platform there would eat into the
    // record itself.
    if (version >= 2) detail::read_string(is);  // platform
}

}  // namespace mw
