#include "model/tavrin03_b.hpp"

#include "runtime/error.hpp"

namespace vess {

void tavrin03_b(double, std::span<const double>, std::span<double>) {
    throw RuntimeError("tavrin03_b: not built yet");
}

} // namespace vess
