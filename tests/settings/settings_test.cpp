/*
 * Checks how text, files and environment variables turn into a Settings object and a list of
 * printable problem lines. The larger tests are tables: a case gives an input, the values expected
 * afterwards and the exact messages, and the loop below the table feeds it to parse_settings,
 * apply_settings_environment, load_settings or settings_path. Fields that an input does not
 * validly set must come out as they went in, so the tables check what stayed as well as what
 * changed. The process environment is shared by the tests here, so the ones that alter it put it
 * back before they end. Reading without permission happens in child processes, and one test starts
 * the real program and reads its error output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/harness.h"

namespace {

using testenv::make_temp_dir;
using testenv::write_file;

// What one load_settings call leaves behind. The settings begin as the defaults, so a field still
// at its default after a load means that the file did not change it.
struct Loaded {
    Settings settings;
    std::vector<std::string> problems;
};

Loaded load(const std::string& path) {
    Loaded l;
    load_settings(path, l.settings, l.problems);
    return l;
}

// Ends every line with a newline, so {"a", "b"} becomes "a\nb\n" and an empty list becomes "".
// Comparing the joined strings checks the number, order and wording of the problems at once, and a
// failure prints them as readable text.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// One input for parse_settings with the state expected after it. The problems are listed in the
// order in which they are reported, without the newline that joined adds.
struct TextCase {
    const char* name;
    std::string text;
    double alert_share;  // what it is after
    double alert_for;
    bool alert;
    std::vector<std::string> problems;
};

// Each problem is one line naming its line, and everything else applies.
TEST(Settings, EachLineAppliesOrSaysWhyNot) {
    // Untouched defaults. Cases whose input leaves a number alone expect d's value, so changing
    // the default of alert_share or alert_for needs no edit to this table; the default of alert is
    // written out as true.
    const Settings d;
    const TextCase cases[] = {
        {"empty", "", d.alert_share, d.alert_for, true, {}},
        {"good, with comments and blanks",
         "# segwatch\n\nalert_share = 3.5\n  alert_for=10 # short\nalert = off\n",
         3.5,
         10,
         false,
         {}},
        {"unknown key, the rest applies",
         "alert_share = 4\nalert_sahre = 5\nalert_for = 12\n",
         4,
         12,
         true,
         {"segwatch: segwatch.conf:2: unknown key 'alert_sahre'"}},
        {"bad number",
         "alert_share = lots\nalert_for = 5\n",
         d.alert_share,
         5,
         true,
         {"segwatch: segwatch.conf:1: alert_share must be a number from 0 to 100, not 'lots'"}},
        {"negative",
         "alert_for = -3\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: alert_for must be a number from 0 to 86400, not '-3'"}},
        {"a number with more after it",
         "alert_for = 3s\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: alert_for must be a number from 0 to 86400, not '3s'"}},
        {"not a number at all",
         "alert_share = nan\nalert_for = inf\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: alert_share must be a number from 0 to 100, not 'nan'",
          "segwatch: segwatch.conf:2: alert_for must be a number from 0 to 86400, not 'inf'"}},
        {"a share above 100 %",
         "alert_share = 101\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: alert_share must be a number from 0 to 100, not '101'"}},
        {"no equals sign",
         "alert_share 3\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: not 'key = value': 'alert_share 3'"}},
        {"a bad switch",
         "alert = maybe\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: alert must be on or off, not 'maybe'"}},
        {"CRLF line ends", "alert_share = 2.5\r\nalert = off\r\n", 2.5, d.alert_for, false, {}},
        {"duplicated key: the last wins",
         "alert_share = 3\nalert_share = 7\n",
         7,
         d.alert_for,
         true,
         {}},
        {"no newline at the end", "alert_for = 9", d.alert_share, 9, true, {}},
        {"control characters are quoted, not passed to the terminal",
         "alert\x1b[31m = 1\nalert_for = 4\x07\n",
         d.alert_share,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: unknown key 'alert\\033[31m'",
          "segwatch: segwatch.conf:2: alert_for must be a number from 0 to 86400, not "
          "'4\\007'"}},
        {"binary: a NUL inside a line",
         std::string("alert_for = 5") + '\0' + "zz\nalert_share = 6\n",
         6,
         d.alert_for,
         true,
         {"segwatch: segwatch.conf:1: not a line of text"}},
    };
    for (const TextCase& c : cases) {
        // New for each case: parse_settings changes only what the text sets, so a reused object
        // would carry values from one case into the next.
        Settings s;
        std::vector<std::string> problems;
        parse_settings(c.text, s, problems);
        // Exact comparison of doubles works here because the expected numbers, such as 3.5 and
        // 2.5, have exact binary forms. A new case with a value like 0.1 would depend on the
        // parser rounding just as the compiler does.
        EXPECT_EQ(s.alert_share, c.alert_share) << c.name;
        EXPECT_EQ(s.alert_for, c.alert_for) << c.name;
        EXPECT_EQ(s.alert, c.alert) << c.name;
        EXPECT_EQ(joined(problems), joined(c.problems)) << c.name;
    }
}

// Restores an environment variable when the test ends.
struct SavedVariable {
    std::string name;
    // Keeps an unset variable apart from one set to the empty string; value is "" for both, and
    // restoring must not turn one into the other.
    bool was_set = false;
    std::string value;
    explicit SavedVariable(std::string n) : name(std::move(n)) {
        const char* v = std::getenv(name.c_str());
        was_set = v != nullptr;
        // Copied, since the pointer from getenv may no longer be valid once setenv or unsetenv
        // changes the variable.
        value = v ? v : "";
    }
    // Null removes the variable, while "" sets it to an empty value. It is const because it
    // changes the environment and not the saved state, which lets the tests hold a const
    // SavedVariable.
    void set(const char* v) const {
        if (v)
            setenv(name.c_str(), v, 1);
        else
            unsetenv(name.c_str());
    }
    // Runs however the test's scope is left, including the early return of a failed ASSERT.
    ~SavedVariable() { set(was_set ? value.c_str() : nullptr); }
};

// One input for the fleet keys, with the HOME it is parsed under. The paths are expected in their
// expanded form: with HOME at /home/u, "~/ca.pem" must come out as "/home/u/ca.pem".
struct FleetCase {
    const char* name;
    std::string text;
    const char* home;  // nullptr: unset
    std::string url, token, user, password, ca;
    double refresh;
    std::vector<std::string> problems;
};

// The fleet's keys: URLs of http or https, absolute paths or ones below
// HOME, a refresh of at least a second; a bad value keeps what was.
TEST(Settings, FleetKeysApplyOrSayWhyNot) {
    // Must be made before the loop first changes HOME, because the constructor records the value
    // to restore.
    const SavedVariable home("HOME");
    const std::string at = "segwatch: segwatch.conf:";
    const FleetCase cases[] = {
        {"none: no fleet", "", "/home/u", "", "", "", "", "", 15, {}},
        {"all of them",
         "prometheus_url = https://prom.example:9090/prefix\n"
         "prometheus_bearer_token_file = /etc/segwatch/token\n"
         "prometheus_user = me\n"
         "prometheus_password_file = ~/.secret/prom\n"
         "prometheus_ca_file = ~/ca.pem\n"
         "fleet_refresh = 2.5\n",
         "/home/u",
         "https://prom.example:9090/prefix",
         "/etc/segwatch/token",
         "me",
         "/home/u/.secret/prom",
         "/home/u/ca.pem",
         2.5,
         {}},
        {"http, in capitals",
         "prometheus_url = HTTP://10.0.0.1:9090\n",
         "/home/u",
         "HTTP://10.0.0.1:9090",
         "",
         "",
         "",
         "",
         15,
         {}},
        {"an empty URL is none",
         "prometheus_url = http://a\nprometheus_url =\n",
         "/home/u",
         "",
         "",
         "",
         "",
         "",
         15,
         {}},
        {"not http",
         "prometheus_url = http://good\nprometheus_url = ftp://prom\nprometheus_url = "
         "prom:9090\nprometheus_url = http://\nprometheus_url = http:///x\nprometheus_url = "
         "http://a b\nprometheus_url = file:///etc/passwd\n",
         "/home/u",
         "http://good",
         "",
         "",
         "",
         "",
         15,
         {at + "2: prometheus_url must be an http:// or https:// URL, not 'ftp://prom'",
          at + "3: prometheus_url must be an http:// or https:// URL, not 'prom:9090'",
          at + "4: prometheus_url must be an http:// or https:// URL, not 'http://'",
          at + "5: prometheus_url must be an http:// or https:// URL, not 'http:///x'",
          at + "6: prometheus_url must be an http:// or https:// URL, not 'http://a b'",
          at + "7: prometheus_url must be an http:// or https:// URL, not 'file:///etc/passwd'"}},
        {"a relative path",
         "prometheus_ca_file = ca.pem\nprometheus_bearer_token_file = ~user/t\n",
         "/home/u",
         "",
         "",
         "",
         "",
         "",
         15,
         {at + "1: prometheus_ca_file must be an absolute path or start with ~/, not 'ca.pem'",
          at + "2: prometheus_bearer_token_file must be an absolute path or start with ~/, not "
               "'~user/t'"}},
        {"~/ without a HOME",
         "prometheus_password_file = ~/p\n",
         nullptr,
         "",
         "",
         "",
         "",
         "",
         15,
         {at + "1: prometheus_password_file cannot expand ~/ without an absolute HOME, not "
               "'~/p'"}},
        {"~/ with a relative HOME",
         "prometheus_password_file = ~/p\n",
         "home",
         "",
         "",
         "",
         "",
         "",
         15,
         {at + "1: prometheus_password_file cannot expand ~/ without an absolute HOME, not "
               "'~/p'"}},
        {"a user that basic auth cannot carry",
         "prometheus_user = a:b\nprometheus_user = ok\nprometheus_user = x\x1b[2J\n",
         "/home/u",
         "",
         "",
         "ok",
         "",
         "",
         15,
         {at + "1: prometheus_user must hold no ':' or control character, not 'a:b'",
          at + "3: prometheus_user must hold no ':' or control character, not 'x\\033[2J'"}},
        {"refresh bounds",
         "fleet_refresh = 1\nfleet_refresh = 0.5\nfleet_refresh = 0\nfleet_refresh = "
         "86401\nfleet_refresh = soon\n",
         "/home/u",
         "",
         "",
         "",
         "",
         "",
         1,
         {at + "2: fleet_refresh must be a number from 1 to 86400, not '0.5'",
          at + "3: fleet_refresh must be a number from 1 to 86400, not '0'",
          at + "4: fleet_refresh must be a number from 1 to 86400, not '86401'",
          at + "5: fleet_refresh must be a number from 1 to 86400, not 'soon'"}},
    };
    for (const FleetCase& c : cases) {
        // Set before parsing, because ~/ is expanded while the line is parsed and the stored path
        // no longer depends on HOME.
        home.set(c.home);
        Settings s;
        std::vector<std::string> problems;
        parse_settings(c.text, s, problems);
        EXPECT_EQ(s.prometheus_url, c.url) << c.name;
        EXPECT_EQ(s.prometheus_bearer_token_file, c.token) << c.name;
        EXPECT_EQ(s.prometheus_user, c.user) << c.name;
        EXPECT_EQ(s.prometheus_password_file, c.password) << c.name;
        EXPECT_EQ(s.prometheus_ca_file, c.ca) << c.name;
        EXPECT_EQ(s.fleet_refresh, c.refresh) << c.name;
        EXPECT_EQ(joined(problems), joined(c.problems)) << c.name;
    }
}

// SEGWATCH_PROMETHEUS over the file's URL, or one line and the file's.
TEST(Settings, EnvironmentOverridesTheUrl) {
    const SavedVariable variable("SEGWATCH_PROMETHEUS");
    const struct {
        const char* value;  // nullptr: unset
        const char* url;
        // Unlike the problems in the tables above, this is the whole joined text, so it carries
        // its own newline; "" means that nothing is reported.
        std::string problem;
    } cases[] = {
        {nullptr, "http://file:9090", ""},
        {"", "http://file:9090", ""},
        {"https://env:9090", "https://env:9090", ""},
        {"gopher://env", "http://file:9090",
         "segwatch: SEGWATCH_PROMETHEUS must be an http:// or https:// URL, not 'gopher://env'\n"},
        {"http://a\nb", "http://file:9090",
         "segwatch: SEGWATCH_PROMETHEUS must be an http:// or https:// URL, not "
         "'http://a\\012b'\n"},
    };
    for (const auto& c : cases) {
        variable.set(c.value);
        Settings s;
        // Plays the part of the URL read from the file. It differs from the URLs in the variable,
        // so the result shows which of the two won.
        s.prometheus_url = "http://file:9090";
        std::vector<std::string> problems;
        apply_settings_environment(s, problems);
        EXPECT_EQ(s.prometheus_url, c.url) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(joined(problems), c.problem) << (c.value ? c.value : "(unset)");
    }
}

// The program says a bad variable once at start, beside the file's lines.
TEST(Settings, TheProgramSaysABadVariable) {
    const std::string dir = make_temp_dir();
    // The program looks for segwatch/segwatch.conf below XDG_CONFIG_HOME, so the subdirectory has
    // to exist before the file is written.
    ASSERT_EQ(mkdir((dir + "/segwatch").c_str(), 0700), 0);
    write_file(dir + "/segwatch/segwatch.conf", "prometheus_url = ftp://x\n");
    testenv::RunOptions o;
    o.env = {{"DISPLAY", testenv::test_display_name()},
             {"XDG_CONFIG_HOME", dir},
             {"SEGWATCH_PROMETHEUS", "http://a b"}};
    testenv::SegwatchProcess segwatch({}, o);
    // Waiting for the variable's message and then for the window lets the start-up get far enough
    // for the comparison below. That comparison is of the whole error output, so a message
    // repeated by then, or the two in the other order, fails the test.
    EXPECT_TRUE(segwatch.wait_for_err("SEGWATCH_PROMETHEUS"));
    Display* display = testenv::open_test_display();
    EXPECT_TRUE(testenv::wait_for_window(display, "segwatch - deskware"));
    XCloseDisplay(display);
    EXPECT_EQ(segwatch.err(),
              "segwatch: segwatch.conf:1: prometheus_url must be an http:// or https:// URL, not "
              "'ftp://x'\n"
              "segwatch: SEGWATCH_PROMETHEUS must be an http:// or https:// URL, not 'http://a "
              "b'\n");
}

// A file that cannot be one leaves every default, with one line.
TEST(Settings, WholeFileProblemsLeaveTheDefaults) {
    const std::string dir = make_temp_dir();
    const std::string missing = dir + "/none.conf";
    EXPECT_TRUE(load(missing).problems.empty()) << "a missing file is no problem";

    const std::string good = dir + "/good.conf";
    write_file(good, "alert_share = 5\n");
    // Shows that load does apply a good file, so the defaults seen in the cases below come from
    // the refusal.
    EXPECT_EQ(load(good).settings.alert_share, 5);

    const std::string big = dir + "/big.conf";
    // The first line is valid and the rest is one 10 MiB comment, far above the 64 KiB limit. If
    // the file were cut at the limit and parsed, alert_share would become 5; the check for the
    // default below catches that.
    write_file(big, "alert_share = 5\n" + std::string(10 * 1024 * 1024, '#'));
    const std::string directory = dir + "/dir.conf";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = dir + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {big, "segwatch: segwatch.conf: longer than 64 KiB; the defaults apply"},
        {directory, "segwatch: segwatch.conf: a directory, not a file; the defaults apply"},
        // Opened without waiting for a writer, and refused.
        {fifo, "segwatch: segwatch.conf: not a regular file; the defaults apply"},
    };
    for (const auto& c : cases) {
        const Loaded l = load(c.path);
        EXPECT_EQ(joined(l.problems), c.problem + "\n") << c.path;
        EXPECT_EQ(l.settings.alert_share, Settings{}.alert_share) << c.path;
    }
}

TEST(Settings, UnreadableFileIsSaidOnce) {
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/segwatch.conf";
    write_file(path, "alert_share = 5\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Lets other users through the directory, so that the refusal comes from the file's own mode
    // 0.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Root reads any file: the reading is done as nobody.
    const testenv::ChildReport r = testenv::run_in_child([&](int report) {
        // Giving up root with setuid cannot be undone, which is why this runs in a child and not
        // in the test process. Status 3 means the switch failed and 4 that the report was not
        // fully written, so neither passes for a result.
        if (getuid() == 0 && setuid(65534) != 0) return 3;
        const Loaded l = load(path);
        // Adds a "!" when alert_share is not 2.0, the default expected here. The file says 5, so
        // the one text comparison below checks both the message and that nothing from the file was
        // applied.
        const std::string text = joined(l.problems) + (l.settings.alert_share == 2.0 ? "" : "!");
        return write(report, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text,
              "segwatch: segwatch.conf: cannot read it: Permission denied; the defaults apply\n");

    // Behind a directory this user may not enter, the file may not be
    // there at all: nothing to say.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    // Mode 0700 closes the directory to everyone but its owner, so a reader that has become nobody
    // is stopped before it reaches the file. That counts as a missing file, unlike the refusal
    // above.
    const testenv::ChildReport hidden = testenv::run_in_child([&](int report) {
        if (getuid() == 0 && setuid(65534) != 0) return 3;
        const Loaded l = load(path);
        const std::string text = joined(l.problems);
        return write(report, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 4;
    });
    EXPECT_EQ(hidden.status, 0);
    EXPECT_EQ(hidden.text, "");
}

TEST(Settings, PathFollowsTheEnvironment) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copies taken before the loop changes the variables. Afterwards the two pointers are only
    // tested for null, to tell unset from empty, and the text comes from these strings.
    const std::string keep_config = saved_config ? saved_config : "";
    const std::string keep_home = saved_home ? saved_home : "";
    const struct {
        const char* config;  // nullptr: unset
        const char* home;
        const char* path;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/segwatch/segwatch.conf"},
        {nullptr, "/home/u", "/home/u/.config/segwatch/segwatch.conf"},
        // Relative values are not to be trusted to mean anything.
        {"cfg", "/home/u", "/home/u/.config/segwatch/segwatch.conf"},
        {"", "/home/u", "/home/u/.config/segwatch/segwatch.conf"},
        {nullptr, nullptr, ""},
    };
    // Both variables are set or removed for every case, so none sees what the case before left. An
    // XDG_CONFIG_HOME that is empty or relative falls back to HOME/.config, and with both unset
    // the path is empty.
    for (const auto& c : cases) {
        if (c.config)
            setenv("XDG_CONFIG_HOME", c.config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(settings_path(), c.path) << (c.config ? c.config : "(unset)");
    }
    // Restored by hand, so the end of the test must be reached: the loop uses EXPECT, which
    // carries on after a failure, where an ASSERT would return and leave the last case's
    // environment to later tests.
    if (saved_config)
        setenv("XDG_CONFIG_HOME", keep_config.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    if (saved_home)
        setenv("HOME", keep_home.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
