// The visitor of a std::variant made of one lambda per alternative.
#pragma once

namespace vantor::protocol {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vantor::protocol
