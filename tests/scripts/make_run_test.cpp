// The README's first command, `scripts/run`, and `make run`, as a new user
// without a display tries them: the build tree of this test run is already
// built, so only the run itself takes time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR and SEGWATCH_BUILD_DIR"
#endif

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Case {
    std::string name;
    bool through_make;              // `make run ARGS=...`, else scripts/run
    std::vector<std::string> args;  // with {dir} for the test's directory
    bool stale_picture;             // a picture of an earlier run lies there
    int status;                     // make's: its recipe's, or 2 for any failure
    std::string out_has;            // on standard output, or empty
    std::string err_has;            // on standard error, or empty
    bool opens_server;              // a private X server was started
    bool picture_told;              // "the window is in" PICTURE
    std::string written;            // a file that must now hold a PNG, {dir} replaced
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, dir);
    return text;
}

TEST(MakeRun, WithoutADisplayHonoursTheArguments) {
    const Case cases[] = {
        {"version", true, {"--version"}, true, 0, "segwatch 1.0.0\n", "", false, false, ""},
        {"help", false, {"--help"}, false, 0, "usage: segwatch", "", false, false, ""},
        {"bad geometry",
         true,
         {"--geometry", "1x1"},
         false,
         2,
         "",
         "error: invalid --geometry '1x1'",
         false,
         false,
         ""},
        {"own screenshot",
         true,
         {"--screenshot", "{dir}/mine.png"},
         false,
         0,
         "",
         "screenshot written to {dir}/mine.png",
         true,
         false,
         "{dir}/mine.png"},
        {"own screenshot after a picture",
         false,
         {"--quiet", "--screenshot={dir}/sub/mine.png"},
         true,
         0,
         "",
         "",
         true,
         false,
         "{dir}/sub/mine.png"},
        {"a name with a space",
         false,
         {"--screenshot", "{dir}/my shot.png"},
         false,
         0,
         "",
         "screenshot written to {dir}/my shot.png",
         true,
         false,
         "{dir}/my shot.png"},
        {"a window",
         true,
         {"--logic", "--screenshot", "{dir}/ignored.png"},
         false,
         0,
         "the window is in {dir}/segwatch.png\n",
         "",
         true,
         true,
         "{dir}/segwatch.png"},
        {"a window from the script",
         false,
         {},
         false,
         0,
         "the window is in {dir}/segwatch.png\n",
         "",
         true,
         true,
         "{dir}/segwatch.png"},
        {"a window that fails",
         true,
         {"--logging", "/dev/full/run.csv"},
         true,
         2,
         "",
         "error: ",
         true,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        const std::string picture = dir + "/segwatch.png";
        if (c.stale_picture) testenv::write_file(picture, "an earlier run's picture");

        testenv::RunOptions opts;
        opts.unset = {"DISPLAY", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"};
        opts.timeout_s = 120;
        std::vector<std::string> words;
        if (c.through_make) {
            opts.program = "/usr/bin/make";
            opts.cwd = SEGWATCH_SOURCE_DIR;
            std::string args;
            for (const std::string& a : c.args) {
                if (!args.empty()) args += ' ';
                args += with_dir(a, dir);
            }
            words = {"run", std::string("BUILD=") + SEGWATCH_BUILD_DIR, "JOBS=2",
                     "PICTURE=" + picture, "ARGS=" + args};
        } else {
            opts.program = std::string(SEGWATCH_SOURCE_DIR) + "/scripts/run";
            opts.env = {{"BUILD", SEGWATCH_BUILD_DIR}, {"JOBS", "2"}, {"PICTURE", picture}};
            for (const std::string& a : c.args)
                words.push_back(with_dir(a, dir));
        }
        const testenv::RunResult r = testenv::run_segwatch(words, opts);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, with_dir(c.out_has, dir))) << r.out;
        EXPECT_TRUE(contains(r.err, with_dir(c.err_has, dir))) << r.err;
        EXPECT_EQ(contains(r.out, "private X server"), c.opens_server) << r.out;
        EXPECT_EQ(contains(r.out, "the window is in"), c.picture_told) << r.out;
        // The picture of a run without a display is announced once.
        if (c.picture_told) {
            EXPECT_FALSE(contains(r.err, "screenshot written to")) << r.err;
        }
        if (!c.written.empty()) {
            const std::string png = testenv::read_file(with_dir(c.written, dir));
            EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.written;
        }
        // A picture is only where it was asked for; an earlier one is not
        // passed off as this run's.
        if (!c.picture_told && c.opens_server && !c.stale_picture) {
            EXPECT_FALSE(std::filesystem::exists(picture));
        }
        if (c.stale_picture && !c.opens_server) {
            EXPECT_EQ(testenv::read_file(picture), "an earlier run's picture");
        }

        // The build says a line per step and nothing of its own progress.
        EXPECT_TRUE(contains(r.out, std::string("compiling ") + SEGWATCH_BUILD_DIR + "/segwatch\n"))
            << r.out;
        for (const std::string& line : testenv::lines_of(r.out))
            EXPECT_FALSE(contains(line, "Built target") || contains(line, "%]") ||
                         contains(line, "install-deps") || contains(line, "directory"))
                << line;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
