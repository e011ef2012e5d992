/*
 * Parses text into columns of numbers and strings by a scanf-like format, and reads plain runs of
 * whole numbers. A format is first compiled into a list of directives; Parser then applies the
 * whole list once per record until the text ends, each directive moving one shared position
 * forward. Content that does not match raises an error built from the caller's label and, where
 * known, the line. Two free functions at the end handle whitespace-separated numbers without a
 * format, with the same rule for what a whole number is.
 */
#include "runtime/dataread.hpp"

#include "runtime/error.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vess {
namespace {

enum class Kind { Int, Float, Text, Char, Literal, Space };

// One step of a compiled format. For example "%[^=]%*c%f" becomes a Text that stops at '=', a
// suppressed Char that steps over the '=', and a Float.
struct Directive {
    Kind kind;
    // Set by '*': the field is still matched and checked, but gets no column.
    bool suppress = false;
    std::string excluded; // Text: characters that end the field
    char literal = 0;     // Literal
};

// A UTF-8 byte-order mark at the start of a text, which some editors write,
// is not part of its first record.
std::string_view without_byte_order_mark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// '\r' counts as a blank, so a line ending in "\r\n" reads like one ending in "\n". The newline is
// kept apart because a record may skip blanks but must not run on into the next line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_space(char c) { return is_blank(c) || c == '\n'; }

// Turns the format into directives, throwing InputError for a conversion it does not know or one
// that is cut short.
std::vector<Directive> compile(std::string_view format) {
    // "\n" (backslash, n) stands for the end of a line.
    std::string f;
    // Done before the conversions are read, so that the two characters also work inside brackets:
    // "%[^\n]" then excludes a real newline.
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '\\' && i + 1 < format.size() && format[i + 1] == 'n') {
            f += '\n';
            ++i;
        } else {
            f += format[i];
        }
    }
    std::vector<Directive> out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c != '%') {
            if (is_space(c)) {
                // A run of whitespace becomes one Space, which matches zero or more blanks. A
                // newline in the format also ends up here, so it does not demand or consume a line
                // end in the text.
                if (out.empty() || out.back().kind != Kind::Space) out.push_back({Kind::Space, false, {}, 0});
            } else {
                out.push_back({Kind::Literal, false, {}, c});
            }
            continue;
        }
        Directive d{Kind::Literal, false, {}, 0};
        if (++i < f.size() && f[i] == '*') {
            d.suppress = true;
            ++i;
        }
        // Reached when the format ends in "%" or "%*".
        if (i >= f.size()) throw InputError("Invalid format \"" + std::string(format) + "\".");
        switch (f[i]) {
        case 'd': d.kind = Kind::Int; break;
        case 'f': d.kind = Kind::Float; break;
        case 'c': d.kind = Kind::Char; break;
        case '%':
            d.kind = Kind::Literal;
            d.literal = '%';
            break;
        case '[': {
            // The search starts after "[^", so "%[^]" closes at once with nothing excluded and the
            // field takes the rest of the line. In scanf a ']' in that place would belong to the
            // set instead.
            std::size_t close = f.find(']', i + 2);
            if (i + 1 >= f.size() || f[i + 1] != '^' || close == std::string::npos)
                throw InputError("Invalid format \"" + std::string(format) + "\".");
            d.kind = Kind::Text;
            d.excluded = f.substr(i + 2, close - (i + 2));
            i = close;
            break;
        }
        default: throw InputError("Invalid format \"" + std::string(format) + "\".");
        }
        out.push_back(d);
    }
    return out;
}

std::string describe_char(char c) {
    if (c == '\n') return "the end of the line";
    return std::string("'") + c + "'";
}

// Good for one run, as the position is not reset. It holds a view of the text and a reference to
// the context, so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const ParseContext& ctx) : s_(text), ctx_(ctx) {}

    // Makes one column for each directive that stores a value, in format order, then reads records
    // until only whitespace is left. Text with no records gives the columns with nothing in them.
    std::vector<ParsedColumn> run(const std::vector<Directive>& dirs) {
        std::vector<ParsedColumn> cols;
        bool has_text = false;
        for (const auto& d : dirs) {
            if (d.kind == Kind::Text) has_text = true;
            if (d.suppress || d.kind == Kind::Literal || d.kind == Kind::Space) continue;
            ParsedColumn c;
            c.is_text = d.kind == Kind::Text || d.kind == Kind::Char;
            cols.push_back(std::move(c));
        }
        for (;;) {
            // Blank lines between records are skipped here, the only place that passes a newline.
            // A record therefore lies within one line, and a field missing at its end is an error,
            // not taken from the next line.
            skip_space_and_lines();
            if (pos_ >= s_.size()) break;
            record_start_ = pos_;
            record_line_ = line_;
            // Index of the next column to fill. It advances only on stored fields, so it stays in
            // step with how the columns were made above.
            std::size_t col = 0;
            for (std::size_t k = 0; k < dirs.size(); ++k) {
                const Directive& d = dirs[k];
                const Directive* next = k + 1 < dirs.size() ? &dirs[k + 1] : nullptr;
                const Directive* prev = k > 0 ? &dirs[k - 1] : nullptr;
                apply(d, prev, next, cols, col);
            }
            skip_blanks();
            if (has_text && pos_ < s_.size() && s_[pos_] != '\n')
                fail("unexpected text " + quote_input(rest_of_line()) + " after the record");
            // Every column gets the line, so entry i of its lines belongs to its value i.
            for (auto& c : cols) c.lines.push_back(record_line_);
        }
        return cols;
    }

