// Overloaded{handlers...}: one visitor for std::visit made of several lambdas.
#pragma once

namespace bk {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelt out for compilers that do not deduce an aggregate's arguments (clang before 17).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace bk
