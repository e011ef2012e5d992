#include "model/peturbation.hpp"

namespace vess {

const Vector& peturbation(double) { throw RuntimeError("peturbation: not built yet"); }

} // namespace vess
