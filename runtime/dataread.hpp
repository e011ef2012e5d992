#pragma once
// The text parser behind textread: applies a scanf-style format to a whole
// text, once per record, and returns one column per unsuppressed directive.
//
// Directives: %d (whole number), %f (number), %[^chars] (the longest run of
// characters other than `chars`), %c (one character), a * after the % reads
// and discards the field; any other character must appear in the text.
// "\n" written as backslash and n in a format stands for the end of a line.
//
// Rules of our reader:
// - a UTF-8 byte-order mark at the start of the text is skipped;
// - blank lines are skipped; a last line without a line break is read;
// - blanks, tabs and carriage returns around a text field or number are not
//   part of it, and a field never reaches past the end of its line;
// - a format with a text field reads one record per line; a format of
//   numbers only may hold several records on one line, separated by blanks;
// - a record that does not fit the format raises a RuntimeError naming the
//   file label, the line, what was wrong and what a line should look like.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vess {

struct ParsedColumn {
    bool is_text = false;
    std::vector<std::string> text;  // one entry per record, for text fields
    std::vector<double> numbers;    // one entry per record, for %d and %f
    std::vector<std::size_t> lines; // line of each record (1-based)
    std::size_t size() const { return is_text ? text.size() : numbers.size(); }
};

struct ParseContext {
    std::string label;     // file name shown in messages
    std::string line_form; // what a line should look like, e.g. "name=value"
};

// Parses `content` with `format`.
std::vector<ParsedColumn> parse_records(std::string_view content, std::string_view format,
                                        const ParseContext& context);

// Reads the whole file at `path` (as read_file does) and parses it.
std::vector<ParsedColumn> dataread(std::string_view mode, const std::string& path, std::string_view format,
                                   const ParseContext& context);

// Reads the first `count` whitespace-separated whole numbers of `content`.
// Too few numbers, or a token that is not a whole number, raises an error
// naming the label, the line and what was expected.
std::vector<double> read_whole_numbers(std::string_view content, std::size_t count, const std::string& label,
                                       const std::string& expected);

// What follows the first `count` whole numbers of `content` (as
// read_whole_numbers reads them) other than white space: its line and its
// first word. None when only white space follows, or fewer numbers are there.
struct TextAfter {
    std::size_t line;
    std::string word;
};
std::optional<TextAfter> text_after_numbers(std::string_view content, std::size_t count);

// The whole content of a file; raises "File not found." when there is none
// (or a folder) at `path`, and "cannot be read: <reason>" when it cannot be read.
std::string read_file(const std::string& path, const std::string& label);

} // namespace vess
