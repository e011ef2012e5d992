#pragma once
// What the driver reads from the description files.
#include <string>
#include <vector>

namespace vess {

struct ModelDescription {
    std::vector<std::string> States;      // .sts, line k names state k
    std::vector<std::string> Parameters;  // .prm
    std::vector<std::string> Environment; // .ldt
    std::vector<std::string> OutputNames; // .out
    std::vector<std::string> Names;       // .vals names
    std::vector<double> Values;           // .vals values
    std::vector<double> ops;              // .ops output indices
};

} // namespace vess
