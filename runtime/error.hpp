#pragma once
// The errors that stop a run. Three kinds a caller can tell apart:
//  - InputError: a bad description, override or option (names the file and
//    line, or the name, and what was expected);
//  - SolverError: the integration failed (names t, h and why);
//  - InternalError: a broken invariant, i.e. a bug; it is not a
//    RuntimeError, so code that records failed runs and goes on does not
//    swallow it.
// The program's entry point prints the message and exits non-zero.
#include <stdexcept>
#include <string>

namespace vess {

class RuntimeError : public std::runtime_error {
public:
    explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

class InputError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class SolverError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A run stopped by a budget its caller set (steps or seconds): the run's
// own failure, recorded and reported like a solver failure.
class BudgetError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A run stopped at its caller's request (Ctrl-C). Not a RuntimeError: a
// sweep that records failed runs and goes on stops instead.
class Cancelled : public std::runtime_error {
public:
    explicit Cancelled(const std::string& message) : std::runtime_error(message) {}
};

class InternalError : public std::logic_error {
public:
    explicit InternalError(const std::string& message) : std::logic_error(message) {}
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
