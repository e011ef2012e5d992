#include "model/ld.hpp"

#include "runtime/error.hpp"

namespace vess {

double ld(double) { throw RuntimeError("ld: not built yet"); }
double floored_mod(double a, double) { return a; }

} // namespace vess
