// A whole screenshot run under valgrind's memcheck: start-up, drawing, the
// logging thread, the capture and the PNG file, with no memory error and no
// block definitely lost.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

namespace {

std::string valgrind_path() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/valgrind";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// A binary built with a sanitizer cannot run under valgrind.
bool sanitized_binary() {
    const std::string binary = testenv::read_file(testenv::segwatch_path());
    return binary.find("__asan_init") != std::string::npos ||
           binary.find("__tsan_init") != std::string::npos;
}

TEST(Memcheck, ScreenshotRunIsClean) {
    const std::string valgrind = valgrind_path();
    if (valgrind.empty()) GTEST_SKIP() << "without valgrind";
    if (sanitized_binary())
        GTEST_SKIP() << "in a sanitizer build: valgrind cannot run a sanitized program";
    const std::string dir = testenv::make_temp_dir();
    const std::string shot = dir + "/shot.png", report = dir + "/memcheck.txt";
    rel::ChildOptions opts;
    opts.program = valgrind;
    rel::Child run({"--leak-check=full", "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                    "--log-file=" + report, testenv::segwatch_path(), "--screenshot", shot},
                   opts);
    // Ten to fifty times slower under valgrind: seconds still, not minutes.
    ASSERT_TRUE(run.wait_exit()) << "no end under valgrind";
    const std::string text = testenv::read_file(report);
    EXPECT_EQ(run.term_signal(), 0);
    EXPECT_EQ(run.status(), 0) << run.err() << "\n" << text;
    EXPECT_EQ(run.err(), "screenshot written to " + shot + "\n");
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
    const size_t lost = text.find("definitely lost:");
    if (lost != std::string::npos) {
        EXPECT_EQ(text.compare(lost, 28, "definitely lost: 0 bytes in "), 0) << text;
    }
    // The leak figures, without valgrind's line prefixes.
    std::string figures;
    for (const std::string& line : rel::split(text, '\n')) {
        size_t at = line.find(" lost: ");
        if (at == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ', line.find("==", 2) + 2);
        figures += (figures.empty() ? "" : "; ") + line.substr(start);
    }
    std::cout << "[ reliability ] memcheck of a screenshot run: 0 errors; "
              << (figures.empty() ? "every heap block freed" : figures) << std::endl;
}

}  // namespace
