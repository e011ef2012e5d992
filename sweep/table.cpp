/*
 * Writes tables as tab-separated text and reads them back: "# " comment lines, a header row, the
 * rows, then an end line with the row count and an FNV-1a hash of the lines above it. TableFile
 * locks a partial file beside the target, may adopt an earlier run's rows in resume(), writes the
 * header in begin() and buffered rows in row(), and puts the file in place in finish(); the calls
 * must come in that order. Writer and readers build the same running hash line by line, so a
 * reader proves a table whole by making the end line itself and comparing. merge_parts joins the
 * part tables of a chunked sweep: it checks every part in a first pass and writes through a
 * TableFile in a second.
 */
#include "sweep/table.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/design.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vess::sweep {

namespace {

// The format has no escapes: split_row cuts at every tab and the readers at every line break, so
// the text of a cell must hold neither. clean_cell makes such a text.
void append_row(std::string& out, std::span<const Cell> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += '\t';
        out += cell_text(cells[i]);
    }
    out += '\n';
}

// The exact bytes matter: valid_rows compares the start of a file with this string and the content
// hash starts from it, so a change of layout here makes earlier partial files impossible to
// resume. Comment "a: 1" with columns id and status gives "# a: 1", then "id", a tab and "status",
// each line with its break.
std::string header_text(std::span<const std::string> comments, std::span<const Column> columns) {
    std::string out;
    for (const auto& c : comments) out += "# " + c + "\n";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) out += '\t';
        out += columns[i].name;
    }
    out += '\n';
    return out;
}

// Cells of a row read from a file: text, empty where nothing is written.
std::vector<Cell> text_cells(std::vector<std::string> texts) {
    std::vector<Cell> cells;
    cells.reserve(texts.size());
    for (auto& t : texts) cells.push_back(t.empty() ? Cell() : Cell(std::move(t)));
    return cells;
}

// A table file holds column names but no types, so whatever is read back starts out as text.
std::vector<Column> text_columns(std::vector<std::string> names) {
    std::vector<Column> columns;
    for (auto& name : names) columns.push_back({std::move(name), CellType::text});
    return columns;
}

// A line with n tabs gives n + 1 cells: neighbouring tabs or one at the end give empty cells, and
// an empty line gives one empty cell. The cell counts checked by the readers rest on this.
std::vector<std::string> split_row(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find('\t', start);
        cells.emplace_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return cells;
        start = end + 1;
    }
}

// Reads lines of a file one at a time, without the line break (and a
// carriage return before it).
class LineReader {
public:
    // Opened as binary so that next() alone decides what happens to a carriage return. Test the
    // reader right after construction to see whether the file opened; once next() has hit the end
    // it tests false as well.
    explicit LineReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
    explicit operator bool() const { return static_cast<bool>(in_); }
    // A last line without a line break is still returned, so a cut-off file shows its torn line to
    // the caller, whose cell count or end line check has to catch it.
    bool next(std::string& line) {
        if (!std::getline(in_, line)) return false;
        ++number_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    // The number of the line last returned, from 1. Blank lines count too, so the numbers in error
    // messages match those of an editor.
    std::size_t number() const { return number_; }

private:
    std::ifstream in_;
    std::size_t number_ = 0;
};

// `line` must start with '#', which is removed unseen. One blank after it goes as well, no more,
// so further indentation stays part of the comment.
std::string comment_body(std::string_view line) {
    line.remove_prefix(1);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return std::string(line);
}

} // namespace

// The first column of that name wins; npos when there is none.
std::size_t Table::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return npos;
}

// The key must be followed directly by a colon: "solver" finds "solver: x" and gives "x", but does
// not match "solver2: x". The first matching line wins, and the result is empty when no line
// matches.
std::string Table::comment(std::string_view key) const {
    for (const auto& c : comments)
        if (c.size() > key.size() + 1 && c.compare(0, key.size(), key) == 0 && c[key.size()] == ':')
            return c.substr(c.find_first_not_of(' ', key.size() + 1));
    return {};
}

// Drops the rows of an earlier table, so one object can take several tables in turn.
void MemoryTable::begin(std::span<const std::string> comments, std::span<const Column> columns) {
    table_.comments.assign(comments.begin(), comments.end());
    table_.columns.assign(columns.begin(), columns.end());
    table_.rows.clear();
}

// Copies the cells, so the caller may reuse its own row for the next point.
void MemoryTable::row(std::span<const Cell> cells) { table_.rows.emplace_back(cells.begin(), cells.end()); }

