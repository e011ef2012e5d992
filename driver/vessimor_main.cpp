// Entry point: refuses command-line arguments, runs one simulation in the
// working directory and reports the first error on standard error with a
// non-zero exit status.
#include "driver/detail/vessimor.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/function_table.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

int main(int argc, char** argv) {
    (void)argv;
    // Stopped by SIGINT, SIGTERM or SIGHUP while writing, the program leaves
    // neither temporaries nor results of this run.
    vess::remove_temporaries_on_signals();
    try {
        vess::register_functions();
        // Refused without a throw (see argument_count_error): "--help" or
        // "--version" answered at once.
        const std::string refused =
            vess::argument_count_error(vess::function_table().find("vessimor"), argc - 1, 1);
        if (!refused.empty()) {
            std::fprintf(stderr, "%s\n", refused.c_str());
            std::fprintf(stderr, "vessimor takes no arguments: run it in a folder of description files "
                                 "(tavrin03_b.sts, .prm, .ldt, .out, .vals, .int, .ops); "
                                 "see 'man vessimor' for the files.\n");
            return 1;
        }
        vess::vessimor();
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Out of memory.\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
