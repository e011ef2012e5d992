/*
 * Keeps the functions callable by name in one list for the whole process and refuses calls with
 * too many arguments. Names are unique in the list, and a lookup scans it from the front. The
 * count check first builds its message as a string, which check_arguments then throws.
 */
#include "runtime/function_table.hpp"

#include "runtime/error.hpp"

namespace vess {

std::string argument_count_message(const FunctionEntry& entry, std::string_view kind) {
    int declared = kind == "inputs" ? entry.inputs : entry.outputs;
    return "Run-time Error: File: " + entry.name + " Line: " + std::to_string(entry.line) +
           " Column: 1 The function \"" + entry.name +
           "\" was called with more than the declared number of " + std::string(kind) + " (" +
           std::to_string(declared) + ").";
}

std::string argument_count_error(const FunctionEntry& entry, int given_inputs, int requested_outputs) {
    // any_count is -1, so without the first test even a request for 0 outputs would be refused.
    // When both counts are too high, the message is about outputs.
    if (entry.outputs != any_count && requested_outputs > entry.outputs)
        return argument_count_message(entry, "outputs");
    if (entry.inputs != any_count && given_inputs > entry.inputs)
        return argument_count_message(entry, "inputs");
    return {};
}

void check_arguments(const FunctionEntry& entry, int given_inputs, int requested_outputs) {
    if (std::string refused = argument_count_error(entry, given_inputs, requested_outputs); !refused.empty())
        throw RuntimeError(refused);
}

void FunctionTable::add(FunctionEntry entry) {
    for (auto& e : entries_) {
        if (e.name == entry.name) {
            e = std::move(entry);
            return;
        }
    }
    // Growing the vector may move its entries, so pointers and references from earlier lookups
    // must not be used after an add.
    entries_.push_back(std::move(entry));
}

const FunctionEntry* FunctionTable::try_find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

const FunctionEntry& FunctionTable::find(std::string_view name) const {
    if (const auto* e = try_find(name)) return *e;
    throw RuntimeError("Undefined function \"" + std::string(name) + "\".");
}

FunctionTable& function_table() {
    static FunctionTable table;
    return table;
}

} // namespace vess