namespace {

// From the steady clock, so a change of the system time cannot hold back or hurry a flush. Only
// differences between two values mean anything.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tables this process writes, by file identity: the fcntl lock does not
// keep two writers of one process apart.
std::mutex locked_mutex;
// Guarded by locked_mutex. The constructor of TableFile adds its entry once it holds the fcntl
// lock, and the destructor takes it out again.
std::set<std::pair<dev_t, ino_t>> locked_files;

// Reads through the writer's own descriptor: POSIX drops a process's fcntl locks on a file when
// any descriptor of it is closed, so opening the partial file a second time to read it would lose
// the lock. pread leaves the write position where it is.
std::string read_fd(int fd) {
    std::string text;
    char buf[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// A file that is missing or cannot be opened gives an empty text, which the callers take as a
// table without rows.
std::string slurp_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rows of `text` under `header` whose ids are `ids` in order, as far
// as they go: their number, the byte where they end and the end line
// that follows them (empty when none does).
struct RowPrefix {
    // With a matching header and no usable row, `bytes` is the length of the header; it is 0 only
    // when the text starts differently.
    std::size_t rows = 0, bytes = 0;
    std::string end;
    Fnv1a64 content; // of the header and the rows
};
// Stops at the first line that does not fit: torn, another id than the design has at this place, a
// wrong number of cells, or more rows than ids. Nothing after that line is used, since rows must
// stay in design order without a gap. For ids a, b, c and a file with a, b and half of c it gives
// 2 rows, and c is run again. The values of the cells are not looked at.
RowPrefix valid_rows(std::string_view text, std::string_view header, std::size_t cells,
                     std::span<const std::string> ids) {
    RowPrefix r;
    if (!text.starts_with(header)) return r;
    std::size_t at = header.size();
    r.bytes = at;
    r.content.add(header);
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) break; // a torn last line
        const auto line = text.substr(at, nl - at);
        // The end line is only noted here. Whether its count and hash fit the rows is for the
        // caller to compare.
        if (line.starts_with("# end: ")) {
            r.end = std::string(line.substr(2));
            break;
        }
        if (r.rows >= ids.size()) break;
        const auto tab = line.find('\t');
        if (line.substr(0, tab) != ids[r.rows] || split_row(line).size() != cells) break;
        // Hashed along the way, so that resume() can carry on from this state without reading the
        // rows again.
        add_line(r.content, line);
        ++r.rows;
        at = nl + 1;
        r.bytes = at;
    }
    return r;
}

} // namespace

// In the target's own folder, so that the final rename stays within one file system. "out.tsv"
// gives ".out.tsv.partial". A name of 200 bytes still fits, with 1 + 200 + 8 = 209; for a longer
// one the hash of the whole name keeps apart two names that share their first 160 bytes.
std::filesystem::path partial_table_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::string partial(1, '.');
    if (name.size() > 200) { // keep within a file name's 255 bytes
        partial.append(name, 0, 160);
        partial.append(1, '-');
        partial.append(hex64(fnv1a64(name)));
    } else {
        partial.append(name);
    }
    partial.append(".partial");
    return path.parent_path() / partial;
}

// The readers strip the line break, so it is put back here. The hash of the lines one by one is
// then that of the text in one piece, which is how TableFile::begin and table_text add the header.
void add_line(Fnv1a64& hash, std::string_view line) {
    hash.add(line);
    hash.add("\n");
}

// The length in front keeps the borders between ids in the hash: "ab", "c" adds "2:ab1:c", while
// "a", "bc" adds "1:a2:bc". Without it both would add "abc".
void add_id(Fnv1a64& hash, std::string_view id) {
    hash.add(std::to_string(id.size()));
    hash.add(":");
    hash.add(id);
}

// Keeps both hashes up to date, because a reader learns only at the end line which of the two
// forms the table carries. Comment lines and the header row go through line() alone and are not
// counted as rows.
void EndCheck::row(std::string_view text, std::string_view id) {
    line(text);
    add_id(ids, id);
    ++rows;
}

// Without the "# " in front, which the writers add and the readers take off. The checks compare
// this text as a whole, so its wording is part of the file format.
std::string end_line(std::size_t rows, const Fnv1a64& content) {
    return "end: rows " + std::to_string(rows) + ", content fnv1a64=" + content.hex();
}

namespace {

// The earlier form, kept to the letter because end_problem compares it as a whole with what such a
// table holds.
std::string ids_end_line(std::size_t rows, const Fnv1a64& ids) {
    return "end: rows " + std::to_string(rows) + ", ids fnv1a64=" + ids.hex();
}

bool earlier_kind(std::string_view end) {
    return end.starts_with("end: rows ") && end.find(", ids fnv1a64=") != std::string_view::npos;
}

} // namespace

// Returns an empty string when the end line is right, otherwise the message to raise. `earlier`
// says whether the form that covers only the ids is accepted: read_table accepts it, while merging
// and resuming do not. `line` serves the messages only and may be 0 when `end` is empty.
std::string end_problem(const std::string& where, std::size_t line, const std::string& end,
                        const EndCheck& check, bool earlier) {
    if (end.empty())
        return where + ": unfinished: no end line after its " + std::to_string(check.rows) +
               " rows (the sweep that wrote it did not finish; run the same command again to resume it)";
    const std::string expected = end_line(check.rows, check.content);
    if (end == expected) return {};
    const std::string at = where + ":" + std::to_string(line) + ": ";
    if (earlier_kind(end)) {
        if (!earlier)
            return at + "an end line of an earlier vessimor-sweep, which covers only the rows' ids ('" + end +
                   "'; expected 'end: rows N, content fnv1a64=H', which covers every line above it): run "
                   "this chunk again with this vessimor-sweep";
        if (end == ids_end_line(check.rows, check.ids)) return {};
        return at + "the end line says '" + end + "' but the rows above it make '" +
               ids_end_line(check.rows, check.ids) +
               "' (an end line of an earlier vessimor-sweep, which covers the rows' ids: a row was added, "
               "removed or copied in from another table)";
    }
    return at + "the end line says '" + end + "' but the lines above it make '" + expected +
           "' (it covers every line above it: the comment lines, the header row and every cell of every "
           "row; one was added, removed or edited, or copied in from another table)";
}

