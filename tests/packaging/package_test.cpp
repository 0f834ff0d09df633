#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the packaging block of the build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

const std::string packaging_dir = std::string(SEGWATCH_SOURCE_DIR) + "/packaging";

struct Shell {
    int status = -1;
    std::string out;
};

// Runs a shell command line and collects its standard output.
Shell sh(const std::string& command) {
    Shell result;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.out.append(buf, n);
    const int raw = pclose(p);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string help_text() {
    testenv::RunOptions opts;
    opts.unset = {"DISPLAY"};
    return testenv::run_segwatch({"--help"}, opts).out;
}

// Theme ids from the program's own list.
std::vector<std::string> theme_ids() {
    testenv::RunOptions opts;
    opts.unset = {"DISPLAY"};
    std::istringstream in(testenv::run_segwatch({"--theme"}, opts).out);
    std::vector<std::string> ids;
    std::string line;
    std::getline(in, line);  // header
    while (in >> line) {
        ids.push_back(line);
        std::getline(in, line);
    }
    return ids;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Every option word of the usage text; "=" forms keep their "=".
std::set<std::string> usage_options(const std::string& usage) {
    std::set<std::string> options;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        std::string column = line.substr(0, 25);
        replace_all(column, "/", " ");
        std::istringstream words(column);
        for (std::string w; words >> w;) {
            if (w.rfind("--", 0) != 0) continue;
            const size_t eq = w.find('=');
            options.insert(eq == std::string::npos ? w : w.substr(0, eq + 1));
        }
    }
    return options;
}

// The manual page as text a reader sees: escapes for dashes and fonts removed.
std::string man_as_text() {
    std::string src = testenv::read_file(packaging_dir + "/segwatch.1");
    replace_all(src, "\\-", "-");
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"})
        replace_all(src, font, "");
    return src;
}

// The option as a word of its own ("--theme=" glued to its argument).
bool mentions(const std::string& text, const std::string& option) {
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const char before = at == 0 ? '\n' : text[at - 1];
        const size_t end = at + option.size();
        const char after = end < text.size() ? text[end] : '\n';
        if (std::string(" \"\n").find(before) == std::string::npos) continue;
        if (option.back() == '=' || std::string(" ,\n").find(after) != std::string::npos)
            return true;
    }
    return false;
}

