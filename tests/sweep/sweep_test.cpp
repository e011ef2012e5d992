// The point runner on real runs of the (shortened) example: rows in design
// order whatever the threads, a failing point recorded and passed over, an
// internal error stopping everything, chunks that merge into the whole,
// resume, kept points and the progress display.
#include "sweep/hash.hpp"
#include "sweep/sweep.hpp"
#include "tests/sweep/sweep_fixture.hpp"

#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace vess::sweep {
namespace {

using testing::design_of;
using testing::short_base;
using testing::TempDir;

// Twelve points; "bad" makes the solver give up at once.
const char* const twelve = "id,light_level,transcript1_removal_rate\n"
                           "a,0.5,0.2\nb,1,0.2\nc,2,0.2\nd,4,0.2\n"
                           "e,0.5,0.25\nbad,1,-1e10\nf,2,0.25\ng,4,0.25\n"
                           "h,0.5,0.3\ni,1,0.3\nj,2,0.3\nk,4,0.3\n";

// Reads a missing file as an empty string, which the internal-error test relies on when the
// partial file is gone. Binary mode keeps the bytes as written for the comparisons.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the design with default options apart from threads and chunk, and keeps the rows in memory.
// That the sink is finished is checked on every call, since a table without its end would
// otherwise be compared as if it were whole.
Table run_in_memory(const Design& d, std::size_t threads, Chunk chunk = {}) {
    SweepOptions o;
    o.threads = threads;
    o.chunk = chunk;
    MemoryTable sink;
    run_sweep(short_base(), d, o, sink);
    EXPECT_TRUE(sink.finished());
    return sink.table();
}

// Each good point is run again directly through vess::run with the same overrides, and its
// counters must be equal, not merely close: a sweep may not change how a point is solved.
TEST(Sweep, RowsHoldTheDirectRunsCountersAndTheFailureMessage) {
    const Design d = design_of(twelve);
    const Table t = run_in_memory(d, 1);
    ASSERT_EQ(t.rows.size(), 12u);
    // Columns are looked up by name because their positions depend on the design: the id comes
    // first, then one column for each design column, then the status and what follows it.
    const auto status = t.column("status"), steps = t.column("accepted_steps"),
               lu = t.column("lu_factorisations");
    ASSERT_NE(status, Table::npos);
    ASSERT_NE(lu, Table::npos);
    EXPECT_EQ(t.columns[0], (Column{"id", CellType::text}));
    EXPECT_EQ(t.columns[1], (Column{"light_level", CellType::number}));
    EXPECT_EQ(t.columns[steps].type, CellType::integer);
    for (std::size_t p = 0; p < 12; ++p) {
        const auto& row = t.rows[p];
        EXPECT_EQ(row[0], Cell(d.ids[p]));
        // Column 0 is the id, so design column 0 is table column 1.
        EXPECT_EQ(row[1], Cell(d.at(p, 0)));
        const std::string message = t.text(p, status);
        if (d.ids[p] == "bad") {
            EXPECT_TRUE(message.starts_with("ode15s: at t = ")) << message;
            EXPECT_NE(message.find("cannot be met"), std::string::npos) << message;
            // It names the value that is likely its cause, and no tolerance
            // looser than the point's own.
            EXPECT_NE(message.find("Likely cause: the parameter 'transcript1_removal_rate' = -1e+10"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("tighter than this run's RelTol = 0.01"), std::string::npos) << message;
            // The value that made it fail is warned of in its row.
            EXPECT_EQ(t.columns[status + 1].name, "warnings");
            EXPECT_NE(t.text(p, status + 1)
                          .find("warning: the parameter 'transcript1_removal_rate' = -1e+10 is below 0"),
                      std::string::npos)
                << t.text(p, status + 1);
            // Past the status and the warnings a failed point has only empty cells. Zeros there
            // could be taken for real counters.
            for (std::size_t c = status + 2; c < row.size(); ++c)
                EXPECT_TRUE(is_empty(row[c])) << t.columns[c].name;
            continue;
        }
        // The counters of the same point run on its own.
        const RunResult r = vess::run(short_base(), d.overrides(p));
        // Only points other than "bad" get this far, so one failure has not disturbed the points
        // run after it.
        EXPECT_EQ(message, "ok");
        EXPECT_EQ(t.text(p, status + 1), "");
        EXPECT_EQ(row[steps], count_cell(r.stats().accepted_steps));
        EXPECT_EQ(row[lu], count_cell(r.stats().lu_factorisations));
    }
}

TEST(Sweep, ThreadsGiveTheSequentialTableByteForByte) {
    const Design d = design_of(twelve);
    // The text includes the comment lines, so nothing in them may depend on the number of threads
    // either. Sixteen threads are more than the twelve points, which leaves some without work.
    const std::string sequential = table_text(run_in_memory(d, 1));
    for (std::size_t threads : {3u, 16u})
        EXPECT_EQ(table_text(run_in_memory(d, threads)), sequential) << threads << " threads";
}

// Five chunks do not divide twelve points evenly, so the slices differ in length and the
// boundaries are put to the test.
TEST(Sweep, ChunksHoldTheirSliceAndOnlyTheirChunkFactsAndDesignHashLinesDiffer) {
    const Design d = design_of(twelve);
    const Table whole = run_in_memory(d, 3);
    std::vector<std::vector<Cell>> rows;
    for (std::size_t k = 1; k <= 5; ++k) {
        const Table part = run_in_memory(d, 3, {k, 5});
        rows.insert(rows.end(), part.rows.begin(), part.rows.end());
        // The two extra lines are the chunk line and the facts line. All others keep the position
        // they have in the whole table, which lets the loop below compare them index by index.
        ASSERT_EQ(part.comments.size(), whole.comments.size() + 2);
        // first counts from 0 and last is one past the end, while the comment lines count from 1
        // and include the last point. For chunk 2 of 4 over twelve points, first = 3 and last = 6
        // are written as points 4-6 and as first=4 rows=3.
        const auto [first, last] = chunk_rows({k, 5}, 12);
        // A part's design hash covers its own points: an edit of another
        // chunk's point leaves it finished.
        for (std::size_t i = 0; i < whole.comments.size(); ++i)
            EXPECT_EQ(part.comments[i], whole.comments[i].starts_with("design-hash: ")
                                            ? "chunk-design-hash: fnv1a64=" + points_hash(d, first, last)
                                            : whole.comments[i]);
        EXPECT_EQ(part.comment("chunk"), std::to_string(k) + "/5 (points " + std::to_string(first + 1) + "-" +
                                             std::to_string(last) + " of 12)");
        // The facts line repeats the chunk line in a form that merging can parse, and it stands
        // last among the comments.
        EXPECT_EQ(part.comments.back(), "facts: chunk=" + std::to_string(k) +
                                            " chunks=5 first=" + std::to_string(first + 1) +
                                            " rows=" + std::to_string(last - first) + " points=12");
    }
    // The parts were appended in chunk order, so equality shows that the slices neither overlap
    // nor leave a gap.
    EXPECT_EQ(rows, whole.rows);
}

TEST(Sweep, ProvenanceNamesProgramFilesOptionsAndDesign) {
    const Design d = design_of(twelve);
    SweepOptions o;
    // Set on purpose, so that the solver line shows one value from the options beside two that
    // were not given here.
    o.run.reltol = 1e-4;
    MemoryTable sink;
    run_sweep(short_base(), d, o, sink);
    const Table& t = sink.table();
    EXPECT_EQ(t.comment("program"),
              std::string("vessimor-sweep ") + program_version() + " commit " + program_commit());
    EXPECT_EQ(t.comment("solver"), "reltol=1e-04 abstol=0.001 maxstep=1");
    EXPECT_EQ(t.comment("design-hash"), "fnv1a64=" + design_hash(d));
    EXPECT_EQ(t.comment("design"), "12 points; columns light_level transcript1_removal_rate");
    // Each comparison adds 0 or 1. The count of seven ties the test to the files that
    // short_base_folder() copies, so a file added to the example under that prefix changes it.
    std::size_t files = 0;
    for (const auto& c : t.comments) files += c.starts_with("description-file: tavrin03_b.");
    EXPECT_EQ(files, 7u);
    // The hash is taken again from the file on disk, so the line has to describe the file in the
    // shortened folder, with its appended overrides, and not the example it came from.
    EXPECT_NE(std::find(t.comments.begin(), t.comments.end(),
                        "description-file: tavrin03_b.vals fnv1a64=" +
                            file_hash(testing::short_base_folder() / "tavrin03_b.vals")),
              t.comments.end());
}

// Raises an internal error for the point whose light level is 4 and the
// transcript's removal rate 0.25 (point "g").
class FaultyAnalysis : public PointAnalysis {
public:
    // One text column, so the table has a place for the "x" that analyse() writes for each point
    // it accepts.
    std::vector<Column> columns() const override { return {{"probe", CellType::text}}; }
    // The same object serves all workers of a sweep; it is const and holds no state, so calls for
    // different points do not affect each other.
    void analyse(const RunResult& r, std::span<Cell> cells) const override {
        const auto& p = r.parameter_values();
        // The result is searched for the point's values, as no id is passed in. Both conditions
        // are needed: light level 4 also occurs in points d and k, and the rate 0.25 in e and f.
        // Exact comparison works because 4 and 0.25 have exact binary forms.
        if (r.environment_values()[5] == 4.0 && std::find(p.begin(), p.end(), 0.25) != p.end())
            throw InternalError("probe: broken invariant");
        cells[0] = std::string("x");
    }
};

TEST(Sweep, AnInternalErrorStopsTheSweepAndLeavesNoTableOnlyTheRowsBeforeIt) {
    const Design d = design_of(twelve);
    const FaultyAnalysis faulty;
    for (std::size_t threads : {1u, 4u}) {
        // A fresh folder for each thread count. The relative names below land in it, so rows left
        // by the first pass cannot be resumed by the second.
        TempDir dir;
        SweepOptions o;
        o.threads = threads;
        o.analysis = &faulty;
        // The error leaves run_sweep_to_file as an exception. A point that the solver gives up on
        // is treated differently: it becomes a row with its message, and the sweep goes on.
        EXPECT_THROW(run_sweep_to_file(short_base(), d, o, "t.tsv"), InternalError) << threads;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            left.push_back(e.path().filename().string());
        // Rows in design order up to the faulty point, for a rerun to
        // resume: on one thread all of them; on four those finished before
        // the fault stopped the workers, which may be none (then the
        // partial file goes too).
        if (threads == 1 || !left.empty()) {
            // The partial file is the only thing allowed to remain; a t.tsv here would present an
            // interrupted sweep as a finished one.
            EXPECT_EQ(left, std::vector<std::string>{".t.tsv.partial"}) << threads << " threads";
        }
        // When the workers stopped before any row was written there is no partial file, and this
        // is an empty string; the search for row g then finds nothing, as it should.
        const std::string rows = slurp(".t.tsv.partial");
        if (threads == 1) {
            // f comes directly before g in the design, so its row shows that a single thread wrote
            // everything up to the fault.
            EXPECT_NE(rows.find("\nf\t"), std::string::npos);
        }
        // The faulty point must not leave a row, or a rerun would resume after it and never run it
        // again.
        EXPECT_EQ(rows.find("\ng\t"), std::string::npos) << threads;
    }
}

TEST(Sweep, RerunOfAFinishedTableIsSkippedUnlessSomethingChanged) {
    TempDir dir;
    const Design d = design_of(twelve);
    SweepOptions o;
    o.threads = 2;
    EXPECT_FALSE(run_sweep_to_file(short_base(), d, o, "t.tsv").skipped);
    const auto first = slurp("t.tsv");
    // The write time tells a skipped run from one that wrote the same bytes once more, which a
    // comparison of the contents could not do.
    const auto written = std::filesystem::last_write_time("t.tsv");
    const FileSweep again = run_sweep_to_file(short_base(), d, o, "t.tsv");
    EXPECT_TRUE(again.skipped);
    // The summary counts the points run in this call, not the rows in the table.
    EXPECT_EQ(again.summary.points, 0u);
    EXPECT_EQ(std::filesystem::last_write_time("t.tsv"), written);
    // Other tolerances, another design: run again and replace the table.
    o.run.maxstep = 0.5;
    // The step limit is part of the solver line in the table's comments, so the finished table no
    // longer answers the request even though the design is the same.
    EXPECT_FALSE(run_sweep_to_file(short_base(), d, o, "t.tsv").skipped);
    EXPECT_NE(slurp("t.tsv"), first);
    const Design other = design_of("id,light_level\na,3\n");
    // The options are those of the run just before, so it is the design alone that makes the table
    // out of date. The new table has one row: nothing of the earlier twelve is carried over.
    EXPECT_FALSE(run_sweep_to_file(short_base(), other, o, "t.tsv").skipped);
    EXPECT_EQ(read_table("t.tsv").rows.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(".t.tsv.partial"));
}

// A table cut after some rows (at a line break or inside a row), or left
// in the partial file by a killed run, is resumed after its last whole row
// in design order; rows of another sweep or out of order are not kept.
TEST(Sweep, AnUnfinishedTableIsResumedAfterItsLastWholeRowNeverKept) {
    TempDir dir;
    const Design d = design_of(twelve);
    SweepOptions o;
    o.threads = 3;
    // An uninterrupted run gives the reference text. The cases below cut pieces out of it, and
    // each resumed table has to equal it byte for byte.
    run_sweep_to_file(short_base(), d, o, "whole.tsv");
    const std::string whole = slurp("whole.tsv");
    // Starts at the header row, found by the line break before "id", and steps over one line more
    // than `rows` because the header is the first. Thus row_end(0) is the first byte of row a, and
    // row_end(7) is the byte after row f, since "bad" is the sixth row.
    const auto row_end = [&](std::size_t rows) { // the byte after `rows` rows
        std::size_t at = whole.find("\nid\t") + 1;
        for (std::size_t r = 0; r <= rows; ++r) at = whole.find('\n', at) + 1;
        return at;
    };
    // The text is written to the named file before the rerun; resumed is the number of rows the
    // rerun may take over from it.
    struct Case {
        const char* what;
        std::string file, text;
        std::size_t resumed;
    };
    // In the copied-row case the lines run a, b, c, d, c, bad and so on. The fifth should be e, so
    // only four rows are kept, although the seven after it are in their right places. In the torn
    // cases the piece of a row without its line break is dropped and that point is run again.
    const Case cases[] = {
        {"cut after 7 rows", "t.tsv", whole.substr(0, row_end(7)), 7},
        {"torn inside row 8", "t.tsv", whole.substr(0, row_end(7) + 5), 7},
        {"killed run's rows", ".t.tsv.partial", whole.substr(0, row_end(4) + 3), 4},
        {"row 3 copied over row 5, end line cut", "t.tsv",
         whole.substr(0, row_end(4)) + whole.substr(row_end(2), row_end(3) - row_end(2)) +
             whole.substr(row_end(5), row_end(12) - row_end(5)),
         4},
        {"another sweep's rows", ".t.tsv.partial", "# vessimor-sweep table\nid\n" + whole.substr(row_end(0)),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise the finished table of the previous case would still be there, and a case that
        // plants only the partial file would be skipped instead of resumed.
        std::filesystem::remove("t.tsv");
        std::ofstream(c.file, std::ios::binary) << c.text;
        // A reader refuses the same file that a rerun can go on from: without its end line a table
        // is not taken as whole.
        EXPECT_THROW(read_table(c.file), InputError);
        const FileSweep r = run_sweep_to_file(short_base(), d, o, "t.tsv");
        EXPECT_FALSE(r.skipped);
        EXPECT_EQ(r.resumed, c.resumed);
        // Only the remaining points are run: 12 - 7 = 5 after a cut behind row 7, and all twelve
        // where no row could be kept.
        EXPECT_EQ(r.summary.points, 12 - c.resumed);
        // Equal bytes mean that the end line also comes out right, so the rows taken over count
        // towards its hash like the new ones.
        EXPECT_EQ(slurp("t.tsv"), whole);
        EXPECT_FALSE(std::filesystem::exists(".t.tsv.partial"));
    }
    // A point to keep added on a finished table is run for its folder.
    o.keep = {"c"};
    // The table itself is still finished and is left alone. The point is run a second time just
    // for its result folder, and kept_again counts it.
    const FileSweep again = run_sweep_to_file(short_base(), d, o, "t.tsv");
    EXPECT_TRUE(again.skipped);
    EXPECT_EQ(again.kept_again, 1u);
    EXPECT_TRUE(std::filesystem::exists("points/c/Time"));
    EXPECT_EQ(slurp("t.tsv"), whole);
}

TEST(Sweep, AFinishedTableWhoseLinesAreNotWhatItsEndLineCoversIsNeitherReadNorResumed) {
    TempDir dir;
    const Design d = design_of(twelve);
    SweepOptions o;
    o.threads = 3;
    run_sweep_to_file(short_base(), d, o, "whole.tsv");
    const std::string whole = slurp("whole.tsv");
    // The offset of the c that begins the row. The light level is two bytes further on, after the
    // tab, so the cases replace the single character at row + 2.
    const auto row = whole.find("\nc\t2\t") + 1; // point c, light level 2
    const auto end = whole.rfind("# end: ");
    // Rebuilds the end line of the earlier kind, whose hash covers the ids alone. They have to be
    // added in design order, with "bad" between e and f.
    Fnv1a64 ids;
    for (const char* id : {"a", "b", "c", "d", "e", "bad", "f", "g", "h", "i", "j", "k"}) add_id(ids, id);
    const std::string earlier = whole.substr(0, end) + "# end: rows 12, ids fnv1a64=" + ids.hex() + "\n";
    // message is a part of what read_table says; where it is empty, the file is expected to be
    // readable.
    struct Case {
        const char* what;
        std::string text, message; // read_table's message; empty: read
    };
    // The end line holds a hash of all that stands above it, so an edited value, an added comment
    // line and a copied row are found in the same way. The earlier kind cannot notice an edited
    // value as long as the ids stay, which is why both of its cases can be read; the rerun below
    // still does not accept them.
    const Case cases[] = {
        {"a design value edited, id kept", whole.substr(0, row + 2) + "7" + whole.substr(row + 3),
         "but the lines above it make"},
        {"a provenance line edited", "# note: mine\n" + whole, "but the lines above it make"},
        {"row 3 copied over row 5",
         [&] {
             const auto r3 = whole.find("\nc\t") + 1, r4 = whole.find("\nd\t") + 1,
                        r5 = whole.find("\ne\t") + 1, r6 = whole.find("\nbad\t") + 1;
             return whole.substr(0, r5) + whole.substr(r3, r4 - r3) + whole.substr(r6);
         }(),
         "but the lines above it make"},
        {"the end line of another table", whole.substr(0, end) + "# end: rows 12, content fnv1a64=0\n",
         "it covers every line above it: the comment lines, the header row and every cell of every row"},
        {"an end line of the earlier kind (ids only)", earlier, ""},
        {"an end line of the earlier kind, a value edited",
         earlier.substr(0, row + 2) + "7" + earlier.substr(row + 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream("t.tsv", std::ios::binary) << c.text;
        if (c.message.empty()) {
            EXPECT_EQ(read_table("t.tsv").rows.size(), 12u);
        } else {
            try {
                read_table("t.tsv");
                ADD_FAILURE() << "read";
            } catch (const InputError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
        // A rerun does not take it as done, nor its rows as kept: it stops
        // (under the same header) or starts anew (under another).
        const bool same_header = c.text.starts_with(whole.substr(0, whole.find("\na\t") + 1));
        // Under the same header the file looks like this sweep's own table, and running on could
        // overwrite an edit that somebody made. So the rerun stops and asks for --restart. The
        // added note changes the header, and that file is simply replaced.
        if (same_header) {
            try {
                run_sweep_to_file(short_base(), d, o, "t.tsv");
                ADD_FAILURE() << "resumed";
            } catch (const InputError& e) {
                EXPECT_NE(std::string(e.what()).find("give --restart to run the table anew"),
                          std::string::npos)
                    << e.what();
            }
            // A refusal must leave the file exactly as it was found.
            EXPECT_EQ(slurp("t.tsv"), c.text);
        }
        SweepOptions restart = o;
        restart.restart = true;
        // Where the header differs, plain options are enough. Either way all twelve points are
        // run, so no row of the doubtful file finds its way into the new table.
        const FileSweep r = run_sweep_to_file(short_base(), d, same_header ? restart : o, "t.tsv");
        EXPECT_FALSE(r.skipped);
        EXPECT_EQ(r.summary.points, 12u);
        EXPECT_EQ(slurp("t.tsv"), whole);
    }
}

TEST(Sweep, MoreThreadsThanTheMachineStartsRunAll) {
    const Design d = design_of(twelve);
    // Far more threads than points, and more than a system may be willing to start. The request
    // has to end in the ordinary table, not in an error.
    EXPECT_EQ(table_text(run_in_memory(d, 40000)), table_text(run_in_memory(d, 1)));
}

TEST(Sweep, KeptPointsGetTheirFullResultFoldersAndNoOtherFileIsWritten) {
    TempDir dir;
    const Design d = design_of(twelve);
    SweepOptions o;
    o.threads = 3;
    // One point that succeeds and one that fails, to show that asking to keep a failed point is
    // not an error in itself.
    o.keep = {"c", "bad"};
    o.keep_folder = "kept";
    run_sweep_to_file(short_base(), d, o, "t.tsv");
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        top.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"kept", "t.tsv"}));
    // The failed point has nothing to keep.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("kept"), {}), 1);
    ASSERT_TRUE(std::filesystem::exists("kept/c/Time"));
    // Index 2 is point c, the third row of the design.
    const RunResult r = vess::run(short_base(), d.overrides(2));
    std::size_t lines = 0;
    for (char ch : slurp("kept/c/Time")) lines += ch == '\n';
    // The Time file has one line for each row of the direct run, so the folder holds the full
    // result and not a shortened one.
    EXPECT_EQ(lines, r.rows());

    o.keep = {"zz"};
    // An id that the design does not have is refused, so a misspelt name cannot pass unnoticed as
    // a point that was never kept.
    EXPECT_THROW(run_sweep_to_file(short_base(), d, o, "u.tsv"), InputError);
}

TEST(Table, DroppedUnfinishedLeavesNothingAndReadsBackWhatItWrote) {
    TempDir dir;
    {
        // The folder sub does not exist yet; the table makes it. This block ends without finish(),
        // so the destructor has to remove the partial file and t.tsv must never appear.
        TableFile t("sub/t.tsv");
        const std::vector<std::string> comments{"k: v"};
        const std::vector<Column> columns{{"id", CellType::text}, {"x", CellType::number}};
        t.begin(comments, columns);
        t.row(std::vector<Cell>{std::string("1"), 2.0});
        EXPECT_TRUE(std::filesystem::exists("sub/.t.tsv.partial"));
    }
    EXPECT_FALSE(std::filesystem::exists("sub/t.tsv"));
    EXPECT_FALSE(std::filesystem::exists("sub/.t.tsv.partial"));
    {
        TableFile t("sub/t.tsv");
        const std::vector<std::string> comments{"k: v"};
        const std::vector<Column> columns{{"id", CellType::text}, {"x", CellType::text}};
        t.begin(comments, columns);
        // A tab or a line break inside a cell would split it into further cells or rows when read
        // back; clean_cell turns each into a space.
        t.row(std::vector<Cell>{std::string("1"), clean_cell("a\tb\nc")});
        // Only now does the table get its end line and its final name.
        t.finish();
    }
    // The hash is written out as a constant, so a change to what the end line covers, or to how it
    // is computed, shows up here even if writer and reader change together.
    EXPECT_EQ(slurp("sub/t.tsv"),
              "# k: v\nid\tx\n1\ta b c\n# end: rows 1, content fnv1a64=6ea940157cd413ad\n");
    const Table back = read_table("sub/t.tsv");
    EXPECT_EQ(back.comment("k"), "v");
    EXPECT_EQ(back.rows, (std::vector<std::vector<Cell>>{{std::string("1"), std::string("a b c")}}));
    // Typed cells as text: numbers in their shortest exact form, counts in
    // decimal, flags yes/no, nothing where a cell is empty.
    Table typed;
    // No comment lines are set, so the text begins directly with the header row.
    typed.columns = {
        {"id", CellType::text}, {"n", CellType::number}, {"k", CellType::integer}, {"f", CellType::flag}};
    typed.rows = {{std::string("a"), 0.1, Cell(std::int64_t{-3}), true},
                  {std::string("b"), 1e-5, Cell(), false}};
    EXPECT_TRUE(table_text(typed).starts_with("id\tn\tk\tf\na\t0.1\t-3\tyes\nb\t1e-05\t\tno\n# end: "));
    // The row with a single cell is the fourth line of the file: the comment and the header count
    // too, so the number in the message is the one an editor shows.
    std::ofstream("bad.tsv") << "# c\nid\tx\n1\t2\n3\n";
    try {
        read_table("bad.tsv");
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "bad.tsv:4: expected 2 tab-separated cells as in the header row, found 1");
    }
}

// Gives each test a folder with the whole table and the same sweep in four parts of three points:
// a-c, d-bad, f-h and i-k. Tests may damage their copies freely, since SetUp writes them anew for
// the next one.
class Merge : public ::testing::Test {
protected:
    void SetUp() override {
        design_ = design_of(twelve);
        SweepOptions o;
        o.threads = 2;
        run_sweep_to_file(short_base(), design_, o, "whole.tsv");
        // The options are shared with the whole run apart from the chunk, so that the parts carry
        // the same comment lines and belong to one sweep.
        for (std::size_t k = 1; k <= 4; ++k) {
            o.chunk = {k, 4};
            run_sweep_to_file(short_base(), design_, o, part(k));
        }
    }
    static std::string part(std::size_t k) { return "part" + std::to_string(k) + ".tsv"; }
    // Returns the message of a merge that has to fail, and checks that no output was left. It must
    // therefore be called before any merge in the same test succeeds. If the merge goes through,
    // the failure is recorded and an empty string returned.
    std::string merge_error(std::vector<std::filesystem::path> parts) {
        try {
            merge_parts(parts, "merged.tsv");
        } catch (const InputError& e) {
            EXPECT_FALSE(std::filesystem::exists("merged.tsv"));
            return e.what();
        }
        ADD_FAILURE() << "merged";
        return {};
    }
    // Made before SetUp runs, so the relative file names of the fixture and its tests lie in this
    // folder.
    TempDir dir_;
    Design design_;
};

TEST_F(Merge, PartsInAnyOrderGiveTheWholeTableByteForByte) {
    // The order of the arguments does not matter, as the place of each part is taken from its
    // facts line.
    merge_parts(std::vector<std::filesystem::path>{part(3), part(1), part(4), part(2)}, "merged.tsv");
    EXPECT_EQ(slurp("merged.tsv"), slurp("whole.tsv"));
    EXPECT_FALSE(std::filesystem::exists(".merged.tsv.partial"));
}

TEST_F(Merge, RefusesARowCopiedInFromAnotherPartAndAnOutputOverAPart) {
    // Part 2's first row copied over part 3's first: counts agree, ids not.
    const std::string two = slurp(part(2)), three = slurp(part(3));
    // Returns the first data row as a half-open range of bytes: from just after the header's line
    // break to just after the row's own.
    const auto first_row = [](const std::string& t) {
        const auto at = t.find('\n', t.find("\nid\t") + 1) + 1;
        return std::pair{at, t.find('\n', at) + 1};
    };
    const auto [a2, b2] = first_row(two);
    const auto [a3, b3] = first_row(three);
    // Both texts were read before this, so part 3 can be overwritten from them. Its facts line
    // still announces three rows and three are there; only the content has changed.
    std::ofstream(part(3), std::ios::binary)
        << three.substr(0, a3) + two.substr(a2, b2 - a2) + three.substr(b3);
    const auto message = merge_error({part(1), part(2), part(3), part(4)});
    EXPECT_NE(message.find("part3.tsv:"), std::string::npos) << message;
    EXPECT_NE(message.find("copied in from another table"), std::string::npos) << message;
    // Put back, so that the next refusal can only come from the output path.
    std::ofstream(part(3), std::ios::binary) << three;
    try {
        merge_parts(std::vector<std::filesystem::path>{part(1), part(2), part(3), part(4)}, part(1));
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "part1.tsv: is also an input of this command (a part table); write it elsewhere");
    }
    // Besides the missing chunk this shows that the refused merge left part 1 readable, though it
    // had been named as the output.
    EXPECT_EQ(merge_error({part(1), part(2), part(3)}), "merge: 1 of 4 chunks missing: 4");
}

TEST_F(Merge, RefusesMissingDoubledForeignAndNonParts) {
    EXPECT_EQ(merge_error({part(1), part(4)}), "merge: 2 of 4 chunks missing: 2, 3");
    // The second path is named as the offender and the first as the one already given. Here both
    // are the same file; with the copy below they differ, which shows that a part is known by its
    // chunk and not by its file name.
    EXPECT_EQ(merge_error({part(1), part(2), part(3), part(4), part(2)}),
              "part2.tsv: chunk 2/4 is already given as part2.tsv");
    std::filesystem::copy_file(part(2), "copy.tsv");
    EXPECT_EQ(merge_error({part(1), part(2), part(3), part(4), "copy.tsv"}),
              "copy.tsv: chunk 2/4 is already given as part2.tsv");
    EXPECT_NE(merge_error({part(1), part(2), part(3), "whole.tsv"}).find("whole.tsv: not a part table"),
              std::string::npos);
    // Chunk 3 of another design, and a part of a sweep in 3 chunks.
    SweepOptions o;
    // The foreign part has the right chunk number and count, so only the comparison of the sweeps
    // themselves can tell it apart.
    o.chunk = {3, 4};
    run_sweep_to_file(short_base(), design_of("id,light_level\na,1\nb,2\nc,3\nd,4\n"), o, "foreign.tsv");
    EXPECT_NE(merge_error({part(1), part(2), "foreign.tsv", part(4)})
                  .find("foreign.tsv: part of another sweep than part1.tsv"),
              std::string::npos);
    // Same design, but cut into three, so its third slice covers other points than chunk 3 of 4.
    o.chunk = {3, 3};
    run_sweep_to_file(short_base(), design_, o, "third.tsv");
    EXPECT_EQ(merge_error({part(1), part(2), "third.tsv", part(4)}),
              "third.tsv: chunk 3/3 of a sweep in 3 chunks, but part1.tsv is one of 4");
    EXPECT_NE(merge_error({part(1), "absent.tsv"}).find("absent.tsv: cannot be read"), std::string::npos);
}

TEST_F(Merge, ReadsTheFactsLineAndRefusesAPartWithoutOrWithOneThatDisagrees) {
    // Part 2 with its facts line edited, dropped or doubled, or its rows
    // cut.
    const std::string two = slurp(part(2));
    // Chunk 2 of 4 over twelve points: three rows starting at the fourth, which are d, e and bad.
    const std::string facts = "# facts: chunk=2 chunks=4 first=4 rows=3 points=12\n";
    const auto at = two.find(facts);
    ASSERT_NE(at, std::string::npos) << two;
    // Rewrites part 2 with the given text in place of its facts line, always starting from the
    // untouched copy, so the cases do not add up.
    const auto with = [&](const std::string& line) {
        std::ofstream(part(2), std::ios::binary) << two.substr(0, at) + line + two.substr(at + facts.size());
    };
    // The line breaks before the facts line, plus one, give its line number counted from 1.
    const std::string where =
        "part2.tsv:" + std::to_string(std::count(two.begin(), two.begin() + at, '\n') + 1);
    // Every one of these edits also breaks the hash in the end line, yet the expected message is
    // about the facts: they are checked first, so the reader learns the more precise reason. With
    // the line doubled, the second copy is the one reported, hence the + 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "part2.tsv: a part table without its facts line (written by an earlier vessimor-sweep; run its "
             "chunk "
             "again with this one)"},
        {"# facts: chunk=2 chunks=4 first=5 rows=3 points=12\n",
         where + ": facts line 'facts: chunk=2 chunks=4 first=5 rows=3 points=12' (expected 'facts: chunk=K "
                 "chunks=N "
                 "first=A rows=R points=P' of chunk K of N)"},
        {"# facts: chunk=2 chunks=4 first=4 rows=3\n",
         where + ": facts line 'facts: chunk=2 chunks=4 first=4 rows=3' (expected 'facts: chunk=K chunks=N "
                 "first=A "
                 "rows=R points=P' of chunk K of N)"},
        {"# facts: chunk=2 chunks=4 first=4 rows=3 points=12 rows=3\n",
         where + ": facts line 'facts: chunk=2 chunks=4 first=4 rows=3 points=12 rows=3' (expected 'facts: "
                 "chunk=K chunks=N first=A rows=R points=P' of chunk K of N)"},
        {facts + facts, "part2.tsv:" + std::to_string(std::count(two.begin(), two.begin() + at, '\n') + 2) +
                            ": a second facts line"},
    };
    for (const auto& [line, message] : cases) {
        with(line);
        EXPECT_EQ(merge_error({part(1), part(2), part(3), part(4)}), message) << line;
    }
    // Fewer rows than the facts line announces: part 2's last row gone,
    // its end line made anew for the rows left.
    const auto end_at = two.rfind("# end: ");
    // The byte before the end line is the last row's own line break; searching from one byte
    // further back finds the break in front of that row.
    const auto last_row = two.rfind('\n', end_at - 2) + 1;
    ASSERT_TRUE(two.compare(last_row, 4, "bad\t") == 0) << two.substr(last_row);
    // A valid end line for the two rows left, so the hash no longer gives the cut away and the
    // count in the facts line has to.
    Fnv1a64 content;
    content.add(two.substr(0, last_row));
    std::ofstream(part(2), std::ios::binary) << two.substr(0, last_row) + "# " + end_line(2, content) + "\n";
    EXPECT_EQ(merge_error({part(1), part(2), part(3), part(4)}),
              "part2.tsv: 2 rows, but its facts line announces 3");
    // The chunk line edited: the end line covers it; made anew for it, the
    // merge goes on (no merged table holds a chunk line).
    std::string chunk_edited = two;
    // Both texts are 18 characters long, so the line keeps its length and nothing after it moves.
    chunk_edited.replace(chunk_edited.find("(points 4-6 of 12)"), 18, "(points 1-9 of 99)");
    std::ofstream(part(2), std::ios::binary) << chunk_edited;
    EXPECT_NE(merge_error({part(1), part(2), part(3), part(4)}).find("but the lines above it make"),
              std::string::npos);
    const auto chunk_end = chunk_edited.rfind("# end: ");
    Fnv1a64 edited;
    edited.add(chunk_edited.substr(0, chunk_end));
    std::ofstream(part(2), std::ios::binary)
        << chunk_edited.substr(0, chunk_end) + "# " + end_line(3, edited) + "\n";
    // A design value edited, its id kept; the end line of an earlier
    // version (which hashed the ids only) over the part's own rows.
    std::string value_edited = two;
    ASSERT_NE(value_edited.find("\nd\t4\t"), std::string::npos) << two;
    // The three bytes skipped are the line break, the d and the tab, which leaves the light level
    // 4 to become 7.
    value_edited.replace(value_edited.find("\nd\t4\t") + 3, 1, "7");
    std::ofstream(part(2), std::ios::binary) << value_edited;
    EXPECT_NE(merge_error({part(1), part(2), part(3), part(4)})
                  .find("(it covers every line above it: the comment lines, the header row and every cell of "
                        "every row; one was added, removed or edited, or copied in from another table)"),
              std::string::npos);
    Fnv1a64 ids;
    for (const char* id : {"d", "e", "bad"}) add_id(ids, id);
    // read_table accepts an end line of this kind, but a merge does not: it would vouch for values
    // that the hash never covered.
    std::ofstream(part(2), std::ios::binary)
        << two.substr(0, end_at) + "# end: rows 3, ids fnv1a64=" + ids.hex() + "\n";
    EXPECT_NE(merge_error({part(1), part(2), part(3), part(4)})
                  .find("an end line of an earlier vessimor-sweep, which covers only the rows' ids"),
              std::string::npos);
    // With part 2 restored the merge succeeds, so none of the refusals above changed the other
    // parts.
    std::ofstream(part(2), std::ios::binary) << two;
    merge_parts(std::vector<std::filesystem::path>{part(1), part(2), part(3), part(4)}, "merged.tsv");
    EXPECT_EQ(slurp("merged.tsv"), slurp("whole.tsv"));
}