// Stricter than read_table: the file must be byte for byte what this sweep would have written
// around its cells, so a carriage return or a blank line is enough for false. A missing file gives
// false too, not an error.
bool holds_finished_table(const std::filesystem::path& path, std::span<const std::string> comments,
                          std::span<const Column> columns, std::span<const std::string> ids) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const std::string text = slurp_file(path);
    const RowPrefix r = valid_rows(text, header_text(comments, columns), columns.size(), ids);
    // The 3 bytes are the "# " before the end line and the line break after it. The sum equals the
    // size of the file only when nothing follows the end line.
    return r.rows == ids.size() && r.end == end_line(r.rows, r.content) &&
           r.bytes + r.end.size() + 3 == text.size();
}

// On return the writer either writes directly, without partial file, lock or resuming, or holds
// the lock on the partial file that bears the expected name. Otherwise it has thrown, and the
// table at `path` is as it was.
TableFile::TableFile(std::filesystem::path path, bool resumable)
    : path_(std::move(path)), resumable_(resumable) {
    last_flush_ = last_sync_ = seconds_now();
    if (writes_directly(path_)) {
        direct_ = true;
        file_.emplace(path_);
        return;
    }
    std::error_code ec;
    std::filesystem::path real = path_;
    // A link is followed to its target before the partial path is made. A table named once by its
    // link and once by its own path then has one partial file, and so one lock.
    if (std::filesystem::is_symlink(path_, ec)) real = std::filesystem::weakly_canonical(path_, ec);
    if (!real.parent_path().empty()) std::filesystem::create_directories(real.parent_path(), ec);
    final_ = real.string();
    partial_ = partial_table_path(real).string();
    // Opening and locking are two steps, and another writer may finish between them. The loop
    // therefore repeats until the locked file is still the one under that name; it gives up with
    // EAGAIN after attempts 0 to 100.
    for (int attempt = 0;; ++attempt) {
        file_.emplace(path_, partial_, true); // kept until this writer holds the lock
        const int fd = file_->fd();
        struct flock lk;
        std::memset(&lk, 0, sizeof lk);
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lk) != 0) {
            // Saved first, because the F_GETLK call below may set errno itself. That call fills
            // `lk` with the holder of the lock; if the holder has gone in the meantime the type is
            // F_UNLCK and the message names no pid.
            const int err = errno;
            ::fcntl(fd, F_GETLK, &lk);
            file_.reset();
            if (err != EACCES && err != EAGAIN) raise_write_error(path_.string(), err);
            throw InputError(
                path_.string() + ": another process" +
                (lk.l_type != F_UNLCK ? " (pid " + std::to_string(lk.l_pid) + ")" : std::string()) +
                " is writing this table (its rows go to " + partial_ + "); wait for it to finish or stop it");
        }
        // The lock holds the file the name had when it was opened: a writer
        // that finished in between renamed it away.
        struct stat mine, named;
        ::fstat(fd, &mine);
        if (::lstat(partial_.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
            named.st_ino == mine.st_ino) {
            std::lock_guard lock(locked_mutex);
            if (!locked_files.emplace(mine.st_dev, mine.st_ino).second) {
                file_.reset();
                throw InputError(path_.string() + ": this process is already writing this table");
            }
            locked_ = {mine.st_dev, mine.st_ino};
            break;
        }
        // This lock is on a file that no longer bears the name. Let it go and open whatever is
        // there now.
        file_.reset();
        if (attempt == 100) raise_write_error(path_.string(), EAGAIN);
    }
    file_->keep_temporary(resumable_);
    // Old contents are cut only now that the lock is held; doing it on opening would empty the
    // file under another writer.
    if (!resumable_ && ::ftruncate(file_->fd(), 0) != 0) fail(errno);
}

// Decides what becomes of the partial file when finish() was not reached: it stays when the table
// is resumable and has rows, or when resume() refused the rows in it. The interrupt note goes
// first, since it points to kept_, a member of this object.
TableFile::~TableFile() {
    clear_interrupt_note(&kept_);
    if (!file_) return;
    if (!finished_ && !direct_) {
        const bool keep = resumable_ && (rows_ > 0 || refused_);
        if (keep) {
            // A destructor must not throw, so a write error ends here. A row torn by it does no
            // harm, as valid_rows stops before it on the next run.
            try {
                flush(false); // the rows done are kept for a rerun
            } catch (const RuntimeError&) {}
        }
        if (file_) file_->keep_temporary(keep);
    }
    // Set only for a writer that entered its file in the list, so neither a direct writer nor a
    // refused one removes another's entry.
    if (locked_) {
        std::lock_guard lock(locked_mutex);
        locked_files.erase(*locked_);
    }
}

// The error number comes in as an argument because discard() may change errno before the error is
// raised.
void TableFile::fail(int err) {
    file_->discard(); // a resumable table's partial file stays
    raise_write_error(path_.string(), err);
}

// kept_ is stored after the write, so the count in the interrupt note does not run ahead of the
// rows handed to the file. Syncing to disk is left to the caller because it is slow.
void TableFile::flush(bool sync) {
    file_->write(buffer_);
    buffer_.clear();
    kept_.store(rows_, std::memory_order_relaxed);
    if (sync) file_->sync_data();
}

