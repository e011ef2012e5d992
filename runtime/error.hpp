#pragma once
// The run-time error that stops a run. Nothing in the program catches it
// except the entry point, which prints its message and exits non-zero.
#include <stdexcept>
#include <string>

namespace vess {

class RuntimeError : public std::runtime_error {
public:
    explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

// Throws a RuntimeError whose message is `where: what`, the form used for
// errors tied to a file and line ("tavrin03_b.vals:3: expected ...").
[[noreturn]] void raise_at(const std::string& where, const std::string& what);

// Quotes a piece of input for an error message: at most `limit` characters,
// control characters shown as \xNN, so a message stays on one line.
std::string quote_input(std::string_view text, std::size_t limit = 40);

// A number for an error message: the shortest text that reads back as `v`
// ("0.1", "1234567", "1e+20", "inf", "nan"), so the value a user wrote is
// shown as written.
std::string number_text(double v);

} // namespace vess