// Plays a sweep of ten points against a made-up clock and returns what was printed. times[0] is
// the start, each value in between is one update, and the last is the finish, so the output does
// not depend on how fast the test runs.
std::string progress_text(ProgressMode mode, const std::vector<double>& times) {
    std::FILE* f = std::tmpfile();
    std::size_t tick = 0;
    {
        // The clock reads tick by reference, so moving the loop counter moves the time. After the
        // loop tick is the last index, which finish() then sees.
        ConsoleProgress p(mode, f, [&] { return times[std::min(tick, times.size() - 1)]; });
        p.start(10);
        // The failure count is made up as a quarter of the points done, rounded down: 5 / 4 = 1 in
        // the line for the fifth point.
        for (tick = 1; tick < times.size() - 1; ++tick) p.update(tick, tick / 4);
        p.finish(10, 2);
    }
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
}

TEST(Progress, PlainLinesEveryFewSecondsBarInPlaceNothingWhenQuiet) {
    // Points finish at 1 s, 2 s, ... 9 s; the sweep ends at 10 s.
    const std::vector<double> t{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The updates at 1 to 4 s print nothing. At 5 s, 5 points in 5 s make 1.0/s, and the other 5
    // need 5 s more. The last line gives the time taken, not the time left.
    EXPECT_EQ(progress_text(ProgressMode::lines, t),
              "vessimor-sweep: 5/10 points, 1 failed, 1.0/s, 5 s left\n"
              "vessimor-sweep: 10/10 points, 2 failed, 1.0/s, 10 s\n");
    const auto bar = progress_text(ProgressMode::bar, t);
    // The bar has 30 places, so 5 of 10 points fill 15. The carriage return takes the cursor back
    // to the start, and each state is drawn over the one before.
    EXPECT_NE(bar.find("\r[###############...............] 5/10 points, 1 failed, 1.0/s, 5 s left"),
              std::string::npos);
    // The last text is shorter than the one it covers, so the erase-to-end-of-line sequence clears
    // the rest, and only then comes the line break.
    EXPECT_TRUE(
        bar.ends_with("\r[##############################] 10/10 points, 2 failed, 1.0/s, 10 s\x1b[K\n"))
        << bar;
    EXPECT_EQ(progress_text(ProgressMode::quiet, t), "");
    // A sweep shorter than the interval prints no line.
    EXPECT_EQ(progress_text(ProgressMode::lines, {0, 0.5, 1, 1}), "");
    // 3725 s is 3600 + 2 * 60 + 5. The hours are left out when there are none, as the 125 s below
    // show.
    EXPECT_EQ(format_duration(3725), "1:02:05");
    EXPECT_EQ(format_duration(125), "2:05");
}

} // namespace
} // namespace vess::sweep