namespace {

// The rows an unfinished table's text holds below its header and the
// header's comment lines; rows 0 when it holds none (or is finished).
struct KeptRows {
    std::size_t rows = 0;
    std::vector<std::string> comments;
};
// Unlike valid_rows it accepts any header: the first line without "# " is taken as the header row
// and each whole line below it as a row. The result only serves to refuse and explain, never to
// resume. A file of plain notes therefore comes out with rows but no comments, which is how
// resume() recognises it.
KeptRows kept_rows(std::string_view text) {
    KeptRows k;
    std::size_t at = 0;
    bool header = false;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) break; // a torn last line
        const auto line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with("# end: ")) return {};
        if (!header && line.starts_with("# ")) {
            k.comments.emplace_back(line.substr(2));
        } else if (!header) {
            header = true;
        } else {
            ++k.rows;
        }
    }
    return k;
}

// "'solver: reltol=1e-05 ...' (now 'solver: reltol=0.01 ...')" for the first
// lines that differ, matched by their key (the text before the first '=').
std::string differences(const std::vector<std::string>& before, std::span<const std::string> now) {
    // A line without '=' is cut at its colon, and one with neither is its own key.
    const auto key = [](const std::string& line) { // "solver: reltol", "description-file: NAME fnv1a64"
        const auto eq = line.find('=');
        return line.substr(0, eq != std::string::npos ? eq : line.find(':'));
    };
    std::vector<std::string> said;
    for (const auto& old : before) {
        if (std::find(now.begin(), now.end(), old) != now.end()) continue;
        const auto same =
            std::find_if(now.begin(), now.end(), [&](const std::string& n) { return key(n) == key(old); });
        said.push_back(same == now.end() ? "'" + old + "' (now no such line)"
                                         : "'" + old + "' (now '" + *same + "')");
        // At most three differences are named, to keep the message readable.
        if (said.size() == 3) break;
    }
    // Lines that are new altogether. Those whose key was there before with another value have been
    // reported by the loop above.
    for (const auto& n : now) {
        if (said.size() == 3) break;
        if (std::none_of(before.begin(), before.end(),
                         [&](const std::string& b) { return key(b) == key(n); }))
            said.push_back("no line '" + n + "'");
    }
    // No comment line differs, so of the header only the row of column names is left to blame.
    if (said.empty()) return "the columns";
    std::string out;
    for (const auto& s : said) out += (out.empty() ? "" : "; ") + s;
    return out;
}

// True when `text` holds an end line below its header row.
bool finished_text(std::string_view text) {
    // Looks for the mark alone: the end line may lack its line break, and its count and hash are
    // not checked here.
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        const auto line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
        if (line.starts_with("# end: ")) return true;
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return false;
}

// Why `text`, a finished table under `header`, is not what its end line
// covers (named `where`); empty when it is, when it is not finished, or
// when it is under another header.
std::string edited_table(std::string_view text, std::string_view header, const std::string& where) {
    // Only a finished table under this very header is judged. An unfinished one is a matter for
    // valid_rows, and one under another header for kept_rows.
    if (!text.starts_with(header) || !finished_text(text)) return {};
    EndCheck check;
    bool rows = false;
    std::size_t number = 0, at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        auto line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        // A carriage return and blank lines stay out of the hash, as they do in read_table, so
        // both come to the same verdict on a file.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (rows && line.starts_with("# end: "))
            return end_problem(where, number, std::string(line.substr(2)), check, false);
        if (rows) {
            check.row(line, line.substr(0, line.find('\t')));
        } else {
            check.line(line);
            // The first line that does not start with '#' is the header row; from the next line on
            // they are rows.
            rows = !line.starts_with('#');
        }
    }
    return {};
}

} // namespace

