#pragma once

// Storage identity between tensors, and the byte-level reading of bool elements.

#include <cstring>

#include "mlark/tensor/tensor.hpp"

namespace mw::detail {

template <class A, class B>
bool same_storage(const Tensor<A>& a, const Tensor<B>& b) {
    return static_cast<const void*>(a.storage().get()) == static_cast<const void*>(b.storage().get());
}

// `source` as it stands now, detached from `target` when both share storage, so
// that writes into target cannot change what is read from it afterwards. The
// copy has the source's own size, whatever view it is later read through.
template <class S, class T>
Tensor<S> detached(const Tensor<S>& source, const Tensor<T>& target) {
    return same_storage(source, target) ? source.copy() : source;
}

// A bool entry is set when its byte is not zero. A tensor written through the
// buffer protocol can hold other bytes than 0 and 1, which are no valid bool:
// read as a bool, a 2 may count twice or compare unequal to true.
inline bool is_set(const bool& entry) {
    unsigned char byte;
    std::memcpy(&byte, &entry, 1);
    return byte != 0;
}

}  // namespace mw::detail
