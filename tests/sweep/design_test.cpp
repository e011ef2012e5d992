// Design files: what a row means, what is refused and how the message
// points at it; the design's hash; chunk slices.
#include "sweep/design.hpp"
#include "tests/sweep/sweep_fixture.hpp"

#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

namespace vess::sweep {
namespace {

using testing::design_of;
using testing::short_base;

TEST(Design, ReadsNamesOfEveryKindAndIdsInFileOrder) {
    // A state, a parameter and an environment value; blanks, a carriage
    // return, a comment and a blank line around the rows.
    const Design d = design_of("# made by hand\n"
                               " light_level , id,transcript1_removal_rate,transcript1\r\n"
                               "\n"
                               "0.5, a , 0.2, 1e-3\n"
                               "+2,b,-0.25,3\n");
    // The id column is taken out of the columns wherever it stands, so the other names keep header
    // order and the indices of at() and overrides() count without it: transcript1 is the fourth
    // cell of a row but index 2 here.
    EXPECT_EQ(d.columns,
              (std::vector<std::string>{"light_level", "transcript1_removal_rate", "transcript1"}));
    EXPECT_EQ(d.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.lines, (std::vector<std::size_t>{4, 5}));
    // The cell is written "+2": a leading plus sign is accepted.
    EXPECT_EQ(d.at(1, 0), 2.0);
    EXPECT_EQ(d.at(1, 1), -0.25);
    const auto o = d.overrides(0);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[2].name, "transcript1");
    EXPECT_EQ(o[2].value, 1e-3);
}

TEST(Design, IdsDefaultToRowNumbersAndSeparatorFollowsTheHeader) {
    const Design d = parse_design("light_level\tcycle_period\n1\t24\n2\t25\n", "d.txt", short_base());
    EXPECT_EQ(d.ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(d.at(1, 1), 25.0);
    // A comma file with no tab in its header is comma-separated.
    EXPECT_EQ(parse_design("light_level,cycle_period\n1,24\n", "d.txt", short_base()).columns.size(), 2u);
}

TEST(Design, RefusesWithFileLineAndColumn) {
    struct Case {
        const char* text;
        const char* message; // a part of the message
    };
    const Case cases[] = {
        {"light_levl,cycle_period\n1,2\n", "d.csv:1: column 'light_levl' names no state, parameter or "
                                           "environment value of the description (did "
                                           "you mean 'light_level'?)"},
        {"light_level,light_level\n1,2\n", "d.csv:1: column 'light_level' appears twice"},
        {"light_level,,cycle_period\n1,2,3\n", "d.csv:1: column 2 of the header row has no name"},
        {"id,light_level,id\na,1,b\n", "d.csv:1: column 'id' appears twice"},
        {"light_level,cycle_period\n1,24\n2,abc\n",
         "d.csv:3: column 'cycle_period': expected a number, found 'abc'"},
        {"light_level,cycle_period\n1,\n", "d.csv:2: column 'cycle_period': expected a number, found ''"},
        // inf is a value (the run's checks say where it may stand), nan and
        // an overflow are not.
        {"light_level\nnan\n", "d.csv:2: column 'light_level': expected a number, found 'nan'"},
        {"light_level\n1e999\n", "d.csv:2: column 'light_level': expected a number"},
        {"light_level\n0x10\n", "d.csv:2: column 'light_level': expected a number"},
        {"light_level\ninfinite\n", "d.csv:2: column 'light_level': expected a number, found 'infinite'"},
        // A byte order mark is taken only at the start of the file.
        {"id,light_level\na,1\n\xEF\xBB\xBF\nb,2\n",
         "d.csv:3: a byte order mark alone on the line (expected "
         "one only at the start of the file; were two files joined?)"},
        {"id,light_level\na,1\n\xEF\xBB\xBF"
         "b,2\n",
         "d.csv:3: a byte order mark at the start of the line"},
        {"light_level,cycle_period\n1,24\n1,24,3\n",
         "d.csv:3: expected 2 cells as in the header row, found 3"},
        {"id,light_level\na,1\n\nb,2\na,3\n", "d.csv:5: id 'a' is already used on line 2"},
        {"id,light_level\n,1\n", "d.csv:2: column 'id': an empty id"},
        {"id,light_level\nx/y,1\n", "d.csv:2: column 'id': an id that cannot be a folder name"},
        {"id,light_level\n..,1\n", "d.csv:2: column 'id': an id that cannot be a folder name"},
        {"# only a comment\n\n", "d.csv: no header row"},
        // A point whose id starts with '#' is never taken for a comment.
        {"id,light_level\na,1\n#b,2\n", "d.csv:3: a line starting with '#' after the header row"},
        {"light_level,id\n1,#b\n", "d.csv:2: column 'id': an id starting with '#'"},
        {"light_level\n", "d.csv: no points"},
    };
    // ADD_FAILURE does not leave the test, so one accepted text still lets the later cases run,
    // and the trace names the text at fault. An exception of another type is not caught here and
    // fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            design_of(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Design, MissingFileIsAnInputErrorAFolderIsNamedAPipeIsReadOnce) {
    EXPECT_THROW(read_design("/nonexistent/d.csv", short_base()), InputError);
    testing::TempDir dir;
    std::filesystem::create_directory("f.csv");
    // With n = 1 the single chunk is the whole design; with n = 2 just a part is wanted. The
    // folder must be refused with the same words both ways.
    for (std::size_t n : {1u, 2u}) try {
            read_design("f.csv", short_base(), 1, n);
            ADD_FAILURE();
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), "f.csv: is a folder (expected a design file)");
        }
    // A pipe holds its text once; a chunk reads it like a file.
    for (std::size_t n : {1u, 2u}) {
        // Reading drains the pipe, so each pass needs a new one.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string text = "id,light_level\na,1\nb,2\nc,3\n";
        // The 27 bytes fit in the pipe's buffer, so this write does not block although nothing
        // reads yet. The write end is then closed before the read; while it stayed open, the
        // reader would wait for more text and not see the end.
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        const Design d = read_design("/dev/fd/" + std::to_string(fds[0]), short_base(), 1, n);
        ::close(fds[0]);
        // Three points in two chunks cannot be split evenly: the first chunk gets one point and
        // leaves two for the second.
        const std::vector<std::string> expected =
            n == 1 ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a"};
        EXPECT_EQ(d.ids, expected);
    }
}