// Returns how many rows are adopted, so the caller goes on with the point after them; 0 means
// starting from the first. Call it before begin(). It tries the partial file, then an unfinished
// table at the final place, and throws when it finds only rows of another header, unless `restart`
// is set. After adopting rows, the write position stands behind the last of them and content_
// covers them.
std::size_t TableFile::resume(std::span<const std::string> comments, std::span<const Column> columns,
                              std::span<const std::string> ids, bool restart) {
    if (direct_ || !resumable_ || began_) return 0;
    header_ = header_text(comments, columns);
    const int fd = file_->fd();
    std::string text = read_fd(fd);
    RowPrefix r = valid_rows(text, header_, columns.size(), ids);
    std::string old;
    if (r.rows == 0) {
        // An unfinished table where the finished one goes (cut off, or from
        // a writer without a partial file): its rows are as good. A
        // finished one is not resumed: it is the table (held for these
        // inputs, or replaced), unless its lines are not what its end line
        // covers.
        old = slurp_file(final_);
        if (const auto edited = edited_table(old, header_, path_.string()); !edited.empty() && !restart)
            throw InputError(edited + "; its rows are not resumed: give --restart to run the table anew");
        RowPrefix o = finished_text(old) ? RowPrefix() : valid_rows(old, header_, columns.size(), ids);
        if (o.rows > 0) {
            text = std::move(old);
            r = std::move(o);
            // The partial file is emptied, then gets the header and the good rows of the table at
            // the final place. That table stays as it is until finish() replaces it.
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) fail(errno);
            file_->write(std::string_view(text).substr(0, r.bytes));
        }
    }
    // Nothing can be adopted. With `restart` this is skipped, 0 is returned and begin() empties
    // the partial file.
    if (r.rows == 0 && !restart) {
        // Rows an interrupted run kept under another header: hours of work,
        // perhaps; the user says whether they go.
        for (const auto& [kept, where] : {std::pair{kept_rows(text), partial_}, {kept_rows(old), final_}}) {
            if (kept.rows == 0) continue;
            refused_ = where == partial_; // a partial file made just now goes
            // A file without provenance lines is no table of ours at all (a
            // design, notes): named as such, not as rows of other options.
            if (kept.comments.empty()) {
                const bool partial = where == partial_;
                const std::string_view held = partial ? std::string_view(text) : std::string_view(old);
                throw InputError(path_.string() + ": " +
                                 (partial ? "its partial file " + where + " is" : "is") +
                                 " there and not a table of these programs (its first line is " +
                                 quote_input(held.substr(0, held.find('\n'))) +
                                 "): write the table elsewhere, or give --restart to replace it");
            }
            const std::vector<std::string> now(comments.begin(), comments.end());
            throw InputError(
                path_.string() + ": the " + std::to_string(kept.rows) + " rows kept in " + where +
                " were made with other options, design or base (" + differences(kept.comments, now) +
                "); rerun with the same options, design and base to resume them, or give --restart "
                "to discard them");
        }
    }
    if (r.rows == 0) return 0;
    // Cuts off a torn or unfitting tail and puts the write position there. Without the cut, old
    // bytes could remain behind the new rows whenever these are shorter.
    if (::ftruncate(fd, static_cast<off_t>(r.bytes)) != 0 ||
        ::lseek(fd, static_cast<off_t>(r.bytes), SEEK_SET) < 0)
        fail(errno);
    rows_ = r.rows;
    kept_.store(rows_, std::memory_order_relaxed);
    // The hash goes on from the kept rows, so the end line covers them together with the new ones.
    content_ = r.content;
    resumed_ = true;
    return rows_;
}

// After a resume() that adopted rows the header must be the same text, since the file already
// holds it and content_ already counts it; nothing is written then. Otherwise the file is emptied
// and the header written at once, before the first row arrives.
void TableFile::begin(std::span<const std::string> comments, std::span<const Column> columns) {
    const std::string header = header_text(comments, columns);
    if (resumed_ && header != header_) throw InternalError("TableFile::begin: resumed under another header");
    began_ = true;
    if (resumable_ && !direct_) // what a SIGINT or SIGTERM leaves, said as it stops the program
        set_interrupt_note(&kept_, std::string(program_invocation_short_name) + ": ",
                           " rows kept in " + partial_ + "; rerun the same command to resume\n");
    if (resumed_) return;
    if (!direct_ && (::ftruncate(file_->fd(), 0) != 0 || ::lseek(file_->fd(), 0, SEEK_SET) != 0)) fail(errno);
    buffer_ = header;
    content_ = Fnv1a64();
    content_.add(header);
    flush(false);
}

void TableFile::row(std::span<const Cell> cells) {
    const std::size_t before = buffer_.size();
    append_row(buffer_, cells);
    const std::size_t row_bytes = buffer_.size() - before;
    // The buffer may hold several rows, so only its tail is this one. Its line break is left out
    // because add_line adds one.
    add_line(content_, std::string_view(buffer_).substr(buffer_.size() - row_bytes, row_bytes - 1));
    ++rows_;
    // A buffer of 1 MiB is written at once. Below that, writes come at least 0.1 s apart and syncs
    // at least 1 s apart: with a row each 0.04 s, every third row writes (after 0.12 s) and every
    // ninth write syncs (after 1.08 s). Time is looked at only when a row arrives, so the last
    // rows may wait in the buffer until finish() or the destructor.
    if (buffer_.size() < (1u << 20)) {
        const double now = seconds_now();
        if (now - last_flush_ < 0.1) return;
        last_flush_ = now;
        const bool sync = now - last_sync_ >= 1.0;
        if (sync) last_sync_ = now;
        flush(sync);
        return;
    }
    flush(false);
}

// rows_ and content_ include resumed rows, so the end line is the same as that of a run without a
// break. The end line itself is not part of the hash.
void TableFile::finish() {
    buffer_ += "# " + end_line(rows_, content_) + "\n";
    if (direct_) {
        flush(false);
        finished_ = true;
        return;
    }
    flush(false);
    // Withdrawn before the rename, after which there is no partial file for the note to name.
    clear_interrupt_note(&kept_);
    file_->keep_temporary(false); // from here on a failure leaves no partial file behind
    file_->commit();              // synced, renamed while still locked, folder synced
    // Set only once commit() has returned; until then the destructor treats the table as
    // unfinished.
    finished_ = true;
}

// A tab would start a new cell, a line break a new row, and a carriage return at the end of a line
// is dropped on reading. Each becomes one blank, so the length stays the same.
std::string clean_cell(std::string_view text) {
    std::string s(text);
    for (auto& ch : s)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
    return s;
}

// Gives the bytes a TableFile would write for the same comments, columns and rows, so the text
// passes the same checks when read back.
std::string table_text(const Table& table) {
    std::string out = header_text(table.comments, table.columns);
    for (const auto& r : table.rows) append_row(out, r);
    Fnv1a64 content;
    content.add(out);
    return out + "# " + end_line(table.rows.size(), content) + "\n";
}

