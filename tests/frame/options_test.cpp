/*
 * Feeds made-up command lines to the option parser and compares the outcome, the filled record and
 * the text on both output streams. Most tests run the parser inside the test process, so the
 * environment variables and global style state it touches are reset around each test and between
 * the rows of the larger tables. The render mode cannot be reset that way, so those cases run in
 * child processes that hand the mode back as their exit status. Two helpers, the splitting of an
 * option from its value and the building of the usage text, are also tested directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/options.h"
#include "frame/themes.h"
#include "render/render_mode.h"
#include "support/harness.h"

namespace {

const char* const app_help = "app options: none (GUI app; common options above)";
// These names end up in the usage text, so parse() and usage() must pass the same list or the
// comparisons of error output fail.
const std::vector<std::string> app_columns = {"rx_bytes", "tx_bytes"};

// All that one parser run produces, taken together so that a test can also check that a stream
// stayed empty.
struct Parsed {
    ParseOutcome outcome;
    CommonOptions options;
    std::string out;
    std::string err;
};

// Runs the parser as main would, with a program name in front and both streams captured. The
// captured text is returned and does not reach the test's own output.
Parsed parse(const std::vector<std::string>& args) {
    std::vector<std::string> store = {"segwatch"};
    store.insert(store.end(), args.begin(), args.end());
    // The pointers lead into the strings of store, so store must be complete before they are taken
    // and must outlive the call; growing it later would leave them dangling.
    std::vector<char*> argv;
    for (std::string& s : store)
        argv.push_back(s.data());
    // Matches the null that ends a real argv. It is not counted, as argc comes from store.
    argv.push_back(nullptr);

    Parsed result{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.outcome = parse_common_options(static_cast<int>(store.size()), argv.data(), "segwatch",
                                          "1.0.0", app_help, app_columns, result.options);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// The text expected after an error, built by the same function as the real one. Comparing with it
// shows that the usage was printed whole, not that its wording is right; the BuildUsage test looks
// at the wording.
std::string usage() {
    return build_usage("segwatch", app_help, app_columns);
}

class Options : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears what outlives a parse in this process: the two variables, which may also come from
    // the shell that started the tests, and the globals set by a chosen theme. It is static and
    // callable on its own, so tables use it between rows.
    static void reset() {
        unsetenv("PLAINKIT_THEME");
        unsetenv("PLAINKIT_ROUNDED");
        current_theme = nullptr;
        style_metrics = StyleMetrics{};
    }
};

const Theme* theme(const char* id) {
    return find_theme(id);
}

struct AcceptCase {
    std::vector<std::string> args;
    // A plain function pointer, so the lambdas in the table cannot capture anything and have to
    // look themes up through theme().
    void (*expect)(CommonOptions&);  // changes from the defaults
};

TEST_F(Options, AcceptedCommandLinesFillTheRecord) {
    // Later options override earlier ones: --verbose then --quiet ends at -1, and the reverse at
    // 1. A separate value is taken even if it starts with dashes, as in --screenshot --weird.
    // Words without two leading dashes are ignored, and nothing after --logic is read, or --bogus
    // and 1x1 would fail.
    const AcceptCase cases[] = {
        {{}, [](CommonOptions&) {}},
        {{"--geometry", "200x150"},
         [](CommonOptions& o) {
             // The smallest size accepted; 199x150 and 200x149 are refused in the next test.
             o.width = 200;
             o.height = 150;
         }},
        {{"--geometry=7680x4320"},
         [](CommonOptions& o) {
             // The largest size accepted, so both limits are inclusive; 7681 or 4321 is one too
             // many.
             o.width = 7680;
             o.height = 4320;
         }},
        {{"--geometry", "7680x4320"},
         [](CommonOptions& o) {
             o.width = 7680;
             o.height = 4320;
         }},
        {{"--geometry=200x150"},
         [](CommonOptions& o) {
             o.width = 200;
             o.height = 150;
         }},
        // scanf's blanks before a number and an explicit sign still pass.
        {{"--geometry", " 800x +600"},
         [](CommonOptions& o) {
             o.width = 800;
             o.height = 600;
         }},
        {{"--geometry", "800x600", "--geometry", "1024x768"},
         [](CommonOptions& o) {
             o.width = 1024;
             o.height = 768;
         }},
        {{"--fullscreen"}, [](CommonOptions& o) { o.fullscreen = true; }},
        {{"--screenshot", "a.png"}, [](CommonOptions& o) { o.screenshot_path = "a.png"; }},
        {{"--screenshot=x=y.png"}, [](CommonOptions& o) { o.screenshot_path = "x=y.png"; }},
        {{"--screenshot", "--weird"}, [](CommonOptions& o) { o.screenshot_path = "--weird"; }},
        {{"--verbose"}, [](CommonOptions& o) { o.verbosity = 1; }},
        {{"--verbose", "--quiet"}, [](CommonOptions& o) { o.verbosity = -1; }},
        {{"--quiet", "--verbose"}, [](CommonOptions& o) { o.verbosity = 1; }},
        {{"--logging", "log.csv"}, [](CommonOptions& o) { o.log_path = "log.csv"; }},
        {{"--logging=dir/log.csv"}, [](CommonOptions& o) { o.log_path = "dir/log.csv"; }},
        {{"--interval", "0.5"}, [](CommonOptions& o) { o.log_interval = 0.5; }},
        {{"--interval=2"}, [](CommonOptions& o) { o.log_interval = 2.0; }},
        {{"--render-mode", "dirty"}, [](CommonOptions& o) { o.render_mode_name = "dirty"; }},
        {{"--render-mode=prerender"}, [](CommonOptions& o) { o.render_mode_name = "prerender"; }},
        {{"--prerender"}, [](CommonOptions& o) { o.prerender = true; }},
        {{"--theme", "nord"}, [](CommonOptions& o) { o.theme = theme("nord"); }},
        {{"--theme=github-light"}, [](CommonOptions& o) { o.theme = theme("github-light"); }},
        {{"--theme", "nord", "--theme", "dracula"},
         [](CommonOptions& o) { o.theme = theme("dracula"); }},
        {{"plain", "-v", "-x", "-"}, [](CommonOptions&) {}},
        {{"--fullscreen", "--logic", "--bogus", "--help", "--geometry", "1x1"},
         [](CommonOptions& o) { o.fullscreen = true; }},
        {{"--logic", "--theme", "Nord"}, [](CommonOptions&) {}},
    };
    for (const AcceptCase& c : cases) {
        Options::reset();
        std::string label;
        for (const std::string& a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        Parsed p = parse(c.args);
        // A failure here ends the whole test, not just this row, as the record means little after
        // a failed parse.
        ASSERT_EQ(p.outcome, ParseOutcome::proceed) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
        const CommonOptions& o = p.options;
        // Starts from the defaults and applies only the row's changes, so the comparisons also
        // catch an option that alters a field it should leave alone.
        CommonOptions e;
        c.expect(e);
        EXPECT_EQ(o.theme, e.theme);
        // The parser publishes the theme in the global as well as in the record, and both must
        // agree, null included.
        EXPECT_EQ(current_theme, e.theme);
        EXPECT_EQ(o.width, e.width);
        EXPECT_EQ(o.height, e.height);
        EXPECT_EQ(o.fullscreen, e.fullscreen);
        EXPECT_EQ(o.screenshot_path, e.screenshot_path);
        EXPECT_EQ(o.verbosity, e.verbosity);
        EXPECT_EQ(o.log_path, e.log_path);
        EXPECT_DOUBLE_EQ(o.log_interval, e.log_interval);
        EXPECT_EQ(o.render_mode_name, e.render_mode_name);
        EXPECT_EQ(o.prerender, e.prerender);
    }
}

struct ErrorCase {
    std::vector<std::string> args;
    // Only the middle of the output: the check puts "error: " in front and the usage text after
    // it.
    std::string message;
};

// Geometry scanning in detail; every message of the table is also checked
// against the built binary.
TEST_F(Options, RejectedGeometriesReportTheValue) {
    // A missing value and a malformed one give different messages. The oversized numbers are
    // chosen around 2^32 = 4294967296: 4294968096 - 2^32 = 800, 4294967446 - 2^32 = 150 and
    // -4294966696 + 2^32 = 600, so a parser that cut them to 32 bits would see a valid size.
    const ErrorCase cases[] = {
        {{"--geometry"}, "--geometry needs WxH"},
        {{"--fullscreen", "--geometry"}, "--geometry needs WxH"},
        {{"--geometry", "199x150"}, "invalid --geometry '199x150' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "200x149"}, "invalid --geometry '200x149' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "7681x600"},
         "invalid --geometry '7681x600' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800x4321"},
         "invalid --geometry '800x4321' (want WxH, 200x150..7680x4320)"},
        {{"--geometry=800x600x"}, "invalid --geometry '800x600x' (want WxH, 200x150..7680x4320)"},
        {{"--geometry=800x600 "}, "invalid --geometry '800x600 ' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800"}, "invalid --geometry '800' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800x"}, "invalid --geometry '800x' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "x600"}, "invalid --geometry 'x600' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800X600"}, "invalid --geometry '800X600' (want WxH, 200x150..7680x4320)"},
        {{"--geometry="}, "invalid --geometry '' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "--fullscreen"},
         "invalid --geometry '--fullscreen' (want WxH, 200x150..7680x4320)"},
        // Too big for an int: these would wrap to 800x600 and 800x150.
        {{"--geometry", "4294968096x600"},
         "invalid --geometry '4294968096x600' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800x4294967446"},
         "invalid --geometry '800x4294967446' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "800x-4294966696"},
         "invalid --geometry '800x-4294966696' (want WxH, 200x150..7680x4320)"},
        {{"--geometry", "99999999999999999999999x600"},
         "invalid --geometry '99999999999999999999999x600' (want WxH, 200x150..7680x4320)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        Parsed p = parse(c.args);
        EXPECT_EQ(p.outcome, ParseOutcome::exit_error);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "error: " + c.message + "\n" + usage());
        // Neither half is stored when the other is bad: 800x4321 must not leave 800 in width.
        EXPECT_EQ(p.options.width, 0);
        EXPECT_EQ(p.options.height, 0);
    }
}

TEST_F(Options, FirstDecisiveArgumentEndsTheLoop) {
    // Help ends the parse with success before 1x1 is reached; the next case swaps the two and gets
    // the error instead.
    Parsed help_first = parse({"--help", "--geometry", "1x1"});
    EXPECT_EQ(help_first.outcome, ParseOutcome::exit_ok);
    EXPECT_EQ(help_first.out, usage());
    EXPECT_EQ(help_first.err, "");

    Parsed error_first = parse({"--geometry", "1x1", "--help"});
    EXPECT_EQ(error_first.outcome, ParseOutcome::exit_error);
    EXPECT_EQ(error_first.out, "");

    // Only the first error is reported.
    Parsed two_errors = parse({"--bogus", "--interval", "0"});
    EXPECT_EQ(two_errors.err, "error: unknown option --bogus\n" + usage());

    // The bare --theme would have printed the theme list, so the exact match on the version line
    // shows it was never reached.
    Parsed version_then_theme = parse({"--version", "--theme"});
    EXPECT_EQ(version_then_theme.out, "segwatch 1.0.0\n");
}

// Unlike a rejected geometry, a rejected interval stays in the record. Callers must look at the
// outcome before using any field.
TEST_F(Options, BadIntervalIsStoredBeforeItIsRejected) {
    Parsed p = parse({"--interval", "-1"});
    EXPECT_EQ(p.outcome, ParseOutcome::exit_error);
    EXPECT_DOUBLE_EQ(p.options.log_interval, -1.0);
}

TEST_F(Options, ThemeChoiceAndEnvironmentFallback) {
    struct Case {
        std::vector<std::string> args;
        const char* env;  // PLAINKIT_THEME, nullptr = unset
        ParseOutcome outcome;
        const char* chosen;  // theme id expected, nullptr = none
        std::string out;
        std::string err;
    };
    const std::string list = testenv::theme_list_text();
    // The option beats the variable, and a bad name in the variable goes unnoticed when the option
    // is given. The same list goes to stdout with exit_ok when --theme has no value, but to stderr
    // after an unknown name. A following word with two dashes counts as no value here, unlike for
    // --screenshot. The %s%n row checks that a name is printed literally and not used as a format.
    const Case cases[] = {
        {{}, nullptr, ParseOutcome::proceed, nullptr, "", ""},
        {{}, "", ParseOutcome::proceed, nullptr, "", ""},
        {{}, "monokai", ParseOutcome::proceed, "monokai", "", ""},
        {{"--theme", "nord"}, "not-a-theme", ParseOutcome::proceed, "nord", "", ""},
        {{"--theme", "nord"}, "dracula", ParseOutcome::proceed, "nord", "", ""},
        {{}, "Nord", ParseOutcome::exit_error, nullptr, "", "error: unknown theme 'Nord'\n" + list},
        {{"--theme", "Nord"},
         nullptr,
         ParseOutcome::exit_error,
         nullptr,
         "",
         "error: unknown theme 'Nord'\n" + list},
        {{"--theme="},
         "nord",
         ParseOutcome::exit_error,
         nullptr,
         "",
         "error: unknown theme ''\n" + list},
        {{"--theme"}, nullptr, ParseOutcome::exit_ok, nullptr, list, ""},
        {{"--theme", "--fullscreen"}, nullptr, ParseOutcome::exit_ok, nullptr, list, ""},
        // A single dash is not an option: it is taken as the id.
        {{"--theme", "-x"},
         nullptr,
         ParseOutcome::exit_error,
         nullptr,
         "",
         "error: unknown theme '-x'\n" + list},
        {{}, "%s%n", ParseOutcome::exit_error, nullptr, "", "error: unknown theme '%s%n'\n" + list},
    };
    for (const Case& c : cases) {
        // Needed in each round because a row with env null relies on the variable being unset,
        // while the row before may have set it.
        Options::reset();
        std::string label = c.env ? std::string("env=") + c.env : "env unset";
        for (const std::string& a : c.args)
            label += " [" + a + "]";
        SCOPED_TRACE(label);
        if (c.env) setenv("PLAINKIT_THEME", c.env, 1);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.outcome, c.outcome);
        // A failed parse must leave both the record and the global without a theme, even if the
        // variable names a valid one.
        const Theme* expected = c.chosen ? find_theme(c.chosen) : nullptr;
        EXPECT_EQ(p.options.theme, expected);
        EXPECT_EQ(current_theme, expected);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST_F(Options, ThemeMetricsAreDerivedOnlyOnSuccess) {
    Parsed ok = parse({"--theme", "github-light"});
    ASSERT_EQ(ok.outcome, ParseOutcome::proceed);
    EXPECT_TRUE(style_metrics.rounded);
    EXPECT_DOUBLE_EQ(style_metrics.shadow_strength, 0.18);
    EXPECT_EQ(style_metrics.backdrop, (Rgb{255, 255, 255}));

    // The first parse switched the rounded look on; without this reset the check after the failed
    // parse would see that old value.
    Options::reset();
    // The valid theme comes before the bad geometry, so this fails if metrics are applied as soon
    // as --theme is read instead of at the end.
    Parsed failed = parse({"--theme", "nord", "--geometry", "1x1"});
    ASSERT_EQ(failed.outcome, ParseOutcome::exit_error);
    EXPECT_FALSE(style_metrics.rounded);

    Options::reset();
    // The variable switches the look off although the theme itself is accepted and the parse
    // proceeds.
    setenv("PLAINKIT_ROUNDED", "off", 1);
    Parsed off = parse({"--theme", "nord"});
    ASSERT_EQ(off.outcome, ParseOutcome::proceed);
    EXPECT_FALSE(style_metrics.rounded);
}

TEST(NextOptionValue, EqualsFormSeparateFormAndNone) {
    std::vector<std::string> store = {"segwatch", "--geometry=a=b", "--geometry", "--x",
                                      "--logging"};
    // No null is added at the end here, so argc alone marks where the arguments stop.
    std::vector<char*> argv;
    for (std::string& s : store)
        argv.push_back(s.data());
    const int argc = static_cast<int>(store.size());
    std::string value = "unchanged";

    // The value starts after the first equals sign, so later ones belong to it. Nothing more is
    // consumed and the index stays.
    int index = 1;
    ASSERT_TRUE(next_option_value(argc, argv.data(), index, value));
    EXPECT_EQ(value, "a=b");
    EXPECT_EQ(index, 1);

    // The value is the next argument, and the index moves from 2 to 3 so that the caller's loop
    // goes on after it.
    index = 2;
    ASSERT_TRUE(next_option_value(argc, argv.data(), index, value));
    EXPECT_EQ(value, "--x");
    EXPECT_EQ(index, 3);

    // The last argument has nothing behind it: the call fails and leaves the index where it was.
    index = 4;
    value = "unchanged";
    EXPECT_FALSE(next_option_value(argc, argv.data(), index, value));
    EXPECT_EQ(index, 4);
}

TEST(BuildUsage, HelpLineAndLogColumnsFollowTheApplication) {
    const std::string plain = build_usage("tool", "", {});
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(plain.rfind("usage: tool [common options] [app options]\ncommon options:\n", 0), 0u)
        << plain;
    EXPECT_NE(plain.find("header timestamp,app,event)\n"), std::string::npos);

    // The columns are given as b, a to show that they are listed in the caller's order and not
    // sorted.
    const std::string with = build_usage("tool", "one line", {"b", "a"});
    EXPECT_EQ(
        with.rfind("usage: tool [common options] [app options]\none line\ncommon options:\n", 0),
        0u);
    EXPECT_NE(with.find("header timestamp,app,event,b,a)\n"), std::string::npos);
    const std::string last =
        "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";
    // Pins the end of the text: the interval line is last and directly follows the line that
    // closes the list of log columns.
    EXPECT_TRUE(with.ends_with(")\n" + last));
}

// The render mode is read once per process, so each case runs in a fresh
// copy of this test program.
class RenderModePrecedence : public testing::Test {
protected:
    // This style starts the test program again for each child. The fast style only forks, so a
    // mode already read in the parent would carry over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Body of a child process: parses the arguments and reports the resulting mode as exit status,
// with 10 for a parse that did not proceed. No RenderMode value may therefore be 10, or the two
// could not be told apart.
[[noreturn]] void exit_with_parsed_mode(const char* env, std::vector<std::string> args) {
    // Must come before anything asks for the mode, since the first reading is kept.
    if (env) setenv("PLAINKIT_RENDER_MODE", env, 1);
    std::vector<std::string> store = {"segwatch"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : store)
        argv.push_back(s.data());
    CommonOptions options;
    if (parse_common_options(static_cast<int>(store.size()), argv.data(), "segwatch", "1.0.0",
                             app_help, app_columns, options) != ParseOutcome::proceed)
        _exit(10);
    _exit(static_cast<int>(render_mode()));
}

TEST_F(RenderModePrecedence, CommandLineOverEnvironmentPrerenderOverWord) {
    struct Case {
        const char* env;
        std::vector<std::string> args;
        RenderMode expected;
    };
    // The order is --prerender, then the last --render-mode, then the variable, then Retained. So
    // --prerender wins wherever it stands, and prerender given as a word also yields Retained.
    // Unknown words in the variable fall back to Retained, and case matters: DIRTY is not dirty.
    // An option after --logic has no effect, which leaves the variable in charge.
    const Case cases[] = {
        {nullptr, {}, RenderMode::Retained},
        {"immediate", {}, RenderMode::Immediate},
        {"dirty", {}, RenderMode::Dirty},
        {"retained", {}, RenderMode::Retained},
        {"prerender", {}, RenderMode::Retained},
        {"Retained", {}, RenderMode::Retained},
        {"DIRTY", {}, RenderMode::Retained},
        {"", {}, RenderMode::Retained},
        {"immediate", {"--render-mode", "retained"}, RenderMode::Retained},
        {"dirty", {"--render-mode=immediate"}, RenderMode::Immediate},
        {nullptr, {"--render-mode", "dirty"}, RenderMode::Dirty},
        {"immediate", {"--render-mode", "prerender"}, RenderMode::Retained},
        {nullptr, {"--prerender", "--render-mode", "dirty"}, RenderMode::Retained},
        {"dirty", {"--render-mode", "immediate", "--prerender"}, RenderMode::Retained},
        {"immediate", {"--prerender"}, RenderMode::Retained},
        {"dirty", {"--render-mode", "immediate", "--render-mode", "dirty"}, RenderMode::Dirty},
        {"dirty", {"--logic", "--render-mode", "immediate"}, RenderMode::Dirty},
    };
    for (const Case& c : cases) {
        std::string label = c.env ? std::string("env=") + c.env : "env unset";
        for (const std::string& a : c.args)
            label += " [" + a + "]";
        SCOPED_TRACE(label);
        // The empty pattern accepts whatever the child writes to stderr; only the exit status is
        // compared.
        EXPECT_EXIT(exit_with_parsed_mode(c.env, c.args),
                    testing::ExitedWithCode(static_cast<int>(c.expected)), "");
    }
}

// The first child changes the variable after reading the mode and must still get Dirty. Each child
// turns its comparison into exit status 0 or 1, because values in its memory never reach the
// parent.
TEST_F(RenderModePrecedence, EnvironmentIsReadOnlyOnce) {
    EXPECT_EXIT(
        {
            setenv("PLAINKIT_RENDER_MODE", "dirty", 1);
            const RenderMode first = render_mode();
            setenv("PLAINKIT_RENDER_MODE", "immediate", 1);
            _exit(first == RenderMode::Dirty && render_mode() == RenderMode::Dirty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A mode set before anything read the variable still wins over it.
    EXPECT_EXIT(
        {
            setenv("PLAINKIT_RENDER_MODE", "immediate", 1);
            set_render_mode(RenderMode::Dirty);
            _exit(render_mode() == RenderMode::Dirty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