private:
    // Matches one directive at the current position. The neighbours matter in two cases: a number
    // stops at a literal that follows it, and a missing character is named after the text field
    // before it.
    void apply(const Directive& d, const Directive* prev, const Directive* next,
               std::vector<ParsedColumn>& cols, std::size_t& col) {
        switch (d.kind) {
        case Kind::Space: skip_blanks(); return;
        case Kind::Literal:
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != d.literal) fail("missing " + describe_char(d.literal));
            ++pos_;
            return;
        case Kind::Char:
            if (pos_ >= s_.size() || s_[pos_] == '\n') {
                // After a text field the character is the one that ended it,
                // as the '=' of "%[^=]%*c".
                if (prev && prev->kind == Kind::Text && !prev->excluded.empty() && prev->excluded[0] != '\n')
                    fail("missing " + describe_char(prev->excluded[0]));
                fail("the line ends where a character was expected");
            }
            // Blanks are not skipped first, so a space or tab is itself taken as the character.
            if (!d.suppress) cols[col++].text.emplace_back(1, s_[pos_]);
            ++pos_;
            return;
        case Kind::Text: {
            std::size_t start = pos_;
            // Stops on the excluded character without consuming it; the next directive has to
            // match it.
            while (pos_ < s_.size() && s_[pos_] != '\n' && d.excluded.find(s_[pos_]) == std::string::npos)
                ++pos_;
            std::string_view field = trim(s_.substr(start, pos_ - start));
            if (!d.suppress) {
                // Only a stored field must have text after trimming; a suppressed one may be
                // empty.
                if (field.empty()) {
                    std::string what = "missing text";
                    if (!d.excluded.empty() && d.excluded != "\n")
                        what += " before " + describe_char(d.excluded[0]);
                    fail(what);
                }
                cols[col++].text.emplace_back(field);
            }
            return;
        }
        case Kind::Int:
        case Kind::Float: {
            skip_blanks();
            // With "%f,%f" the text "1.5,2" gives "1.5" here and leaves the comma for the literal.
            // Only the directive directly after counts: with a space between, the token runs to
            // the next whitespace.
            char stop = next && next->kind == Kind::Literal ? next->literal : '\0';
            std::size_t start = pos_;
            while (pos_ < s_.size() && !is_space(s_[pos_]) && s_[pos_] != stop) ++pos_;
            std::string token(s_.substr(start, pos_ - start));
            double value = d.kind == Kind::Int ? to_whole(token) : to_number(token);
            if (!d.suppress) cols[col++].numbers.push_back(value);
            return;
        }
        }
    }

    double to_number(const std::string& token) {
        if (token.empty()) fail("missing number");
        // strtod sets errno only on failure, so an old ERANGE would otherwise be mistaken for this
        // call's.
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(token.c_str(), &end);
        if (end != token.c_str() + token.size()) fail(quote_input(token) + " is not a number");
        // ERANGE is also reported for values too small for a double; those are accepted as strtod
        // rounds them. A written "inf" passes too, since it sets no error.
        if (errno == ERANGE && std::isinf(v)) fail(quote_input(token) + " is out of range for a double");
        return v;
    }

    double to_whole(const std::string& token) {
        if (token.empty()) fail("missing whole number");
        std::size_t i = token[0] == '+' || token[0] == '-' ? 1 : 0;
        if (i == token.size()) fail(quote_input(token) + " is not a whole number");
        for (std::size_t k = i; k < token.size(); ++k)
            if (token[k] < '0' || token[k] > '9') fail(quote_input(token) + " is not a whole number");
        // At most 15 digits, leading zeros included and the sign not. The largest,
        // 999999999999999, is below 2^53 (about 9.007e15), so every accepted value is exact in a
        // double.
        if (token.size() - i > 15) fail(quote_input(token) + " is out of range for a whole number");
        return std::strtod(token.c_str(), nullptr);
    }

    // Ends the parse with the problem, the expected form if the context has one, and the line as
    // found. The walk back to the line start is needed because a record may begin in the middle of
    // a line.
    [[noreturn]] void fail(const std::string& problem) {
        std::size_t line = record_line_;
        // Show the whole line the record starts on.
        std::size_t b = record_start_;
        while (b > 0 && s_[b - 1] != '\n') --b;
        std::size_t e = s_.find('\n', b);
        std::string_view whole = trim(s_.substr(b, e == std::string_view::npos ? e : e - b));
        std::string msg = problem + " (";
        if (!ctx_.line_form.empty()) msg += "expected " + ctx_.line_form + ", ";
        msg += "found " + quote_input(whole) + ")";
        raise_at(ctx_.label + ":" + std::to_string(line), msg);
    }

    static std::string_view trim(std::string_view v) {
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
        return v;
    }
    std::string_view rest_of_line() const {
        std::size_t e = s_.find('\n', pos_);
        return trim(s_.substr(pos_, e == std::string_view::npos ? e : e - pos_));
    }
    void skip_blanks() {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
    }
    void skip_space_and_lines() {
        while (pos_ < s_.size() && is_space(s_[pos_])) {
            if (s_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }

    std::string_view s_;
    const ParseContext& ctx_;
    std::size_t pos_ = 0;
    std::size_t record_start_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 1;
};

// A file that is not there, or is a folder, is not found; one that is there
// but cannot be read (no permission, an I/O error) says why.
[[noreturn]] void not_read(const std::string& label, int error) {
    // A folder can be opened for reading, so EISDIR comes from the later read, not from open.
    if (error == ENOENT || error == ENOTDIR || error == EISDIR) throw InputError(label + ": File not found.");
    throw InputError(label + ": cannot be read: " + std::strerror(error) + " (expected a readable file)");
}

} // namespace

