// scripts/tmp-leftovers, the suite's last step, on a temporary directory of
// its own that other programs use too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

testenv::RunResult leftovers(const std::string& tmp, const std::string& list, bool compare) {
    testenv::RunOptions opts;
    opts.program = std::string(SEGWATCH_SOURCE_DIR) + "/scripts/tmp-leftovers";
    opts.env = {{"TMPDIR", tmp}};
    return testenv::run_segwatch(
        compare ? std::vector<std::string>{list, "compare"} : std::vector<std::string>{list}, opts);
}

// Only the suite's own names count, a live X server's lock is its own, and
// what was there before the run is not the run's.
TEST(TmpLeftovers, NamesWhatTheSuiteLeftAndNothingElse) {
    const std::string dir = testenv::make_temp_dir();
    const std::string tmp = dir + "/tmp", list = dir + "/before";
    std::filesystem::create_directories(tmp + "/segwatch-test-before");
    ASSERT_EQ(leftovers(tmp, list, false).status, 0);
    const testenv::RunResult clean = leftovers(tmp, list, true);
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "the test suite left nothing in " + tmp + "\n");

    // No process id reaches 2^22.
    for (const char* name : {"segwatch-test-abc123", "segwatch-fuzz-77.png", "mldbm-elf-x",
                             "perf_bench_peers.q1", "tmp.other", "unrelated"})
        testenv::write_file(tmp + "/" + name, "");
    testenv::write_file(tmp + "/.X97-lock", "    " + std::to_string(getpid()) + "\n");
    testenv::write_file(tmp + "/.X98-lock", "99999999\n");
    const testenv::RunResult left = leftovers(tmp, list, true);
    EXPECT_EQ(left.status, 1);
    EXPECT_EQ(left.out, "");
    EXPECT_EQ(left.err, "the test suite left in " + tmp + ":\n  " + tmp + "/.X98-lock\n  " + tmp +
                            "/mldbm-elf-x\n  " + tmp + "/perf_bench_peers.q1\n  " + tmp +
                            "/segwatch-fuzz-77.png\n  " + tmp + "/segwatch-test-abc123\n");
}

}  // namespace
