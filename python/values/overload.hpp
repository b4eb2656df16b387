#pragma once

namespace tervox::python {

// A visitor made of lambdas, one per variant alternative: std::visit(Overload{...}, v).
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace tervox::python