namespace {

// Opening a folder for reading can succeed and fail only at the first read, which would look like
// an empty table. Asking first gives a message that says what is wrong.
void refuse_folder(const std::filesystem::path& path, const char* expected) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw InputError(path.string() + ": is a folder (expected " + expected + ")");
}

} // namespace

// Returns a table only after its end line has been checked; a file cut off or edited raises
// InputError. All cells come back as text, and an end line of the earlier form is accepted.
Table read_table(const std::filesystem::path& path) {
    refuse_folder(path, "a sweep table");
    LineReader in(path);
    if (!in) throw InputError(path.string() + ": cannot be read (expected a sweep table)");
    Table t;
    bool header = false;
    std::string line, end;
    std::size_t end_at = 0;
    EndCheck check;
    while (in.next(line)) {
        // Only lines above the header row are comments. Below it a line starting with '#' is a row
        // like others, unless it is the end line.
        if (!header && line.starts_with('#')) {
            check.line(line);
            t.comments.push_back(comment_body(line));
            continue;
        }
        if (line.empty()) continue;
        if (header && line.starts_with("# end: ") && end.empty()) {
            end = line.substr(2);
            end_at = in.number();
            continue;
        }
        if (!end.empty())
            raise_at(path.string() + ":" + std::to_string(in.number()),
                     "a line after the end line (expected the end line last)");
        auto cells = split_row(line);
        if (!header) {
            check.line(line);
            t.columns = text_columns(std::move(cells));
            header = true;
            continue;
        }
        if (cells.size() != t.columns.size())
            raise_at(path.string() + ":" + std::to_string(in.number()),
                     "expected " + std::to_string(t.columns.size()) +
                         " tab-separated cells as in the header row, found " + std::to_string(cells.size()));
        // Comes before the next line, which moves the texts out of `cells`.
        check.row(line, cells[0]);
        t.rows.push_back(text_cells(std::move(cells)));
    }
    if (!header) raise_at(path.string(), "no header row (expected a sweep table)");
    if (auto problem = end_problem(path.string(), end_at, end, check, true); !problem.empty())
        throw InputError(problem);
    return t;
}

// Stops at the first line that is not a comment and checks nothing, so it also works on an
// unfinished table. A file that cannot be read gives an empty list.
std::vector<std::string> read_table_comments(const std::filesystem::path& path) {
    LineReader in(path);
    std::vector<std::string> comments;
    std::string line;
    while (in.next(line) && line.starts_with('#')) comments.push_back(comment_body(line));
    return comments;
}

