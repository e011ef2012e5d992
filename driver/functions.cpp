/*
 * Fills the shared function table with nine entries, of which only tavrin03_b and writedata carry
 * a callable and only tavrin03_b a list of reads.
 */
#include "driver/detail/vessimor.hpp"
#include "model/tavrin03_b.hpp"
#include "observer/writedata.hpp"
#include "runtime/function_table.hpp"

namespace vess {

void register_functions() {
    FunctionTable& table = function_table();
    // vessimor is the first entry added, so finding it means an earlier call was here and the
    // entries are not added twice.
    if (table.try_find("vessimor")) return;
    table.add({"vessimor", 1, 0, 2, {}, {}, {}});
    table.add({"vessimor/WriteToFile", 101, 2, 0, {}, {}, {}});
    table.add({"tavrin03_b", 2, 2, 1, tavrin03_b, {}, tavrin03_b_reads()});
    table.add({"peturbation", 4, 1, 1, {}, {}, {}});
    table.add({"ld", 4, 1, 1, {}, {}, {}});
    table.add({"writedata", 1, 3, 1, {}, writedata, {}});
    table.add({"writedata/IntegrateData", 71, 3, 0, {}, {}, {}});
    table.add({"textread", 1, any_count, any_count, {}, {}, {}});
    table.add({"dataread", 1, any_count, any_count, {}, {}, {}});
}

} // namespace vess
