/*
 * Turns the parts of an error message into text: place and reason joined into an InputError, raw
 * input quoted, numbers printed.
 */
#include "runtime/error.hpp"

#include <charconv>
#include <cstdio>

namespace vess {

void raise_at(const std::string& where, const std::string& what) { throw InputError(where + ": " + what); }

std::string quote_input(std::string_view text, std::size_t limit) {
    std::string out = "'";
    std::size_t shown = 0;
    for (char ch : text) {
        if (shown == limit) {
            out += "...";
            break;
        }
        // Made unsigned first: where char is signed, bytes from 0x80 up would be negative and
        // count as control characters, breaking up UTF-8 letters.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
        ++shown;
    }
    out += "'";
    return out;
}

std::string number_text(double v) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

} // namespace vess