TEST(Design, WrittenTextReadsBackExactlyAndHashIgnoresTheFileForm) {
    // 23.999999999999996 is the double just below 24, so text rounded to fewer digits would read
    // back as 24 and change both the value and the hash.
    const Design d = design_of("id,light_level,cycle_period\np1,0.1,23.999999999999996\np2,1e-300,24\n");
    for (char sep : {',', '\t'}) {
        const auto text = design_text(d, sep, std::vector<std::string>{"a comment"});
        const Design back = parse_design(text, "back", short_base());
        EXPECT_EQ(back.columns, d.columns);
        EXPECT_EQ(back.ids, d.ids);
        EXPECT_EQ(back.values, d.values); // bit for bit
        EXPECT_EQ(design_hash(back), design_hash(d));
    }
    // Another value, another id, or the columns in another order: another hash.
    const auto h = design_hash(d);
    EXPECT_NE(
        design_hash(design_of("id,light_level,cycle_period\np1,0.1,23.999999999999996\np2,1e-300,24.5\n")),
        h);
    EXPECT_NE(
        design_hash(design_of("id,light_level,cycle_period\np1,0.1,23.999999999999996\nq2,1e-300,24\n")), h);
    // The cells are swapped along with the names, so each point still has the same settings; the
    // order of the columns alone changes the hash.
    EXPECT_NE(
        design_hash(design_of("id,cycle_period,light_level\np1,23.999999999999996,0.1\np2,24,1e-300\n")), h);
}

