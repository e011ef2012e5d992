#include "observer/writedata.hpp"

#include "runtime/error.hpp"

namespace vess {

int writedata(double, std::span<const double>, std::string_view) {
    throw RuntimeError("writedata: not built yet");
}
void IntegrateData(double, std::span<const double>, std::string_view) {}
void reset_observer() {}

} // namespace vess
