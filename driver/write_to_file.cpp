// The result files of a run. Each file is formatted into a buffer and
// written in large chunks through an AtomicFile (a temporary beside it);
// once all are written they are renamed over their names, so a reader
// never finds a cut-off file: a run that fails (or is killed) while writing
// leaves every result file either whole from this run or as it was before.
//
// The files are renamed without a sync of each one's data
// (Durability::renamed), unlike a sweep's table: a run takes milliseconds
// and a rerun writes the same bytes, while a sync per file doubled the
// run's time on disk. What is given up is only what a power cut just after
// the run can do: on a file system that does not write a file's data
// before a rename over an older one, a result file may then be short or
// empty, and the rerun mends it. ext4 in its default mode writes the data
// first, and the folder is still synced, so there the files last.
#include "driver/detail/vessimor.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace vess {
namespace {

// ---- Formatting as C's printf does for "%.<precision>f" ----

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the two digits of v < 100.
inline char* put_pair(char* out, std::uint64_t v) {
    std::memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
}

// Writes the decimal digits of v; returns the end.
inline char* put_unsigned(char* out, std::uint64_t v) {
    int n = 1;
    for (std::uint64_t bound = 10; n < 20 && v >= bound; bound *= 10) ++n;
    char* p = out + n;
    while (v >= 100) {
        p -= 2;
        put_pair(p, v % 100);
        v /= 100;
    }
    if (v >= 10)
        put_pair(p - 2, v);
    else
        p[-1] = static_cast<char>('0' + v);
    return out + n;
}

// Writes exactly `digits` decimal digits of v < 10^digits (zero-padded).
template <int digits>
inline char* put_fraction(char* out, std::uint64_t v) {
    if constexpr (digits == 6) {
        const auto w = static_cast<std::uint32_t>(v); // < 10^6
        const std::uint32_t low = w % 10000;
        out = put_pair(out, w / 10000);
        out = put_pair(out, low / 100);
        return put_pair(out, low % 100);
    } else if constexpr (digits == 2) {
        return put_pair(out, v);
    } else {
        for (int k = digits - 1; k >= 0; --k) {
            out[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        return out + digits;
    }
}

// The longest text one value can take: 309 integer digits, sign, point and
// the fraction digits, with room to spare.
constexpr std::size_t kMaxNumber = 400;

// Appends v formatted as "%<width>.<precision>f" (precision at most 6) and
// returns the end. Values below 2^53 / 10^precision in magnitude are rounded
// exactly in integer arithmetic (to nearest, ties to even, as printf does);
// larger ones go through std::to_chars, which gives printf's text too.
template <int precision, int width>
char* put_fixed(char* out, double v) {
    static_assert(precision >= 0 && precision <= 6);
    char* start = out;
    if (!std::isfinite(v)) {
        const char* word = std::isnan(v) ? "nan" : "inf";
        const std::size_t len = 3 + (std::signbit(v) ? 1 : 0);
        for (std::size_t k = len; k < static_cast<std::size_t>(width); ++k) *out++ = ' ';
        if (std::signbit(v)) *out++ = '-';
        std::memcpy(out, word, 3);
        return out + 3;
    }
    constexpr std::uint64_t unit = kPow10[precision];
    constexpr double scale = static_cast<double>(unit);
    const double a = std::fabs(v);
    if (a < 9007199254740992.0 / scale) {
        if (std::signbit(v)) *out++ = '-';
        // a = mant * 2^exp exactly, mant < 2^53 (subnormals included).
        std::uint64_t bits;
        std::memcpy(&bits, &a, sizeof bits);
        const int biased = static_cast<int>(bits >> 52);
        std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
        int exp = -1074;
        if (biased != 0) {
            mant |= std::uint64_t{1} << 52;
            exp = biased - 1075;
        }
        // q = a * 10^precision rounded to nearest, ties to even.
        std::uint64_t q;
        if (a == 0.0) {
            q = 0;
        } else if (exp >= 0) {
            q = (mant << exp) * unit;
        } else if (-exp > 74) {
            q = 0; // mant * 10^precision < 2^73: less than half of 2^-exp
        } else {
            const u128 scaled = static_cast<u128>(mant) * unit;
            const int shift = -exp; // 1 .. 74
            q = static_cast<std::uint64_t>(scaled >> shift);
            // The bits shifted out, moved to the top: against 2^127 they
            // tell below, at or above one half.
            const u128 rest = scaled << (128 - shift);
            const u128 half = static_cast<u128>(1) << 127;
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        }
        out = put_unsigned(out, q / unit);
        if constexpr (precision > 0) {
            *out++ = '.';
            out = put_fraction<precision>(out, q % unit);
        }
    } else {
        out = std::to_chars(out, out + kMaxNumber, v, std::chars_format::fixed, precision).ptr;
    }
    // Finite numbers of these formats always fill the width; pad otherwise.
    const auto len = static_cast<std::size_t>(out - start);
    const auto field = static_cast<std::size_t>(width);
    if (len < field && len <= kMaxNumber) {
        const std::size_t pad = field - len;
        std::memmove(start + pad, start, len);
        std::memset(start, ' ', pad);
        out += pad;
    }
    return out;
}

// ---- One result file ----

// The buffer one writing of a run's result files shares between its files:
// room for a file of `rows` lines of 64 bytes (more than two numbers of
// a row take in practice), from 64 KiB to 1 MiB. Small runs take it from
// the heap in a few pages; long ones write their files 1 MiB at a time.
class WriteBuffer {
public:
    static constexpr std::size_t kMin = std::size_t{64} << 10, kMax = std::size_t{1} << 20;
    explicit WriteBuffer(std::size_t rows)
        : size_(std::clamp(rows > kMax / 64 ? kMax : rows * 64, kMin, kMax)), data_(new char[size_]) {}
    char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

class ResultFile {
public:
    // The caller has scanned the folder of `name` for stale temporaries.
    ResultFile(const std::string& name, const WriteBuffer& buffer)
        : file_(name, AtomicFile::FolderScanned{}), buffer_(buffer.data()), buffer_size_(buffer.size()) {}
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    // "%<width>.<precision>f\n" for each value.
    template <int precision, int width = 0>
    void lines(std::span<const double> values) {
        for (double v : values) {
            char* p = room();
            p = put_fixed<precision, width>(p, v);
            *p++ = '\n';
            used_ = static_cast<std::size_t>(p - buffer());
        }
    }
    // "%f\n" for every stride-th value from `first`, `count` of them.
    void strided_lines(const double* first, std::size_t count, std::size_t stride) {
        for (std::size_t k = 0; k < count; ++k) {
            char* p = room();
            p = put_fixed<6, 0>(p, first[k * stride]);
            *p++ = '\n';
            used_ = static_cast<std::size_t>(p - buffer());
        }
    }
    // "%f\n" for `count` zeros.
    void zero_lines(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) put_text("0.000000\n");
    }
    // "%f %f\n" for each turning point.
    void pairs(const TurningPoints& points) {
        for (const TurningPoint& tp : points) {
            char* p = room();
            p = put_fixed<6, 0>(p, tp.time);
            *p++ = ' ';
            p = put_fixed<6, 0>(p, tp.value);
            *p++ = '\n';
            used_ = static_cast<std::size_t>(p - buffer());
        }
    }

    // Writes what is left; the file goes in place with the others of the
    // run (commit_together).
    void done() { flush(); }
    AtomicFile& file() { return file_; }

private:
    char* buffer() const { return buffer_; }

    // Space for two numbers and their separators at the end of the buffer.
    char* room() {
        if (buffer_size_ - used_ < 2 * kMaxNumber + 8) flush();
        return buffer() + used_;
    }

    void put_text(std::string_view s) {
        char* p = room();
        std::memcpy(p, s.data(), s.size());
        used_ += s.size();
    }

    void flush() {
        file_.write(std::string_view(buffer(), used_));
        used_ = 0;
    }

    AtomicFile file_; // removes its temporary unless committed
    char* buffer_;
    std::size_t buffer_size_;
    std::size_t used_ = 0;
};

const TurningPoints& list_entry(const std::vector<TurningPoints>& lists, std::size_t i) {
    if (i < 1 || i > lists.size()) raise_index_error(i, lists.size());
    return lists[i - 1];
}

const std::string& name_entry(const std::vector<std::string>& names, std::size_t i) {
    if (i < 1 || i > names.size()) raise_index_error(i, names.size());
    return names[i - 1];
}

// The files of one writing, put in place together at the end (see the top
// of this file).
class ResultFiles {
public:
    explicit ResultFiles(const WriteBuffer& buffer) : buffer_(buffer) {}
    ResultFile& open(const std::string& name) {
        // The folder of the name, as AtomicFile names it, scanned once.
        const std::size_t slash = name.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash == 0 ? 1 : slash);
        if (!scanned_ || folder != last_folder_) {
            remove_stale_temporaries_once(folder);
            last_folder_ = folder;
            scanned_ = true;
        }
        files_.push_back(std::make_unique<ResultFile>(name, buffer_));
        return *files_.back();
    }
    void commit() {
        std::vector<AtomicFile*> all;
        for (auto& f : files_) all.push_back(&f->file());
        commit_together(all, Durability::renamed);
    }

private:
    const WriteBuffer& buffer_;
    std::vector<std::unique_ptr<ResultFile>> files_;
    bool scanned_ = false;
    std::string last_folder_;
};

// Row i of m, one value per line.
void write_row(ResultFiles& files, const std::string& name, const Matrix& m, std::size_t i) {
    if (i < 1 || i > m.rows()) raise_index_error(i, 1, m.rows(), m.cols());
    ResultFile& f = files.open(name);
    f.strided_lines(m.data() + (i - 1), m.cols(), m.rows());
    f.done();
}

} // namespace

void WriteToFile(const std::vector<std::string>& FileNames, const std::vector<std::string>& States) {
    RunState& rs = run_state();
    // Only the rows that were recorded are written.
    trim_records(rs);
    write_result_files(rs, FileNames, States, ".");
}

void write_result_files(const RunState& rs, const std::vector<std::string>& FileNames,
                        const std::vector<std::string>& States, const std::filesystem::path& folder) {
    const std::size_t rows = rs.TIMEPOINTS.size();
    const WriteBuffer buffer(rows);
    ResultFiles files(buffer);
    const bool here = is_working_directory(folder);
    auto path = [&](const std::string& name) { return here ? name : (folder / name).string(); };

    // Values, peaks and troughs of each selected output.
    for (std::size_t i = 1; i <= FileNames.size(); ++i) {
        if (rs.OPREQUIRED(i) == 0) continue;
        const std::string& name = FileNames[i - 1];
        if (i > rs.DATA.cols()) raise_index_error(1, i, rs.DATA.rows(), rs.DATA.cols());
        {
            ResultFile& f = files.open(path(name));
            if (rs.DATA.is_stored(i))
                f.lines<6>(rs.DATA.stored_column(i));
            else
                f.zero_lines(rows); // a column without storage holds zeros
            f.done();
        }
        {
            ResultFile& f = files.open(path(name + "Peaks"));
            f.pairs(list_entry(rs.DATAPEAKS, i));
            f.done();
        }
        {
            ResultFile& f = files.open(path(name + "Troughs"));
            f.pairs(list_entry(rs.DATATROUGHS, i));
            f.done();
        }
    }

    // Time and light.
    {
        ResultFile& f = files.open(path("Time"));
        f.lines<6>(rs.TIMEPOINTS.span());
        f.done();
    }
    {
        ResultFile& f = files.open(path("LD"));
        f.lines<2, 4>(rs.LDCYCLE.span());
        f.done();
    }

    // Light and dark integrals of each selected state.
    const Matrix& D = rs.DOINTEGRATION;
    for (std::size_t i = 1; i <= D.rows(); ++i) {
        if (D(i, i) == 0) continue;
        if (!rs.INTEGRATEDL.empty())
            write_row(files, path("IntegratedL" + name_entry(States, i)), rs.INTEGRATEDL, i);
        if (!rs.INTEGRATEDD.empty())
            write_row(files, path("IntegratedD" + name_entry(States, i)), rs.INTEGRATEDD, i);
    }
    files.commit();
}

void write_results(const RunResult& result, const std::filesystem::path& folder) {
    write_result_files(result.record(), result.output_names(), result.state_names(), folder);
}

} // namespace vess
