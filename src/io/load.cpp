/*
 * Loads one tensor or object whose element type is known only from the stream. read_record_start
 * checks the header and the content kind and returns the stored data format, leaving the stream at
 * the body. read_matching then turns that runtime format into a static type by trying the
 * variant's alternatives, and reads the body as the first one that matches.
 */
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "mlark/io/io.hpp"
#include "mlark/io/reader.hpp"

namespace mw {

namespace detail {

std::string shape_text(const std::vector<int64_t>& values) {
    // One value stands without parentheses: {5} gives "5", {2, 3} gives "(2, 3)" and an empty list
    // gives "()".
    if (values.size() == 1) return std::to_string(values[0]);
    std::string text = "(";
    for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(values[k]);
    }
    return text + ")";
}

// Strides count elements, with the last axis fastest: shape {2, 3, 4} gives {12, 4, 1}.
std::vector<int64_t> checked_row_major_strides(const std::vector<size_t>& shape) {
    constexpr uint64_t limit = uint64_t(1) << 63;  // products must stay below
    std::vector<int64_t> strides(shape.size());
    uint64_t product = 1;
    for (size_t k = shape.size(); k-- > 0;) {
        strides[k] = static_cast<int64_t>(product);
        // The outermost axis is multiplied in too, so the element count as well as each stride
        // fits in int64_t. An axis of 0 makes the strides before it 0: {2, 0, 3} gives {0, 3, 1}.
        if (__builtin_mul_overflow(product, static_cast<uint64_t>(shape[k]), &product) || product >= limit) {
            throw std::runtime_error("Tensor shape in saved data is too large (file may be corrupted)");
        }
    }
    return strides;
}

namespace {

// Reads the value of the alternative whose type code is `format`, trying the
// alternatives in order; `read` gets the alternative's type as a tag.
template <class Variant, size_t I = 0, class FormatOfAlt, class Read>
Variant read_matching(DataFormat format, FormatOfAlt format_of, Read read, const char* kind) {
    // Ends the recursion when no alternative matched. It must be if constexpr, because
    // variant_alternative_t does not compile for an index past the end.
    if constexpr (I == std::variant_size_v<Variant>) {
        throw std::runtime_error(std::string("Unhandled ") + kind + " type " + to_string(format));
    } else {
        using Alt = std::variant_alternative_t<I, Variant>;
        if (format_of(std::type_identity<Alt>{}) == format) {
            // Choosing by index works even if two alternatives could be built from the same value.
            return Variant(std::in_place_index<I>, read(std::type_identity<Alt>{}));
        }
        return read_matching<Variant, I + 1>(format, format_of, read, kind);
    }
}

// The header, then the content kind, which must be `expected`.
DataFormat read_record_start(std::istream& is, FormatType expected) {
    read_file_header(is);
    const auto kind = static_cast<FormatType>(read_value<uint32_t>(is));
    if (kind != expected) {
        throw std::runtime_error("Expected format type " + to_string(expected) +
                                 " for this operation but got format type " + to_string(kind));
    }
    return read_data_format(is);
}

}  // namespace

DataFormat tensor_data_format(const AnyTensor& tensor) {
    return std::visit([](const auto& t) { return data_format<typename std::decay_t<decltype(t)>::value_type>(); },
                      tensor);
}

}  // namespace detail

AnyTensor load_tensor(std::istream& is) {
    const DataFormat format = detail::read_record_start(is, FormatType::SingleTensor);
    return detail::read_matching<AnyTensor>(
        format, []<class Alt>(std::type_identity<Alt>) { return data_format<typename Alt::value_type>(); },
        [&is]<class Alt>(std::type_identity<Alt>) { return detail::read_tensor_body<typename Alt::value_type>(is); },
        "tensor");
}

AnyObject load_object(std::istream& is) {
    const DataFormat format = detail::read_record_start(is, FormatType::SingleObject);
    return detail::read_matching<AnyObject>(
        format, []<class Alt>(std::type_identity<Alt>) { return data_format<Alt>(); },
        [&is]<class Alt>(std::type_identity<Alt>) { return detail::read_element<Alt>(is); }, "object");
}

}  // namespace mw