std::vector<ParsedColumn> parse_records(std::string_view content, std::string_view format,
                                        const ParseContext& context) {
    return Parser(without_byte_order_mark(content), context).run(compile(format));
}

// The whole file in one string: sized by fstat and read in one call when
// it is a regular file, in growing pieces otherwise (a pipe, a device).
std::string read_file(const std::string& path, const std::string& label) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) not_read(label, errno);
    struct stat st;
    std::size_t capacity = 8192;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The spare byte lets one read show the end: a file of 100 bytes gets room for 101, and the
    // short read stops the loop. It also keeps the size above zero, which the doubling below
    // needs.
    if (regular) capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string text(capacity, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(2 * text.size());
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            not_read(label, error);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A regular file reads short only at its end.
        if (regular && used < text.size()) break;
    }
    ::close(fd);
    text.resize(used);
    return text;
}

std::vector<ParsedColumn> dataread(std::string_view mode, const std::string& path, std::string_view format,
                                   const ParseContext& context) {
    if (mode != "file") throw InputError("dataread: unknown source \"" + std::string(mode) + "\".");
    return parse_records(read_file(path, context.label), format, context);
}

// Reads exactly `count` numbers, spread over lines in any way, and leaves what follows unread;
// text_after_numbers can find that.
std::vector<double> read_whole_numbers(std::string_view content, std::size_t count, const std::string& label,
                                       const std::string& expected) {
    content = without_byte_order_mark(content);
    std::vector<double> out;
    out.reserve(count);
    std::size_t pos = 0;
    std::size_t line = 1;
    while (out.size() < count) {
        while (pos < content.size() && is_space(content[pos])) {
            if (content[pos] == '\n') ++line;
            ++pos;
        }
        if (pos >= content.size())
            raise_at(label, "found " + std::to_string(out.size()) + " whole numbers, expected " + expected);
        std::size_t start = pos;
        while (pos < content.size() && !is_space(content[pos])) ++pos;
        std::string token(content.substr(start, pos - start));
        std::size_t i = token[0] == '+' || token[0] == '-' ? 1 : 0;
        // The same limits as Parser::to_whole. The token has at least one character here, so
        // looking at its first is valid.
        bool ok = i < token.size() && token.size() - i <= 15;
        for (std::size_t k = i; ok && k < token.size(); ++k) ok = token[k] >= '0' && token[k] <= '9';
        if (!ok)
            raise_at(label + ":" + std::to_string(line),
                     quote_input(token) + " is not a whole number (expected " + expected + ")");
        out.push_back(std::strtod(token.c_str(), nullptr));
    }
    return out;
}

std::optional<TextAfter> text_after_numbers(std::string_view content, std::size_t count) {
    content = without_byte_order_mark(content);
    std::size_t pos = 0;
    std::size_t line = 1;
    for (std::size_t k = 0;; ++k) {
        while (pos < content.size() && is_space(content[pos])) {
            if (content[pos] == '\n') ++line;
            ++pos;
        }
        if (pos >= content.size()) return std::nullopt;
        const std::size_t start = pos;
        while (pos < content.size() && !is_space(content[pos])) ++pos;
        if (k == count) return TextAfter{line, std::string(content.substr(start, pos - start))};
    }
}

} // namespace vess
