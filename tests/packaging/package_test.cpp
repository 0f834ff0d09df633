/*
 * Checks what is shipped around the program: the manual page, the desktop entry, the bash
 * completion, make install with its uninstall, and a Debian package made by CPack. Helpers at the
 * top run commands and cut the manual page and the usage text into searchable pieces. Option and
 * theme lists are taken from the program's own output, so the documents are compared with the
 * program rather than with a second copy of the list. The DebianPackage tests share one package,
 * built and unpacked before the first of them runs. Checks that need an optional tool are skipped
 * where it is not installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "readers/tcp_causes.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the packaging block of the build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

const std::string packaging_dir = std::string(SEGWATCH_SOURCE_DIR) + "/packaging";

// The status is the command's exit code, or -1 when popen failed or the shell was ended by a
// signal instead of exiting.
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
    // Reading to the end of the output comes before pclose: a command that writes more than a pipe
    // holds would otherwise wait for a reader while this side waits for it to end.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.out.append(buf, n);
    // pclose returns a wait status, not an exit code: on Linux exit 2 arrives as 512, and
    // WEXITSTATUS turns it back into 2. Its error return of -1 does not pass WIFEXITED either, so
    // it stays -1.
    const int raw = pclose(p);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// Makes one shell word of any text. Nothing is special between single quotes but the quote itself,
// so each one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// The result can be quoted once more for a command inside a command.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// DISPLAY is taken away, so the usage text has to come without an X server. The exit status is not
// looked at here; a caller sees a failed run only by the text it gets.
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
    // The first word of a row is the id. The getline in the body drops the rest of that row, so
    // that a word of its description is not taken for the next id.
    while (in >> line) {
        ids.push_back(line);
        std::getline(in, line);
    }
    return ids;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Every option word of the usage text; "=" forms keep their "=".
std::set<std::string> usage_options(const std::string& usage) {
    std::set<std::string> options;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 tries only the start of the line, which makes it a test for a
        // prefix. Two blanks and a dash mark an option line; headings and deeper indented
        // continuation lines are passed over.
        if (line.rfind("  -", 0) != 0) continue;
        // Only the first 25 characters are read, the column of the option names, so that an option
        // mentioned in a description does not count as one of its own.
        std::string column = line.substr(0, 25);
        // Two names joined by a slash become two words: "--a/--b" gives --a and --b.
        replace_all(column, "/", " ");
        std::istringstream words(column);
        for (std::string w; words >> w;) {
            if (w.rfind("--", 0) != 0) continue;
            const size_t eq = w.find('=');
            // Cuts the argument's placeholder but keeps the sign: "--theme=X" is stored as
            // "--theme=", which stays distinct from a bare "--theme".
            options.insert(eq == std::string::npos ? w : w.substr(0, eq + 1));
        }
    }
    return options;
}

// The manual page as text a reader sees: escapes for dashes and fonts removed.
std::string man_as_text() {
    std::string src = testenv::read_file(packaging_dir + "/segwatch.1");
    // The page's source writes an option as \-\-theme, while the searches look for --theme. Only
    // these escapes go: requests such as .SH and .B stay, because man_section and the tests search
    // for them.
    replace_all(src, "\\-", "-");
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"})
        replace_all(src, font, "");
    return src;
}

// The option as a word of its own ("--theme=" glued to its argument).
bool mentions(const std::string& text, const std::string& option) {
    // Steps on by one character after a hit that is only part of a longer word, so a later proper
    // mention is still found. For "--verbose", the text "--verbose-x" does not count, but
    // "--verbose, " does.
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        // The start and the end of the text count as line breaks, so a mention at either edge is
        // accepted and no index runs outside the string.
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
    // The line break after the name keeps a heading that merely begins with it from matching.
    // Without such a heading the result is empty, so a search in a missing section fails instead
    // of finding its word elsewhere on the page.
    const size_t start = text.find(".SH " + name + "\n");
    if (start == std::string::npos) return "";
    // The section ends before the line break that leads to the next heading, and the last section
    // runs to the end of the page. That break is not part of the result, so a pattern ending in a
    // line break cannot match a section's last line.
    const size_t end = text.find("\n.SH ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ManualPage, DocumentsEveryOptionOfTheUsageText) {
    const std::string usage = help_text();
    ASSERT_FALSE(usage.empty());
    const std::set<std::string> options = usage_options(usage);
    // Guards the loop below, which would pass without checking anything if the layout of the usage
    // text changed and no options were recognised.
    ASSERT_GE(options.size(),
              13u);  // twelve option lines, two names on two of them, "-h" not shown
    // The search is limited to this section: an option that is only mentioned in an example or
    // another section is not documented.
    const std::string options_section = man_section(man_as_text(), "OPTIONS");
    ASSERT_FALSE(options_section.empty());
    for (const std::string& option : options)
        EXPECT_TRUE(mentions(options_section, option)) << option;
}

TEST(ManualPage, NamesThemesEnvironmentFilesAndStatuses) {
    const std::string text = man_as_text();
    const std::string themes = man_section(text, "THEMES");
    // The ids come from the running program, so a new theme fails here until the page has a .B
    // line holding just its id.
    for (const std::string& id : theme_ids())
        EXPECT_NE(themes.find("\n.B " + id + "\n"), std::string::npos) << id;

    const std::string env = man_section(text, "ENVIRONMENT");
    for (const char* var : {"PLAINKIT_THEME", "PLAINKIT_RENDER_MODE", "PLAINKIT_ROUNDED",
                            "PLAINKIT_NO_CACHE", "DISPLAY"})
        EXPECT_NE(env.find(std::string(".B ") + var + "\n"), std::string::npos) << var;

    const std::string files = man_section(text, "FILES");
    for (const char* file : {"/proc/net/snmp", "/proc/net/dev", "FILE.csv", "FILE.png"})
        EXPECT_NE(files.find(file), std::string::npos) << file;

    // The line breaks around each code make it the whole tag, so a 1 inside a sentence or a longer
    // number is not enough.
    const std::string status = man_section(text, "EXIT STATUS");
    for (const char* code : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n"})
        EXPECT_NE(status.find(code), std::string::npos) << code;

    EXPECT_NE(man_section(text, "CSV LOG").find("timestamp,app,event,rx_bytes,tx_bytes"),
              std::string::npos);
}

TEST(ManualPage, NamesKeysRelatedToolsAndItsDate) {
    const std::string text = man_as_text();
    // .TH title section date source manual: the date is the third field.
    const std::string th = text.substr(0, text.find('\n'));
    // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one. The program's version is spelled out here
    // and again in the install and package tests, so a new version has to be changed in all of
    // them.
    const std::regex header(R"re(\.TH SEGWATCH 1 "(\d{4})-(\d\d)-(\d\d)" "segwatch 1\.0\.0" .*)re");
    std::smatch date;
    ASSERT_TRUE(std::regex_match(th, date, header)) << th;
    EXPECT_GE(std::stoi(date[1]), 2024);
    EXPECT_LE(std::stoi(date[2]), 12);
    EXPECT_LE(std::stoi(date[3]), 31);

    // The patterns below are roff source: .BR sets its arguments in bold and roman by turns, so
    // Return and space come out bold with a plain comma between. The .TP put before each one asks
    // for an entry of its own, not a mention in running text.
    const std::string keys = man_section(text, "KEYS AND POINTER");
    ASSERT_FALSE(keys.empty());
    // Every key and pointer action the window answers to, as the reader sees it.
    for (const char* key :
         {".BR Return \", \" space", ".BR + \", \" =", ".B -\n", ".BR Left \", \" Right",
          ".BR r \", \" R \", \" Home", ".BR Up \", \" Down", ".B Button 1\n", ".B Wheel\n"})
        EXPECT_NE(keys.find(std::string("\n.TP\n") + key), std::string::npos) << key;
    for (const char* word : {"Drag in the graph", "table row", "crosshair"})
        EXPECT_NE(keys.find(word), std::string::npos) << word;

    const std::string see_also = man_section(text, "SEE ALSO");
    for (const char* page : {".BR nstat (8)", ".BR sar (1)", ".BR ss (8)"})
        EXPECT_NE(see_also.find(page), std::string::npos) << page;
    // The last section, as man-pages(7) orders them.
    EXPECT_EQ(text.find("\n.SH ", text.find(".SH SEE ALSO")), std::string::npos);
}

TEST(ManualPage, DescribesTheDetailsWindowWithTheKernelsCounterNames) {
    const std::string text = man_as_text();
    // The line break after the letter keeps a longer tag that starts with d from passing for this
    // key.
    EXPECT_NE(man_section(text, "KEYS AND POINTER").find("\n.TP\n.B d\n"), std::string::npos);
    const std::string details = man_section(text, "DETAILS WINDOW");
    ASSERT_FALSE(details.empty());
    // The field names come from the table in readers/tcp_causes.h, so a row added there fails here
    // until the page describes it.
    for (const TcpCause& cause : tcp_causes)
        EXPECT_NE(details.find(std::string("\n.B ") + cause.field + "\n"), std::string::npos)
            << cause.field;
    for (const char* word : {"Escape", "tcpi_total_retrans", "sock_diag", "100,000",
                             "closed connections not counted:", "n/a"})
        EXPECT_NE(details.find(word), std::string::npos) << word;
    EXPECT_NE(man_section(text, "FILES").find("/proc/net/netstat"), std::string::npos);
}

TEST(ManualPage, DescribesTheNamespacesWindowAndWhatNeedsRoot) {
    const std::string text = man_as_text();
    EXPECT_NE(man_section(text, "KEYS AND POINTER").find("\n.TP\n.B n\n"), std::string::npos);
    const std::string window = man_section(text, "NAMESPACES WINDOW");
    ASSERT_FALSE(window.empty());
    for (const char* word : {"Escape", "double click", "Refresh", "200", "net:?",
                             "the connections of another namespace need root here", "host"})
        EXPECT_NE(window.find(word), std::string::npos) << word;
    EXPECT_NE(man_section(text, "DETAILS WINDOW").find("\"python3 4711\""), std::string::npos);
    EXPECT_NE(man_section(text, "ENVIRONMENT").find("\n.B SEGWATCH_NETNS\n"), std::string::npos);
}

TEST(DesktopEntry, ValidAndPointsAtTheProgramAndIcon) {
    const std::string entry = testenv::read_file(packaging_dir + "/segwatch.desktop");
    EXPECT_NE(entry.find("\nTryExec=segwatch\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=segwatch\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(packaging_dir + "/segwatch.svg"));
    // command -v fails when the tool is not found. The skip comes after the checks that need no
    // tool, so those run everywhere.
    if (sh("command -v desktop-file-validate >/dev/null").status != 0)
        GTEST_SKIP() << "without desktop-file-validate";
    // Standard error is joined to the output, and the output must be empty: a remark from the
    // validator fails the test even when its exit status is 0.
    const Shell v =
        sh("desktop-file-validate " + quote(packaging_dir + "/segwatch.desktop") + " 2>&1");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out, "");
}

// The Exec value as a launcher splits it: blanks separate arguments outside
// double quotes; inside them a backslash takes the next character as it is.
std::vector<std::string> exec_argv(const std::string& value) {
    // A quote switches the mode without ending the word, so a"b c" is the single argument ab c.
    // The line sh -c "x \"y\" z" gives three arguments: sh, -c and x "y" z.
    std::vector<std::string> argv;
    std::string word;
    bool quoted = false, in_word = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash counts only inside quotes and only with a character after it. That character
        // is taken together with it, so an escaped quote does not end the quoted part.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            word += value[++i];
        } else if (c == '"') {
            quoted = !quoted;
            // An opening quote already starts a word, so "" yields an empty argument instead of
            // vanishing.
            in_word = true;
        } else if (c == ' ' && !quoted) {
            // With no word begun, a blank adds nothing, so several blanks in a row do not make
            // empty arguments.
            if (in_word) argv.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it and would be lost without this.
    if (in_word) argv.push_back(word);
    return argv;
}

// Started from a menu, standard output goes to the session's log: a line a
// second adds up. Errors still go there.
TEST(DesktopEntry, StartsTheProgramWithItsOutputDiscarded) {
    const std::string entry = testenv::read_file(packaging_dir + "/segwatch.desktop");
    // The leading line break keeps the search from stopping at TryExec=. It is also counted in the
    // 6 characters skipped below, the length of the break and "Exec=".
    const size_t at = entry.find("\nExec=");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + 6;
    const std::vector<std::string> argv =
        exec_argv(entry.substr(from, entry.find('\n', from) - from));
    // Must hold before the code below uses argv[0] and begin() + 1, which have no meaning for an
    // empty list.
    ASSERT_FALSE(argv.empty());

    // A stand-in that writes to both streams, found through PATH as the
    // installed program would be.
    const std::string dir = testenv::make_temp_dir();
    testenv::write_file(dir + "/segwatch",
                        "#!/bin/sh\necho 'a sample line'\necho 'an error' >&2\n");
    // Without the execute bit neither the lookup through PATH nor the start of the script would
    // work.
    ASSERT_EQ(chmod((dir + "/segwatch").c_str(), 0755), 0);
    // The temporary directory comes first, so its script wins over a segwatch installed on the
    // machine. The system directories follow because the Exec line may start another program, such
    // as a shell, that runs segwatch in turn.
    const std::string path = dir + ":/usr/bin:/bin";
    // Resolves the first word of the Exec line the way a launcher does and prints its path, which
    // becomes the program to run once the line break is cut off.
    const Shell found = sh("PATH=" + quote(path) + " command -v " + quote(argv[0]));
    ASSERT_EQ(found.status, 0) << argv[0];

    testenv::RunOptions opts;
    opts.program = found.out.substr(0, found.out.find('\n'));
    opts.env = {{"PATH", path}};
    const testenv::RunResult r =
        testenv::run_segwatch(std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
    EXPECT_EQ(r.status, 0);
    // The script's sample line has to disappear while its error line comes through unchanged. An
    // Exec line that discards both streams fails on the error, one that discards neither fails
    // here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "an error\n");
    std::filesystem::remove_all(dir);
}

TEST(BashCompletion, CompletesOptionsThemesAndModes) {
    const std::string script = packaging_dir + "/segwatch.bash-completion";
    // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last word,
    // calls the completion function and prints its replies. The words are pasted in as shell
    // source, so '' stands for an empty word being completed: segwatch --theme '' has three words
    // and COMP_CWORD 2. The script's path is quoted twice, for the inner bash and for the shell
    // that starts it. The startup files are left out to keep a user's own settings from changing
    // the result.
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
    // Forms that end in "=" are not expected, and since the lists are compared exactly, the
    // completion must not offer them for an empty word either.
    for (const std::string& option : usage_options(help_text()))
        if (option.back() != '=' && option != "-h") all_options += option + "\n";

    struct Case {
        std::string words;
        std::string expected;
    };
    // Bash normally breaks words at "=", so --theme= reaches the function as --theme, = and an
    // empty word; the row with --theme=so covers a single word, whose replies must repeat the part
    // before the value. The order of the replies counts here. A single line break means no
    // replies, since printf without arguments still prints its format once.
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
    // The wanted words come out of a std::set and are sorted already, so only the offered ones
    // need it. Comparing vectors rather than sets also catches an option offered twice.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, wanted);
}

// The files (or the directories) below a directory, as paths relative to it.
std::set<std::string> files_below(const std::string& dir, bool directories = false) {
    std::set<std::string> files;
    // The error code keeps the walk from throwing: a missing directory gives an empty set, and a
    // failure on the way ends the walk with what was found so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec))
        if (it->is_directory() == directories)
            files.insert(it->path().lexically_relative(dir).string());
    return files;
}

// Borrows run_segwatch with another program for its capture of output and its time limit, and runs
// make in the source directory.
testenv::RunResult run_make(const std::vector<std::string>& args) {
    testenv::RunOptions opts;
    opts.program = "/usr/bin/make";
    // When the suite itself runs under make, these variables would hand the outer run's flags and
    // job control to this one. DESTDIR or PREFIX from the environment could change where files go,
    // so the tests pass their own as arguments.
    opts.unset = {"DISPLAY", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX"};
    // An install into a fresh tree has to build the program first, which takes far longer than a
    // run of it.
    opts.timeout_s = 300;
    std::vector<std::string> words = {"-C", SEGWATCH_SOURCE_DIR};
    words.insert(words.end(), args.begin(), args.end());
    return testenv::run_segwatch(words, opts);
}

// `make install` into a staging root, from a tree of its own (the suite's
// tree keeps its manifest), then `make uninstall`: the program's files come
// and go with the directories the install made, a file of another program
// and the directories that were there before stay, and a second uninstall
// says there is nothing to remove.
TEST(MakeInstall, InstallsBelowDestdirAndUninstallRemovesJustThat) {
    const std::string dir = testenv::make_temp_dir();
    const std::string root = dir + "/root", tree = "BUILD=" + dir + "/tree";
    testenv::write_file(dir + "/other.desktop", "");
    // Both directories exist before the install, so neither may go with the uninstall:
    // applications keeps a foreign file, while man has to survive even though nothing is left in
    // it.
    std::filesystem::create_directories(root + "/opt/sw/share/applications");
    std::filesystem::create_directories(root + "/opt/sw/share/man");
    std::filesystem::copy(dir + "/other.desktop", root + "/opt/sw/share/applications/");
    const std::set<std::string> dirs_before = files_below(root, true);
    // Install and uninstall share these arguments, because the uninstall has to find the same
    // tree, with the list of installed files in it, and the same staging root.
    const std::vector<std::string> place = {tree, "JOBS=2", "PREFIX=/opt/sw", "DESTDIR=" + root};

    std::vector<std::string> install = place;
    install.insert(install.begin(), "install");
    const testenv::RunResult in = run_make(install);
    ASSERT_FALSE(in.timed_out);
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    // The directories it made, and nothing of its trial install left.
    const std::set<std::string> made = {"opt/sw/bin",
                                        "opt/sw/share/man/man1",
                                        "opt/sw/share/doc",
                                        "opt/sw/share/doc/segwatch",
                                        "opt/sw/share/metainfo",
                                        "opt/sw/share/icons",
                                        "opt/sw/share/icons/hicolor",
                                        "opt/sw/share/icons/hicolor/scalable",
                                        "opt/sw/share/icons/hicolor/scalable/apps",
                                        "opt/sw/share/bash-completion",
                                        "opt/sw/share/bash-completion/completions"};
    std::set<std::string> dirs_now = dirs_before;
    dirs_now.insert(made.begin(), made.end());
    // The sets are compared whole, so a directory made beyond the list fails just as a missing one
    // does.
    EXPECT_EQ(files_below(root, true), dirs_now);
    EXPECT_FALSE(std::filesystem::exists(dir + "/tree/install-probe"));
    const std::set<std::string> program_files = {
        "opt/sw/bin/segwatch",
        "opt/sw/share/man/man1/segwatch.1.gz",
        "opt/sw/share/doc/segwatch/changelog.gz",
        "opt/sw/share/doc/segwatch/copyright",
        "opt/sw/share/metainfo/example.c_seed_c36a7f6c.segwatch.metainfo.xml",
        "opt/sw/share/applications/segwatch.desktop",
        "opt/sw/share/icons/hicolor/scalable/apps/segwatch.svg",
        "opt/sw/share/bash-completion/completions/segwatch"};
    std::set<std::string> expected = program_files;
    expected.insert("opt/sw/share/applications/other.desktop");
    EXPECT_EQ(files_below(root), expected);
    // Runs the installed copy from its staging place and without a display, which shows that it
    // starts and is the expected version.
    const Shell version =
        sh("env -u DISPLAY " + quote(root + "/opt/sw/bin/segwatch") + " --version");
    EXPECT_EQ(version.out, "segwatch 1.0.0\n");

    // Another program's file in a directory the install made keeps it.
    const std::string theme = "opt/sw/share/icons/hicolor/index.theme";
    testenv::write_file(root + "/" + theme, "");

    std::vector<std::string> uninstall = place;
    uninstall.insert(uninstall.begin(), "uninstall");
    const testenv::RunResult out = run_make(uninstall);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(files_below(root),
              (std::set<std::string>{"opt/sw/share/applications/other.desktop", theme}));
    // The foreign index.theme keeps hicolor, and hicolor keeps its parent icons. The scalable and
    // apps directories next to it are empty by then and must be gone.
    std::set<std::string> dirs_after = dirs_before;
    dirs_after.insert({"opt/sw/share/icons", "opt/sw/share/icons/hicolor"});
    EXPECT_EQ(files_below(root, true), dirs_after);
    EXPECT_NE(out.out.find("-- Kept: " + root + "/opt/sw/share/icons/hicolor/ (not empty)\n"),
              std::string::npos)
        << out.out;
    for (const std::string& file : program_files)
        EXPECT_NE(out.out.find("-- Removed: " + root + "/" + file + "\n"), std::string::npos)
            << out.out;

    const testenv::RunResult again = run_make(uninstall);
    // GNU make exits with 2 when a recipe fails, whatever code the recipe itself gave. The reason
    // has to be on standard error.
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    EXPECT_NE(again.err.find("uninstall: nothing to remove: no "), std::string::npos) << again.err;
}

// Builds the package into a private directory once and unpacks it; nothing
// is installed on the machine.
class DebianPackage : public testing::Test {
protected:
    // Runs once before the first test of the group and leaves its outcome in the static strings:
    // an empty dir means that dpkg-deb is not installed, an empty deb that building or unpacking
    // failed. SetUp turns these into a skip or a failure for each test.
    static void SetUpTestSuite() {
        if (sh("command -v dpkg-deb >/dev/null").status != 0) return;
        dir = testenv::make_temp_dir();
        // The messages of both streams are kept, so that a failed build can be explained later by
        // SetUp.
        const Shell built = sh(std::string(SEGWATCH_CPACK) + " -G DEB --config " +
                               quote(std::string(SEGWATCH_BUILD_DIR) + "/CPackConfig.cmake") +
                               " -B " + quote(dir) + " 2>&1");
        build_log = built.out;
        // The file name holds the machine's architecture, which dpkg prints with a line break that
        // has to be cut: amd64 gives segwatch_1.0.0_amd64.deb.
        const std::string arch = sh("dpkg --print-architecture").out;
        deb = dir + "/segwatch_1.0.0_" + arch.substr(0, arch.find('\n')) + ".deb";
        root = dir + "/root";
        // The order matters: unpacking is tried only after a successful build that left the
        // expected file. The -x option only extracts the files; it registers nothing and runs no
        // package scripts.
        if (built.status != 0 || !std::filesystem::exists(deb) ||
            sh("dpkg-deb -x " + quote(deb) + " " + quote(root)).status != 0)
            deb.clear();
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // A skip or a fatal failure here keeps the test body from running, so the bodies can rely on
    // deb and root.
    void SetUp() override {
        if (dir.empty()) GTEST_SKIP() << "without dpkg-deb";
        ASSERT_FALSE(deb.empty()) << build_log;
    }
    // Returns the first line of the value, which for a field folded over several lines is only its
    // beginning. A field that the package lacks gives an empty string.
    static std::string field(const std::string& name) {
        const std::string value = sh("dpkg-deb -f " + quote(deb) + " " + name).out;
        return value.substr(0, value.find('\n'));
    }
    static std::string packaged(const std::string& file) { return root + "/" + file; }

    // Static because googletest makes a new fixture object for each test, while the package is to
    // be built only once.
    static inline std::string dir, deb, root, build_log;
};

TEST_F(DebianPackage, HoldsTheProgramAndItsFilesAndRuns) {
    const std::string depends = field("Depends");
    EXPECT_NE(depends.find("libx11-6"), std::string::npos) << depends;
    // Asked for two fields, dpkg-deb puts the name before each value, unlike the bare value it
    // prints for the single name in field().
    EXPECT_EQ(sh("dpkg-deb -f " + quote(deb) + " Package Version").out,
              "Package: segwatch\nVersion: 1.0.0\n");

    for (const char* file :
         {"usr/bin/segwatch", "usr/share/man/man1/segwatch.1.gz",
          "usr/share/applications/segwatch.desktop",
          "usr/share/icons/hicolor/scalable/apps/segwatch.svg",
          "usr/share/bash-completion/completions/segwatch", "usr/share/doc/segwatch/copyright",
          "usr/share/doc/segwatch/changelog.gz",
          "usr/share/metainfo/example.c_seed_c36a7f6c.segwatch.metainfo.xml"})
        EXPECT_TRUE(std::filesystem::is_regular_file(packaged(file))) << file;
    // The unpacked page must equal the source byte for byte, so packaging may compress it but not
    // alter it.
    EXPECT_EQ(sh("zcat " + quote(packaged("usr/share/man/man1/segwatch.1.gz"))).out,
              testenv::read_file(packaging_dir + "/segwatch.1"));

    const std::string program = quote(packaged("usr/bin/segwatch"));
    const Shell version = sh("env -u DISPLAY " + program + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "segwatch 1.0.0\n");
    const Shell help = sh("env -u DISPLAY " + program + " --help");
    EXPECT_EQ(help.status, 0);
    // help_text runs the suite's usual program, so equal texts tie the packaged binary to the one
    // the other tests run.
    EXPECT_EQ(help.out, help_text());
}

// The fonts live with the X server, which may be another machine's, and the
// completion is only a convenience: neither may hold up the installation.
TEST_F(DebianPackage, RecommendsFontsAndCompletionWithoutDependingOnThem) {
    const std::string depends = field("Depends"), recommends = field("Recommends");
    for (const char* package : {"xfonts-base", "bash-completion"}) {
        EXPECT_EQ(depends.find(package), std::string::npos) << depends;
        EXPECT_NE(recommends.find(package), std::string::npos) << recommends;
    }
}

// One address for the package, its changelog and its copyright file.
TEST_F(DebianPackage, NamesItsMaintainerInChangelogAndCopyright) {
    const std::string maintainer = field("Maintainer");
    // An address at localhost would reach nobody outside the machine that built the package.
    EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
    const std::string changelog =
        sh("zcat " + quote(packaged("usr/share/doc/segwatch/changelog.gz"))).out;
    EXPECT_EQ(changelog.rfind("segwatch (1.0.0) ", 0), 0u) << changelog;
    // A Debian changelog entry ends with a line of one blank, two dashes, the maintainer and then
    // exactly two blanks before the date.
    EXPECT_NE(changelog.find("\n -- " + maintainer + "  "), std::string::npos) << changelog;

    const std::string copyright = testenv::read_file(packaged("usr/share/doc/segwatch/copyright"));
    EXPECT_EQ(
        copyright.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << copyright;
    EXPECT_NE(copyright.find("\nUpstream-Contact: " + maintainer + "\n"), std::string::npos)
        << copyright;
    for (const char* part : {"\nFiles: *\n", "\nCopyright: ", "\nLicense: "})
        EXPECT_NE(copyright.find(part), std::string::npos) << part;
    // CMake fills in names written between @ signs, so a remaining @SEGWATCH would be a variable
    // that was never replaced.
    EXPECT_EQ(copyright.find('@' + std::string("SEGWATCH")), std::string::npos) << copyright;
}

// gzip keeps the file's name and time unless told not to; two builds of the
// same sources must give the same bytes.
TEST_F(DebianPackage, CompressesWithoutNameOrTimeStamp) {
    for (const char* file :
         {"usr/share/man/man1/segwatch.1.gz", "usr/share/doc/segwatch/changelog.gz"}) {
        const std::string gz = testenv::read_file(packaged(file));
        // A gzip header is at least ten bytes long: two of magic, the method (8 for deflate), the
        // flags, four of time and two more. Checking the size first keeps the reads below inside
        // the string.
        ASSERT_GE(gz.size(), 10u) << file;
        EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08") << file;
        // Bit 0x08 of the flags says that the original file name follows the header.
        EXPECT_EQ(gz[3] & 0x08, 0) << file << ": holds a file name";
        // Four zero bytes mean that no time is stored. The length is given explicitly because a
        // literal of NULs would convert to an empty string.
        EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << file << ": holds a time";
    }
}

TEST_F(DebianPackage, ProgramIsHardenedAndStripped) {
    const std::string program = quote(packaged("usr/bin/segwatch"));
    // Shared libraries are of type DYN as well, so the words after it are needed to tell a
    // position-independent executable from one.
    EXPECT_NE(sh("readelf -h " + program).out.find("DYN (Position-Independent Executable"),
              std::string::npos)
        << "not PIE";
    // GNU_RELRO lets the loader make relocated data read-only after start. Together with BIND_NOW
    // below, which resolves the symbols at start instead of on first call, this covers the table
    // of function addresses too.
    EXPECT_NE(sh("readelf -l " + program).out.find("GNU_RELRO"), std::string::npos);
    const std::string dynamic = sh("readelf -d " + program).out;
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    // The dynamic symbols are read because they remain in a stripped program. Functions built with
    // a stack protector call __stack_chk_fail, so it shows up among the imports.
    const std::string symbols = sh("readelf --dyn-syms -W " + program).out;
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos);
    // Fortified calls are the libc's checking variants.
    if (SEGWATCH_FORTIFIED) {
        // Matches imports such as __memcpy_chk@ followed by a version. The __stack_chk_fail found
        // above does not contain "_chk@" and so cannot satisfy this.
        EXPECT_NE(symbols.find("_chk@"), std::string::npos) << "not fortified";
    }
    // Stripping removes the full symbol table and the debug data; .dynsym stays, since the loader
    // needs it.
    const std::string sections = sh("readelf -S -W " + program).out;
    for (const char* section : {".symtab", ".debug_info"})
        EXPECT_EQ(sections.find(section), std::string::npos) << section;
}

TEST_F(DebianPackage, MetainfoIsValidAndLaunchesTheDesktopEntry) {
    const std::string metainfo =
        packaged("usr/share/metainfo/example.c_seed_c36a7f6c.segwatch.metainfo.xml");
    const std::string text = testenv::read_file(metainfo);
    EXPECT_NE(text.find("<id>example.c_seed_c36a7f6c.segwatch</id>"), std::string::npos);
    // Software centres find the program to start by this id, which is the desktop file's name, so
    // the file has to be in the same package.
    EXPECT_NE(text.find("<launchable type=\"desktop-id\">segwatch.desktop</launchable>"),
              std::string::npos);
    EXPECT_TRUE(
        std::filesystem::is_regular_file(packaged("usr/share/applications/segwatch.desktop")));
    if (sh("command -v appstreamcli >/dev/null").status != 0)
        GTEST_SKIP() << "without appstreamcli";
    // The validation stays offline, so its result does not depend on whether the links in the file
    // can be reached.
    const Shell v = sh("appstreamcli validate --no-net --pedantic " + quote(metainfo) + " 2>&1");
    EXPECT_EQ(v.status, 0) << v.out;
    // Lines marked as warnings or errors fail the test even with exit status 0, while milder hints
    // may appear.
    for (const std::string& line : testenv::lines_of(v.out))
        EXPECT_FALSE(line.rfind("W:", 0) == 0 || line.rfind("E:", 0) == 0) << line;
}

// At lintian's default level: no error and no warning.
TEST_F(DebianPackage, LintianFindsNothingToWarnAbout) {
    if (sh("command -v lintian >/dev/null").status != 0) GTEST_SKIP() << "without lintian";
    // Lintian leaves caches in TMPDIR: the package's directory takes them.
    const Shell l = sh("TMPDIR=" + quote(dir) + " lintian --fail-on error,warning " + quote(deb) +
                       " 2>/dev/null");
    // With --fail-on a warning changes the exit status as an error does; the loop then names each
    // offending line in the test's output.
    EXPECT_EQ(l.status, 0) << l.out;
    for (const std::string& line : testenv::lines_of(l.out))
        EXPECT_FALSE(line.rfind("W:", 0) == 0 || line.rfind("E:", 0) == 0) << line;
}

}  // namespace