namespace {

// What read_part takes from the lines above a part's rows. The rows are not held in memory;
// part_rows reads them from `path` when they are needed.
struct PartInfo {
    std::filesystem::path path;
    ChunkFacts facts;
    std::vector<std::string> comments; // without the part lines
    std::size_t design_at = 0;         // where the chunk's design hash stood among them
    std::string design_hash;           // its line
    std::string header;
};

// Used for writing and for parsing alike, so the two cannot drift apart. The blank after the colon
// belongs to the key.
constexpr std::string_view kFactsKey = "facts: ";
constexpr std::string_view kChunkHashKey = "chunk-design-hash: ";

// The facts of a facts line's body; std::nullopt unless it holds each key
// once with a whole number and nothing else.
std::optional<ChunkFacts> parse_facts(std::string_view body) {
    if (!body.starts_with(kFactsKey)) return std::nullopt;
    body.remove_prefix(kFactsKey.size());
    ChunkFacts f;
    const std::pair<std::string_view, std::size_t*> keys[] = {{"chunk", &f.chunk},
                                                              {"chunks", &f.chunks},
                                                              {"first", &f.first},
                                                              {"rows", &f.rows},
                                                              {"points", &f.points}};
    // One bit per key, in the order of `keys`. A bit already set means a key given twice, and all
    // five together make 31, which the check after the loop asks for. The keys may come in any
    // order.
    std::size_t seen = 0;
    while (!body.empty()) {
        const auto space = body.find(' ');
        const std::string_view pair = body.substr(0, space);
        body = space == std::string_view::npos ? std::string_view() : body.substr(space + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = pair.substr(0, eq), value = pair.substr(eq + 1);
        std::size_t i = 0;
        while (i < std::size(keys) && keys[i].first != key) ++i;
        if (i == std::size(keys) || (seen & (1u << i)) || value.empty() ||
            std::from_chars(value.data(), value.data() + value.size(), *keys[i].second).ptr !=
                value.data() + value.size())
            return std::nullopt;
        seen |= 1u << i;
    }
    if (seen != (1u << std::size(keys)) - 1) return std::nullopt;
    return f;
}

// The facts agree with each other: chunk K of N holds the slice of the
// design that chunk_rows gives it.
bool consistent(const ChunkFacts& f) {
    // Checked before chunk_rows is called, so it gets a chunk from 1 to N and N is not 0. `first`
    // counts from 1 while chunk_rows counts from 0: a slice from 25 up to 50 is written as
    // first=26 rows=25.
    if (f.chunk < 1 || f.chunk > f.chunks) return false;
    const auto [first, last] = chunk_rows({f.chunk, f.chunks}, f.points);
    return f.first == first + 1 && f.rows == last - first;
}

// Reads down to the header row and sorts the comment lines. The facts and the design hash are kept
// apart, other lines that belong to one part only are dropped, and the rest must be equal in all
// parts, which chunks_of checks.
PartInfo read_part(const std::filesystem::path& path) {
    refuse_folder(path, "a part table of a chunked sweep");
    LineReader in(path);
    if (!in) throw InputError(path.string() + ": cannot be read (expected a part table of a chunked sweep)");
    PartInfo part;
    part.path = path;
    bool chunk = false, facts = false;
    std::string line;
    while (in.next(line)) {
        if (!line.starts_with('#')) {
            part.header = line;
            break;
        }
        auto body = comment_body(line);
        if (body.starts_with(kFactsKey)) {
            const auto f = parse_facts(body);
            if (!f || facts || !consistent(*f))
                raise_at(path.string() + ":" + std::to_string(in.number()),
                         facts ? "a second facts line"
                               : "facts line " + quote_input(body, 120) +
                                     " (expected 'facts: chunk=K chunks=N first=A rows=R points=P' of chunk "
                                     "K of N)");
            part.facts = *f;
            facts = true;
        } else if (body.starts_with(kChunkHashKey)) {
            if (!part.design_hash.empty())
                raise_at(path.string() + ":" + std::to_string(in.number()),
                         "a second chunk-design-hash line");
            // The position among the lines all parts share: with three of them above the hash line
            // it is 3. merge_parts puts the hash of the whole design at this place.
            part.design_at = part.comments.size();
            part.design_hash = std::move(body);
        } else if (is_part_line(body)) {
            chunk = true;
        } else {
            part.comments.push_back(std::move(body));
        }
    }
    if (!facts)
        throw InputError(path.string() +
                         (chunk ? ": a part table without its facts line (written by an earlier "
                                  "vessimor-sweep; run its chunk again with this one)"
                                : ": not a part table (no 'facts: chunk=K chunks=N ...' line; "
                                  "expected the table of a run with --chunk K/N)"));
    if (part.design_hash.empty())
        throw InputError(path.string() + ": a part table without its chunk-design-hash line (written by an "
                                         "earlier vessimor-sweep; run its chunk again with this one)");
    if (part.header.empty()) raise_at(path.string(), "no header row (expected a sweep table)");
    return part;
}

// Reads a part's rows, `width` cells each, handing each to `each`; raises
// InputError when they are not what its end line covers or its facts
// line announces.
void part_rows(const PartInfo& part, std::size_t width,
               const std::function<void(std::vector<std::string>&)>& each) {
    // `each` gets the rows before the end line has been seen, so what it gathers counts only once
    // this function returns. merge_parts calls it twice per part, and the second pass checks
    // again, which catches a part that changed in between.
    LineReader in(part.path);
    if (!in)
        throw InputError(part.path.string() + ": cannot be read (expected a part table of a chunked sweep)");
    bool in_rows = false;
    std::size_t end_at = 0;
    std::string line, end;
    EndCheck check;
    while (in.next(line)) {
        if (line.empty()) continue;
        if (!in_rows) {
            in_rows = !line.starts_with('#'); // the header row
            check.line(line);
            continue;
        }
        if (line.starts_with("# end: ") && end.empty()) {
            end = line.substr(2);
            end_at = in.number();
            continue;
        }
        if (!end.empty())
            raise_at(part.path.string() + ":" + std::to_string(in.number()),
                     "a line after the end line (expected the end line last)");
        auto cells = split_row(line);
        if (cells.size() != width)
            raise_at(part.path.string() + ":" + std::to_string(in.number()),
                     "expected " + std::to_string(width) +
                         " tab-separated cells as in the header row, found " + std::to_string(cells.size()));
        // Before `each`, which is free to move the texts out of `cells`.
        check.row(line, cells[0]);
        each(cells);
    }
    if (auto problem = end_problem(part.path.string(), end_at, end, check, false); !problem.empty())
        throw InputError(problem);
    // The end line only proves that the part agrees with itself. This ties its rows to the slice
    // that consistent() found right for the chunk.
    if (check.rows != part.facts.rows)
        raise_at(part.path.string(), std::to_string(check.rows) + " rows, but its facts line announces " +
                                         std::to_string(part.facts.rows));
}

} // namespace

std::string facts_line(const ChunkFacts& f) {
    return std::string(kFactsKey) + "chunk=" + std::to_string(f.chunk) +
           " chunks=" + std::to_string(f.chunks) + " first=" + std::to_string(f.first) +
           " rows=" + std::to_string(f.rows) + " points=" + std::to_string(f.points);
}

// `hash` is the hex text alone. merge_parts makes this line anew from a part's rows and compares
// it as a whole.
std::string chunk_hash_line(std::string_view hash) {
    return std::string(kChunkHashKey) + "fnv1a64=" + std::string(hash);
}

// The lines in which the parts of one sweep may differ. A new kind of line that differs by chunk
// has to be added here, or chunks_of refuses the parts as belonging to different sweeps.
bool is_part_line(std::string_view comment) {
    return comment.starts_with("chunk: ") || comment.starts_with(kFactsKey) ||
           comment.starts_with(kChunkHashKey);
}

namespace {

// The parts' chunks by number, once each, all of one sweep (the same
// chunk count, header comments and columns) and none missing.
std::map<std::size_t, std::size_t> chunks_of(const std::vector<PartInfo>& info) {
    // The first part given is the measure for the others, so `info` must not be empty; merge_parts
    // makes sure of that. The result maps a chunk's number to its place in `info`, and as a map is
    // ordered by key, the parts come out in design order however they were given.
    const PartInfo& first = info.front();
    std::map<std::size_t, std::size_t> by_chunk;
    for (std::size_t i = 0; i < info.size(); ++i) {
        const auto& part = info[i];
        const ChunkFacts& f = part.facts;
        if (f.chunks != first.facts.chunks)
            throw InputError(part.path.string() + ": chunk " + std::to_string(f.chunk) + "/" +
                             std::to_string(f.chunks) + " of a sweep in " + std::to_string(f.chunks) +
                             " chunks, but " + first.path.string() + " is one of " +
                             std::to_string(first.facts.chunks));
        if (part.comments != first.comments) {
            // Finds the first line that differs, for the message. When one list is the start of
            // the other, the shorter one shows "nothing".
            std::size_t line = 0;
            while (line < part.comments.size() && line < first.comments.size() &&
                   part.comments[line] == first.comments[line])
                ++line;
            const auto mine = line < part.comments.size() ? quote_input(part.comments[line], 120) : "nothing";
            const auto theirs =
                line < first.comments.size() ? quote_input(first.comments[line], 120) : "nothing";
            throw InputError(part.path.string() + ": part of another sweep than " + first.path.string() +
                             " (header has " + mine + " where the other has " + theirs + ")");
        }
        if (part.header != first.header)
            throw InputError(part.path.string() + ": its columns differ from those of " +
                             first.path.string());
        // emplace leaves an entry that is already there alone, so `it` leads to the part given
        // earlier for the same chunk.
        if (auto [it, fresh] = by_chunk.emplace(f.chunk, i); !fresh)
            throw InputError(part.path.string() + ": chunk " + std::to_string(f.chunk) + "/" +
                             std::to_string(f.chunks) + " is already given as " +
                             info[it->second].path.string());
    }
    // Names the first 20 missing chunks and counts them all: with chunks 1 and 3 of 4 given, the
    // message is "2 of 4 chunks missing: 2, 4".
    std::string missing;
    std::size_t missing_count = 0;
    for (std::size_t k = 1; k <= first.facts.chunks; ++k)
        if (!by_chunk.count(k)) {
            if (missing_count < 20) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
            ++missing_count;
        }
    if (missing_count)
        throw InputError("merge: " + std::to_string(missing_count) + " of " +
                         std::to_string(first.facts.chunks) + " chunks missing: " + missing +
                         (missing_count > 20 ? ", ..." : ""));
    return by_chunk;
}

} // namespace

void merge_parts(std::span<const std::filesystem::path> parts, const std::filesystem::path& out) {
    if (parts.empty()) throw InputError("merge: no part tables given");
    refuse_input_as_output(out, parts, "a part table");
    std::vector<PartInfo> info;
    for (const auto& p : parts) info.push_back(read_part(p));
    const std::map<std::size_t, std::size_t> by_chunk = chunks_of(info);
    const PartInfo& first = info.front();

    // The rows are read twice: to check each part and make the whole
    // design's hash, which the header holds, then to write them.
    const std::vector<Column> columns = text_columns(split_row(first.header));
    // Column 0 is the id and the design's columns lie between it and "status". For id, a, b,
    // status this gives 3: the names a and b go into the hash, and of each row the cells 0 to 2.
    std::size_t status = 1;
    while (status < columns.size() && columns[status].name != "status") ++status;
    if (status == columns.size())
        throw InputError(first.path.string() +
                         ": no status column (expected a part table of a chunked sweep)");
    std::vector<std::string> design_columns;
    for (std::size_t c = 1; c < status; ++c) design_columns.push_back(columns[c].name);
    // `whole` runs on over all parts and `own` starts afresh for each. As the parts come in chunk
    // order, `whole` sees the points in design order.
    DesignHash whole(design_columns);
    for (const auto& [k, i] : by_chunk) {
        const auto& part = info[i];
        DesignHash own(design_columns);
        part_rows(part, columns.size(), [&](std::vector<std::string>& cells) {
            for (std::size_t c = 0; c < status; ++c) {
                own.field(cells[c]);
                whole.field(cells[c]);
            }
        });
        // The hash line was kept out of the comments that chunks_of compared, so its position is
        // compared here, along with the hash the rows really make.
        if (part.design_at != first.design_at || part.design_hash != chunk_hash_line(own.hex()))
            throw InputError(part.path.string() + ": its rows are not the design points its line '" +
                             part.design_hash + "' names (they make '" + chunk_hash_line(own.hex()) + "')");
    }
    std::vector<std::string> comments = first.comments;
    // Takes the place of the chunk's own hash line. With the other part lines gone too, the header
    // speaks of the whole sweep.
    comments.insert(comments.begin() + static_cast<std::ptrdiff_t>(first.design_at),
                    "design-hash: fnv1a64=" + whole.hex());

    // Opened only after every part has passed the first pass, so a bad part is reported before any
    // output is begun.
    TableFile sink(out);
    sink.begin(comments, columns);
    for (const auto& [k, i] : by_chunk)
        part_rows(info[i], columns.size(),
                  [&](std::vector<std::string>& cells) { sink.row(text_cells(std::move(cells))); });
    sink.finish();
}

} // namespace vess::sweep
