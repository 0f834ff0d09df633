/*
 * Runs the segwatch binary once per table row and compares its exit status, signal, standard
 * output and standard error with the exact expected text. Status 0 goes with help, version or the
 * theme list on standard output, and status 2 with a rejected command line or theme on standard
 * error. Status 1 means that parsing succeeded and the program stopped at the display, which
 * run_cases takes away. The small text builders put together the expected errors, so a change of
 * wording in the program has to be made in them too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "frame/terminal_text.h"
#include "frame/themes.h"
#include "support/harness.h"

namespace {

// Compared byte for byte, both as the whole output of --help and as the tail of the usage errors,
// so spacing and line breaks count.
const std::string usage =
    "usage: segwatch [common options] [app options]\n"
    "app options: none (GUI app; common options above)\n"
    "common options:\n"
    "  --help                 show this help and exit 0 (no GUI)\n"
    "  --version              print app name + version and exit 0\n"
    "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
    "  --theme=<name>         same; PLAINKIT_THEME env fallback, CLI wins\n"
    "  --geometry WxH         window size, 200x150..7680x4320\n"
    "  --fullscreen           fullscreen window\n"
    "  --screenshot FILE.png  capture own window after settle, then exit\n"
    "  --verbose / --quiet    log verbosity\n"
    "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
    "                         PLAINKIT_RENDER_MODE env fallback)\n"
    "  --prerender            retained + warm caches on first frame\n"
    "  --logging FILE.csv     CSV log (append; header timestamp,app,event,rx_bytes,tx_bytes)\n"
    "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";

// The message gets its own line and the full usage follows: "--logging needs a file" becomes
// "error: --logging needs a file", a newline, then the usage.
std::string error_text(const std::string& message) {
    return "error: " + message + "\n" + usage;
}

// The value is given as the program prints it, so for input with control characters callers pass
// the escaped form, not the raw one.
std::string bad_geometry(const std::string& value) {
    return error_text("invalid --geometry '" + value + "' (want WxH, 200x150..7680x4320)");
}
std::string bad_interval(const std::string& value) {
    return error_text("invalid --interval '" + value + "' (must be a number > 0)");
}
std::string bad_mode(const std::string& value) {
    return error_text("invalid --render-mode '" + value + "' (want immediate|dirty|retained)");
}
// Built without error_text because a wrong theme name is answered with the list of themes in place
// of the usage.
std::string bad_theme(const std::string& id) {
    return "error: unknown theme '" + id + "'\n" + testenv::theme_list_text();
}

// It has neither the "error: " prefix nor the usage behind it, so a parsing error cannot match it
// by accident.
const std::string no_display = "segwatch: cannot open display\n";

// One run and its full expected result. The env pairs are set for that run only, and an empty out
// or err demands that nothing at all was printed there.
struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string out;
    std::string err;
};

// Gives the run as a shell-like line for the failure trace, for example PLAINKIT_THEME='bogus'
// segwatch '--theme'.
std::string describe(const Case& c) {
    std::string text;
    for (const auto& [name, value] : c.env)
        text += name + "='" + value + "' ";
    text += "segwatch";
    for (const std::string& a : c.args)
        text += " '" + a + "'";
    // A failure's trace must not act on the terminal either.
    return shown_safely(text);
}

// A run that times out ends the whole table, since ASSERT returns from this function; a wrong
// status or text is reported and the next row still runs.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        testenv::RunOptions opts;
        opts.env = c.env;
        // Nothing here may reach a display: an accepted line ends at the
        // display, which is the proof that parsing let it through.
        opts.unset = {"DISPLAY"};
        const testenv::RunResult r = testenv::run_segwatch(c.args, opts);
        ASSERT_FALSE(r.timed_out);
        // Checked apart from the status, so that death by a signal shows up as such.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Options are taken from left to right and the first one that prints and exits decides: --help
// wins over the bad 1x1 after it, and --version over --bogus. A bare --theme followed by another
// option still lists the themes, and a bad PLAINKIT_THEME does not disturb that.
TEST(Cli, HelpVersionAndThemeListExitZeroWithoutDisplay) {
    const std::string list = testenv::theme_list_text();
    run_cases({
        {{"--help"}, {}, 0, usage, ""},
        {{"-h"}, {}, 0, usage, ""},
        {{"--help", "--geometry", "1x1"}, {}, 0, usage, ""},
        {{"--fullscreen", "--version", "--bogus"}, {}, 0, "segwatch 1.0.0\n", ""},
        {{"--version"}, {}, 0, "segwatch 1.0.0\n", ""},
        {{"--theme"}, {}, 0, list, ""},
        {{"--theme", "--geometry", "800x600"}, {}, 0, list, ""},
        {{"--theme", "--help"}, {}, 0, list, ""},
        {{"--theme"}, {{"PLAINKIT_THEME", "bogus"}}, 0, list, ""},
    });
}

// The last row mirrors the help test: here the bad geometry comes first, so --help is never
// reached. 4294968096 is 2^32 + 800, which would pass as 800 if the number were cut to 32 bits.
// Unlike --theme, --geometry takes the next argument as its value even when that starts with
// dashes. The rows with %s and %n must come back literally, which fails if a value is ever used as
// a format string.
TEST(Cli, EveryCommandLineErrorPrintsItsMessageAndTheUsage) {
    run_cases({
        {{"--geometry"}, {}, 2, "", error_text("--geometry needs WxH")},
        {{"--geometry", "199x150"}, {}, 2, "", bad_geometry("199x150")},
        {{"--geometry=200x149"}, {}, 2, "", bad_geometry("200x149")},
        {{"--geometry", "7681x600"}, {}, 2, "", bad_geometry("7681x600")},
        {{"--geometry", "800x600x"}, {}, 2, "", bad_geometry("800x600x")},
        {{"--geometry", "800"}, {}, 2, "", bad_geometry("800")},
        {{"--geometry="}, {}, 2, "", bad_geometry("")},
        {{"--geometry", "--fullscreen"}, {}, 2, "", bad_geometry("--fullscreen")},
        {{"--geometry", "4294968096x600"}, {}, 2, "", bad_geometry("4294968096x600")},
        {{"--geometry", "%s%n%x"}, {}, 2, "", bad_geometry("%s%n%x")},
        {{"--screenshot"}, {}, 2, "", error_text("--screenshot needs a file")},
        {{"--screenshot="}, {}, 2, "", error_text("--screenshot needs a file")},
        {{"--logging"}, {}, 2, "", error_text("--logging needs a file")},
        {{"--logging="}, {}, 2, "", error_text("--logging needs a file")},
        {{"--interval"}, {}, 2, "", error_text("--interval needs seconds")},
        {{"--interval", "0"}, {}, 2, "", bad_interval("0")},
        {{"--interval=-1"}, {}, 2, "", bad_interval("-1")},
        {{"--interval", "5s"}, {}, 2, "", bad_interval("5s")},
        {{"--interval="}, {}, 2, "", bad_interval("")},
        {{"--render-mode"}, {}, 2, "", error_text("--render-mode needs immediate|dirty|retained")},
        {{"--render-mode="}, {}, 2, "", error_text("--render-mode needs immediate|dirty|retained")},
        {{"--render-mode", "Dirty"}, {}, 2, "", bad_mode("Dirty")},
        {{"--render-mode=fast"}, {}, 2, "", bad_mode("fast")},
        {{"--bogus"}, {}, 2, "", error_text("unknown option --bogus")},
        {{"--themes"}, {}, 2, "", error_text("unknown option --themes")},
        {{"--help=1"}, {}, 2, "", error_text("unknown option --help=1")},
        {{"--"}, {}, 2, "", error_text("unknown option --")},
        {{"--%n%s"}, {}, 2, "", error_text("unknown option --%n%s")},
        {{"--geometry", "1x1", "--help"}, {}, 2, "", bad_geometry("1x1")},
    });
}

// Names are matched with their case: "Nord" is refused here while "nord" is accepted further down.
// An empty --theme= counts as an unknown name, not as the bare option that lists the themes and
// exits 0.
TEST(Cli, UnknownThemeListsThemesOnStandardErrorWithoutUsage) {
    run_cases({
        {{"--theme", "Nord"}, {}, 2, "", bad_theme("Nord")},
        {{"--theme="}, {}, 2, "", bad_theme("")},
        {{"--theme=%s%n"}, {}, 2, "", bad_theme("%s%n")},
        {{}, {{"PLAINKIT_THEME", "no-such-theme"}}, 2, "", bad_theme("no-such-theme")},
        {{"--fullscreen"}, {{"PLAINKIT_THEME", "%s%s%n"}}, 2, "", bad_theme("%s%s%n")},
    });
}

// Every message that quotes a value given on the command line or in the
// environment shows what a terminal would act on as octal escapes: no forged
// line, no escape sequence, no broken UTF-8 reaches it. Printable text,
// multi-byte characters included, stays as given.
TEST(Cli, MessagesQuoteControlCharactersAndInvalidUtf8) {
    for (const testenv::HostileText& h : testenv::hostile_texts()) {
        SCOPED_TRACE(h.name);
        // Each hostile text goes in raw and is expected back in its shown form, through the
        // separate and the joined spelling of an option, as an option name, and through the
        // environment.
        run_cases({
            {{"--interval=" + h.raw}, {}, 2, "", bad_interval(h.shown)},
            {{"--interval", h.raw}, {}, 2, "", bad_interval(h.shown)},
            {{"--geometry", h.raw}, {}, 2, "", bad_geometry(h.shown)},
            {{"--geometry=" + h.raw}, {}, 2, "", bad_geometry(h.shown)},
            {{"--render-mode", h.raw}, {}, 2, "", bad_mode(h.shown)},
            {{"--theme", h.raw}, {}, 2, "", bad_theme(h.shown)},
            {{"--theme=" + h.raw}, {}, 2, "", bad_theme(h.shown)},
            {{"--" + h.raw}, {}, 2, "", error_text("unknown option --" + h.shown)},
            {{"--logging=x.csv", "--" + h.raw},
             {},
             2,
             "",
             error_text("unknown option --" + h.shown)},
            {{}, {{"PLAINKIT_THEME", h.raw}}, 2, "", bad_theme(h.shown)},
        });
    }
}

// A valid --theme hides a bad PLAINKIT_THEME, and an empty variable is no error, though an empty
// --theme= is. A bad render mode is tolerated from the environment but not as an option. After
// --logic even --bogus passes, and so do words without two leading dashes. The long row repeats
// options and uses both geometry limits, 200x150 and 7680x4320, which are therefore inclusive.
TEST(Cli, AcceptedCommandLinesGoOnToTheDisplay) {
    // Both output files of the long row are placed in this fresh directory, so the closing check
    // that it is still empty covers the screenshot and the log.
    const std::string dir = testenv::make_temp_dir();
    run_cases({
        {{}, {}, 1, "", no_display},
        {{"--theme", "nord"}, {{"PLAINKIT_THEME", "not-a-theme"}}, 1, "", no_display},
        {{}, {{"PLAINKIT_THEME", ""}}, 1, "", no_display},
        {{}, {{"PLAINKIT_THEME", "dracula"}}, 1, "", no_display},
        {{}, {{"PLAINKIT_RENDER_MODE", "bogus"}, {"PLAINKIT_ROUNDED", "off"}}, 1, "", no_display},
        {{"--logic", "--bogus", "--geometry"}, {}, 1, "", no_display},
        {{"plain", "-v", "-x"}, {}, 1, "", no_display},
        {{"--geometry", "200x150", "--geometry=7680x4320", "--fullscreen", "--verbose", "--quiet",
          "--theme=github-light", "--render-mode", "immediate", "--prerender", "--interval", "0.5",
          "--interval=2", "--screenshot", dir + "/shot.png", "--logging=" + dir + "/log.csv"},
         {},
         1,
         "",
         no_display},
    });
    // The display is refused before any file is written.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir + ")\"").c_str()), 0);
}

}  // namespace