TEST(Design, AChunkReadsOnlyItsPointsButChecksAndHashesThemAll) {
    testing::TempDir dir;
    std::string text = "# a comment\nid,light_level,cycle_period\n";
    for (int p = 0; p < 23; ++p)
        text += "p" + std::to_string(p) + "," + std::to_string(p) + ".5,24\n" + (p == 7 ? "\n\n" : "");
    dir.write("d.csv", text);
    const Design whole = read_design("d.csv", short_base());
    for (std::size_t k = 1; k <= 4; ++k) {
        const Design part = read_design("d.csv", short_base(), k, 4);
        // The range counts from 0 and excludes its end, while k counts from 1.
        const auto [first, last] = chunk_rows({k, 4}, 23);
        ASSERT_EQ(part.points(), last - first);
        EXPECT_EQ(part.offset, first);
        EXPECT_EQ(part.total_points(), 23u);
        // A chunk's hash is that of the whole design, not of the rows it holds.
        EXPECT_EQ(design_hash(part), design_hash(whole));
        for (std::size_t p = 0; p < part.points(); ++p) {
            EXPECT_EQ(part.ids[p], whole.ids[first + p]);
            EXPECT_EQ(part.lines[p], whole.lines[first + p]);
            EXPECT_EQ(part.at(p, 0), whole.at(first + p, 0));
        }
    }
    // A repeated id, or a bad cell, in another chunk is still refused.
    dir.write("dup.csv", text + "p3,1,24\n");
    try {
        read_design("dup.csv", short_base(), 1, 4);
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "dup.csv:28: id 'p3' is already used on line 6");
    }
    dir.write("bad.csv", text + "p99,1,x\n");
    EXPECT_THROW(read_design("bad.csv", short_base(), 1, 4), InputError);
    // A first line of only a byte order mark (and blanks): the same chunks.
    for (const char* lead : {"\xEF\xBB\xBF\n", "\xEF\xBB\xBF  \r\n", "\xEF\xBB\xBF# c\n"}) {
        // Only ids are compared below, because the extra first line moves each point down by one
        // line.
        dir.write("bom.csv", lead + text);
        for (std::size_t k = 1; k <= 4; ++k)
            EXPECT_EQ(read_design("bom.csv", short_base(), k, 4).ids,
                      read_design("d.csv", short_base(), k, 4).ids)
                << k;
    }
}

TEST(Design, CheckRefusesWhatTheReaderRefuses) {
    Design d;
    d.columns = {"light_level"};
    d.add_point("a", std::vector<double>{1.0});
    // add_point takes the repeated id without an error; it is check_design that refuses it.
    d.add_point("a", std::vector<double>{2.0});
    EXPECT_THROW(check_design(d, short_base()), InputError);
    d.ids[1] = "b";
    EXPECT_NO_THROW(check_design(d, short_base()));
    d.columns = {"no_such_name"};
    EXPECT_THROW(check_design(d, short_base()), InputError);
}

TEST(Chunk, ParsesKOverNAndRefusesTheRest) {
    const Chunk c = parse_chunk("3/7");
    EXPECT_EQ(c.k, 3u);
    EXPECT_EQ(c.n, 7u);
    // Both numbers count from 1 and k may not exceed n; text left over after a valid start, as in
    // "1/2/3", is refused too.
    for (const char* bad : {"", "3", "0/4", "5/4", "1/0", "a/b", "1/2/3", "-1/4", "1 /4x"})
        EXPECT_THROW(parse_chunk(bad), InputError) << bad;
}

TEST(Chunk, SlicesCoverEveryPointOnceInOrderAndDifferByAtMostOne) {
    for (std::size_t points : {0u, 1u, 5u, 10u, 97u})
        for (std::size_t n : {1u, 2u, 3u, 10u, 13u}) {
            // The smallest size starts at the upper bound and the largest at 0, so the first slice
            // sets both. With more chunks than points some slices are empty: 5 points in 13 chunks
            // give sizes 0 and 1.
            std::size_t next = 0, smallest = points, largest = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                const auto [first, last] = chunk_rows({k, n}, points);
                // Each slice must start where the one before ended, which rules out gaps and
                // overlaps; the check after the loop makes the last one end at the number of
                // points.
                EXPECT_EQ(first, next);
                next = last;
                smallest = std::min(smallest, last - first);
                largest = std::max(largest, last - first);
            }
            EXPECT_EQ(next, points);
            EXPECT_LE(largest - smallest, 1u) << points << " points in " << n;
        }
}

TEST(Number, ShortestFormReadsBackAndOnlyWholeFiniteCellsParse) {
    // 5e-324 is the smallest positive double, so a tiny value must not be refused as out of range
    // the way 1e999 is.
    for (double v : {0.1, 24.0, 1e-5, -2.5e300, 26.400000000000002, 5e-324}) {
        double back = 0;
        ASSERT_TRUE(parse_number(number_text(v), back)) << v;
        EXPECT_EQ(back, v);
    }
    EXPECT_EQ(number_text(24.0), "24");
    double v = 0;
    // Several of these begin with a valid number, such as "1,5", "2x" and "1e"; a parser that
    // stopped at the first odd character would take them.
    for (const char* bad : {"", "nan", "-inf", "1,5", "2x", "1e", "--1"})
        EXPECT_FALSE(parse_number(bad, v)) << bad;
}

} // namespace
} // namespace vess::sweep
