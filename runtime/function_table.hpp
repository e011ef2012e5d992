#pragma once
// Functions that can be called by name, with their declared numbers of
// inputs and outputs, and the argument-count check made on entry.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess {

// A model function f(t, y) -> dydt; dydt has as many entries as y.
using ModelFunction = std::function<void(double t, std::span<const double> y, std::span<double> dydt)>;
// An output function (t, y, flag) -> status; status 0 means go on.
using OutputFunction = std::function<int(double t, std::span<const double> y, std::string_view flag)>;

inline constexpr int any_count = -1;

struct FunctionEntry {
    std::string name;        // as it appears in messages, e.g. "vessimor/WriteToFile"
    int line = 1;            // file position reported by the argument-count messages
    int inputs = any_count;  // declared number of inputs
    int outputs = any_count; // declared number of outputs
    ModelFunction model;     // set for model functions the solver may call by name
    OutputFunction output;   // set for output functions
    // For a model function, the states each derivative reads (entry i for
    // equation i, 0-based), when declared; the solver groups Jacobian
    // columns by it.
    std::vector<std::vector<std::size_t>> pattern;
};

// Raises the argument-count error when `requested_outputs` or then
// `given_inputs` exceeds the entry's declared count; fewer are accepted.
void check_arguments(const FunctionEntry& entry, int given_inputs, int requested_outputs);
// The same check without a throw: the error's message, or "" when the
// counts are accepted. For a program's own entry, where refusing its
// arguments is the whole of the run: in a static program the first throw
// sorts the unwinder's tables, 16 million instructions.
std::string argument_count_error(const FunctionEntry& entry, int given_inputs, int requested_outputs);

// The message of that error, for `kind` "inputs" or "outputs".
std::string argument_count_message(const FunctionEntry& entry, std::string_view kind);

// The program's table of functions callable by name. Entries are added at
// start-up; lookups by an unknown name raise a RuntimeError.
class FunctionTable {
public:
    void add(FunctionEntry entry);
    const FunctionEntry& find(std::string_view name) const;
    const FunctionEntry* try_find(std::string_view name) const;

private:
    std::vector<FunctionEntry> entries_;
};

FunctionTable& function_table();

} // namespace vess
