// scripts/install-deps against a stand-in package system: dpkg-query says
// what is missing, apt-get and sudo write down how they were called. The
// script runs as an unprivileged user (nobody, when the tests run as root)
// with a PATH that holds only what it is given.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

constexpr uid_t nobody = 65534;

void write_program(const std::string& path, const std::string& text) {
    testenv::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

struct Case {
    std::string name;
    std::string set;
    bool as_root;    // else as an unprivileged user
    bool sudo;       // a sudo on PATH
    bool missing;    // every package is missing, else none
    bool apt_fails;  // apt-get ends with status 100
    bool display;    // DISPLAY is set
    // 0 when nothing is left to install, 1 when packages stay missing, 2 for a set the script does
    // not know.
    int status;
    std::string out, err;
    std::string calls;  // what sudo and apt-get were asked, a line each
};

// The order counts, as messages and apt-get's arguments are compared as whole strings.
const std::string building =
    "cmake g++ make libx11-dev libcurl4-openssl-dev nlohmann-json3-dev pkg-config libsystemd-dev";
const std::string apt_update = "apt-get update -q\n";
std::string apt_install(const std::string& packages) {
    return "apt-get install -y -q --no-install-recommends " + packages + "\n";
}

TEST(InstallDeps, InstallsWhatTheSetNeedsAndSaysHowWithoutRootOrSudo) {
    // Ends in the sudo line of the second call, so a row appends just apt_install(...): the log
    // reads sudo, apt-get update, sudo, apt-get install.
    const std::string sudo_install = "sudo\n" + apt_update + "sudo\n";
    const Case cases[] = {
        {"the program alone", "build", false, true, true, false, false, 0,
         "install-deps: installing " + building + "\n", "", sudo_install + apt_install(building)},
        {"its package", "package", false, true, true, false, false, 0,
         "install-deps: installing " + building + " dpkg-dev\n", "",
         sudo_install + apt_install(building + " dpkg-dev")},
        {"a run without a display", "run", false, true, true, false, false, 0,
         "install-deps: installing " + building + " xvfb xfonts-base\n", "",
         sudo_install + apt_install(building + " xvfb xfonts-base")},
        {"a run on a display", "run", false, true, true, false, true, 0,
         "install-deps: installing " + building + "\n", "", sudo_install + apt_install(building)},
        {"nothing missing", "build", false, false, false, false, false, 0, "", "", ""},
        {"root needs no sudo", "build", true, false, true, false, false, 0,
         "install-deps: installing " + building + "\n", "", apt_update + apt_install(building)},
        {"neither root nor sudo", "package", false, false, true, false, false, 1, "",
         "install-deps: missing " + building +
             " dpkg-dev, and neither root nor sudo to install them; install them with: sudo "
             "apt-get install " +
             building + " dpkg-dev\n",
         ""},
        {"apt-get fails", "build", false, true, true, true, false, 1,
         "install-deps: installing " + building + "\n",
         "install-deps: could not install " + building +
             "; install them with: sudo apt-get install " + building + "\n",
         "sudo\n" + apt_update},
        {"an unknown set", "tools", false, true, true, false, false, 2, "",
         "install-deps: unknown set tools (build, package, run, bench, peers)\n", ""},
    };

    const std::string dir = testenv::make_temp_dir();
    const std::string bin = dir + "/bin", script = dir + "/install-deps", log = dir + "/calls";
    // The script may run as a user who does not own this directory and needs search permission to
    // reach the script, bin and the log.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(std::string(SEGWATCH_SOURCE_DIR) + "/scripts/install-deps", script);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    for (const char* tool : {"bash", "id"}) {
        const std::string path = std::string("/usr/bin/") + tool;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        std::filesystem::create_symlink(path, bin + "/" + tool);
    }
    // Ignores its arguments, so one answer holds for every package asked about.
    write_program(bin + "/dpkg-query",
                  "#!/bin/sh\n[ \"$MISSING\" = yes ] && echo 'unknown ok not-installed' || "
                  "echo 'install ok installed'\n");
    // The last test gives the exit status, nonzero once APT_FAILS is set. The call is logged
    // before it, so the failing row still shows the update, with no install after it.
    write_program(bin + "/apt-get",
                  "#!/bin/sh\necho \"apt-get $*\" >>\"$CALLS\"\n[ -z \"$APT_FAILS\" ]\n");
    // Logs its own line before exec hands over to the command, so sudo stands ahead of the apt-get
    // line it led to.
    const std::string sudo = "#!/bin/sh\necho sudo >>\"$CALLS\"\nexec \"$@\"\n";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        // A sudo left by an earlier row would spoil the rows that have none.
        std::filesystem::remove(bin + "/sudo");
        if (c.sudo) write_program(bin + "/sudo", sudo);
        testenv::write_file(log, "");
        // After the switch to nobody, apt-get and sudo append to a file that root owns.
        ASSERT_EQ(chmod(log.c_str(), 0666), 0);

        testenv::RunOptions opts;
        opts.program = script;
        opts.env = {{"PATH", bin}, {"CALLS", log}, {"MISSING", c.missing ? "yes" : "no"}};
        if (c.apt_fails) opts.env.push_back({"APT_FAILS", "1"});
        if (c.display) opts.env.push_back({"DISPLAY", ":99"});
        opts.unset = {"DISPLAY"};
        if (!c.as_root && geteuid() == 0)
            opts.setup = [] {
                // Groups go first: after setuid the process no longer has the right to change
                // them.
                return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
            };
        const testenv::RunResult r = testenv::run_segwatch({c.set}, opts);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(testenv::read_file(log), c.calls);
    }
}

}  // namespace