std::string man_section(const std::string& text, const std::string& name) {
    const size_t start = text.find(".SH " + name + "\n");
    if (start == std::string::npos) return "";
    const size_t end = text.find("\n.SH ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ManualPage, DocumentsEveryOptionOfTheUsageText) {
    const std::string usage = help_text();
    ASSERT_FALSE(usage.empty());
    const std::set<std::string> options = usage_options(usage);
    ASSERT_GE(options.size(),
              13u);  // twelve option lines, two names on two of them, "-h" not shown
    const std::string options_section = man_section(man_as_text(), "OPTIONS");
    ASSERT_FALSE(options_section.empty());
    for (const std::string& option : options)
        EXPECT_TRUE(mentions(options_section, option)) << option;
}

TEST(ManualPage, NamesThemesEnvironmentFilesAndStatuses) {
    const std::string text = man_as_text();
    const std::string themes = man_section(text, "THEMES");
    for (const std::string& id : theme_ids())
        EXPECT_NE(themes.find("\n.B " + id + "\n"), std::string::npos) << id;

    const std::string env = man_section(text, "ENVIRONMENT");
    for (const char* var : {"PLAINKIT_THEME", "PLAINKIT_RENDER_MODE", "PLAINKIT_ROUNDED",
                            "PLAINKIT_NO_CACHE", "DISPLAY"})
        EXPECT_NE(env.find(std::string(".B ") + var + "\n"), std::string::npos) << var;

    const std::string files = man_section(text, "FILES");
    for (const char* file : {"/proc/net/snmp", "/proc/net/dev", "FILE.csv", "FILE.png"})
        EXPECT_NE(files.find(file), std::string::npos) << file;

    const std::string status = man_section(text, "EXIT STATUS");
    for (const char* code : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n"})
        EXPECT_NE(status.find(code), std::string::npos) << code;

    EXPECT_NE(man_section(text, "CSV LOG").find("timestamp,app,event,rx_bytes,tx_bytes"),
              std::string::npos);
}

TEST(DesktopEntry, ValidAndPointsAtTheProgramAndIcon) {
    const std::string entry = testenv::read_file(packaging_dir + "/segwatch.desktop");
    EXPECT_NE(entry.find("\nTryExec=segwatch\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=segwatch\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(packaging_dir + "/segwatch.svg"));
    if (sh("command -v desktop-file-validate >/dev/null").status != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const Shell v =
        sh("desktop-file-validate " + quote(packaging_dir + "/segwatch.desktop") + " 2>&1");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out, "");
}

// The Exec value as a launcher splits it: blanks separate arguments outside
// double quotes; inside them a backslash takes the next character as it is.
std::vector<std::string> exec_argv(const std::string& value) {
    std::vector<std::string> argv;
    std::string word;
    bool quoted = false, in_word = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            word += value[++i];
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) argv.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) argv.push_back(word);
    return argv;
}

// Started from a menu, standard output goes to the session's log: a line a
// second adds up. Errors still go there.
TEST(DesktopEntry, StartsTheProgramWithItsOutputDiscarded) {
    const std::string entry = testenv::read_file(packaging_dir + "/segwatch.desktop");
    const size_t at = entry.find("\nExec=");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + 6;
    const std::vector<std::string> argv =
        exec_argv(entry.substr(from, entry.find('\n', from) - from));
    ASSERT_FALSE(argv.empty());

    // A stand-in that writes to both streams, found through PATH as the
    // installed program would be.
    const std::string dir = testenv::make_temp_dir();
    testenv::write_file(dir + "/segwatch",
                        "#!/bin/sh\necho 'a sample line'\necho 'an error' >&2\n");
    ASSERT_EQ(chmod((dir + "/segwatch").c_str(), 0755), 0);
    const std::string path = dir + ":/usr/bin:/bin";
    const Shell found = sh("PATH=" + quote(path) + " command -v " + quote(argv[0]));
    ASSERT_EQ(found.status, 0) << argv[0];

    testenv::RunOptions opts;
    opts.program = found.out.substr(0, found.out.find('\n'));
    opts.env = {{"PATH", path}};
    const testenv::RunResult r =
        testenv::run_segwatch(std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "an error\n");
    std::filesystem::remove_all(dir);
}

TEST(BashCompletion, CompletesOptionsThemesAndModes) {
    const std::string script = packaging_dir + "/segwatch.bash-completion";
    auto complete = [&](const std::string& words) {
        return sh("bash --norc --noprofile -c " +
                  quote("source " + quote(script) + "; COMP_WORDS=(" + words +
                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _segwatch; "
                        "printf '%s\\n' \"${COMPREPLY[@]}\""))
            .out;
    };
    std::string all_ids;
    for (const std::string& id : theme_ids())
        all_ids += id + "\n";
    std::string all_options;
    for (const std::string& option : usage_options(help_text()))
        if (option.back() != '=' && option != "-h") all_options += option + "\n";

    struct Case {
        std::string words;
        std::string expected;
    };
    const Case cases[] = {
        {"segwatch --theme ''", all_ids},
        {"segwatch --theme = ''", all_ids},
        {"segwatch --theme cat", "catppuccin-mocha\ncatppuccin-latte\n"},
        {"segwatch --theme=so", "--theme=solarized-dark\n--theme=solarized-light\n"},
        {"segwatch --render-mode d", "dirty\n"},
        {"segwatch --ver", "--version\n--verbose\n"},
        {"segwatch --geometry ''", "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(complete(c.words), c.expected) << c.words;

    // The list of options offered is exactly the usage text's, in any order.
    std::vector<std::string> offered, wanted;
    std::istringstream a(complete("segwatch ''")), b(all_options);
    for (std::string w; a >> w;)
        offered.push_back(w);
    for (std::string w; b >> w;)
        wanted.push_back(w);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, wanted);
}

// Builds the package into a private directory, unpacks it and runs what it
// holds; nothing is installed on the machine.
TEST(DebianPackage, HoldsTheProgramAndItsFilesAndRuns) {
    if (sh("command -v dpkg-deb >/dev/null").status != 0) GTEST_SKIP() << "no dpkg-deb";
    const std::string dir = testenv::make_temp_dir();
    const Shell built = sh(std::string(SEGWATCH_CPACK) + " -G DEB --config " +
                           quote(std::string(SEGWATCH_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                           quote(dir) + " 2>&1");
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string arch = sh("dpkg --print-architecture").out;
    const std::string deb = dir + "/segwatch_1.0.0_" + arch.substr(0, arch.find('\n')) + ".deb";
    ASSERT_TRUE(std::filesystem::exists(deb)) << built.out;

    const std::string depends = sh("dpkg-deb -f " + quote(deb) + " Depends").out;
    EXPECT_NE(depends.find("libx11-6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("xfonts-base"), std::string::npos) << depends;
    EXPECT_EQ(sh("dpkg-deb -f " + quote(deb) + " Package Version").out,
              "Package: segwatch\nVersion: 1.0.0\n");

    const std::string root = dir + "/root";
    ASSERT_EQ(sh("dpkg-deb -x " + quote(deb) + " " + quote(root)).status, 0);
    for (const char* file : {"usr/bin/segwatch", "usr/share/man/man1/segwatch.1.gz",
                             "usr/share/applications/segwatch.desktop",
                             "usr/share/icons/hicolor/scalable/apps/segwatch.svg",
                             "usr/share/bash-completion/completions/segwatch"})
        EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + file)) << file;
    EXPECT_EQ(sh("zcat " + quote(root + "/usr/share/man/man1/segwatch.1.gz")).out,
              testenv::read_file(packaging_dir + "/segwatch.1"));

    const std::string program = quote(root + "/usr/bin/segwatch");
    const Shell version = sh("env -u DISPLAY " + program + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "segwatch 1.0.0\n");
    const Shell help = sh("env -u DISPLAY " + program + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, help_text());

    std::filesystem::remove_all(dir);
}

}  // namespace
