#include "driver/vessimor.hpp"

namespace vess {

void WriteToFile(const std::vector<std::string>&, const std::vector<std::string>&) {
    // Written by the result-file work.
}

} // namespace vess
