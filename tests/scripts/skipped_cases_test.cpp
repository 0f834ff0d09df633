// scripts/skipped-cases, the last line of `make test`: the cases the test
// runs wrote down, grouped by what was missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

// Feeds two lists of skipped cases to the script and compares the whole report. A list line has
// three fields split by tabs: test program, case and reason. The reason's part before the colon
// names the group, and the rest ends the case's line. In the third row four lines fall under
// "without root", one of them a repeat, so the report counts 3.
TEST(SkippedCases, AreNamedByWhatWasMissingOrNoneAtAll) {
    const std::string dir = testenv::make_temp_dir();
    const std::string plain = dir + "/build/tests/", asan = dir + "/build-asan/tests/";
    const struct {
        const char* name;
        std::string plain_log, asan_log;  // "-": no such file
        std::string out;
    } cases[] = {
        {"no run wrote any", "-", "-", "skipped: none\n"},
        {"empty lists", "", "", "skipped: none\n"},
        {"grouped, in order of first appearance, each once",
         plain + "a_test\tA.One\twithout root: a tmpfs needs it\n" + plain +
             "b_test\tB.Two \"a case\"\twithout root\n" + plain +
             "b_test\tB.Two \"a case\"\twithout root\n",
         asan + "c_test\tC.Three\tin a sanitizer build: its shadow memory\n" + asan +
             "a_test\tA.One\twithout root: a tmpfs needs it\n",
         "skipped: 3 cases without root:\n"
         "  build-asan/tests/a_test A.One: a tmpfs needs it\n"
         "  build/tests/a_test A.One: a tmpfs needs it\n"
         "  build/tests/b_test B.Two \"a case\"\n"
         "skipped: 1 case in a sanitizer build:\n"
         "  build-asan/tests/c_test C.Three: its shadow memory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // The plain list is passed first, which puts its group ahead of the sanitizer one.
        for (const auto& [file, text] :
             {std::pair{"plain.txt", c.plain_log}, {"asan.txt", c.asan_log}}) {
            const std::string path = dir + "/" + file;
            // Clears the list of the row before, so that "-" leaves a path with no file behind it,
            // which the script must take like an empty list.
            std::remove(path.c_str());
            if (text != "-") testenv::write_file(path, text);
            args.push_back(path);
        }
        testenv::RunOptions opts;
        opts.program = std::string(SEGWATCH_SOURCE_DIR) + "/scripts/skipped-cases";
        // The report names programs relative to this directory: dir/build/tests/a_test appears as
        // build/tests/a_test.
        opts.cwd = dir;
        const testenv::RunResult r = testenv::run_segwatch(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
