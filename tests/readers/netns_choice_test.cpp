/*
 * Tests how the user's choice of a network namespace is read and turned into something to watch.
 * The text is first sorted into a kind (PID, name, path, empty or invalid), then resolved to an
 * open namespace file and the inodes that identify it, or to a single line saying why not. The
 * tests make a child in its own namespace and reach it by PID, by name and by path, expecting the
 * same identity each time. A chosen namespace holds an open descriptor, so every choice that
 * succeeds is closed again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "readers/net_namespaces.h"
#include "readers/netns_choice.h"
#include "tests/readers/netns_child.h"
#include "tests/support/harness.h"

namespace {

using testenv::make_temp_dir;
using testenv::write_file;

// A slash makes a path, digits alone make a number, and other text is looked for as a name, which
// is why "-5" and " 12" are names. Numbers stop at 2147483647, the largest int. "." and ".." are
// refused, since as names they would mean directories.
TEST(NetnsValue, WhatEachTextIs) {
    struct Case {
        // A std::string with an explicit length can hold a zero byte. Built from the literal
        // alone, "re\0d" would end after "re" and pass as a name.
        std::string value;
        NetnsValueKind kind;
        int pid;
    } cases[] = {
        {"", NetnsValueKind::Empty, 0},
        {"4711", NetnsValueKind::Pid, 4711},
        {"1", NetnsValueKind::Pid, 1},
        {"2147483647", NetnsValueKind::Pid, 2147483647},
        {"2147483648", NetnsValueKind::Invalid, 0},  // no PID is that big
        {"99999999999999999999", NetnsValueKind::Invalid, 0},
        {"0", NetnsValueKind::Invalid, 0},
        {"0477", NetnsValueKind::Invalid, 0},  // /proc has no such entry
        {"-5", NetnsValueKind::Name, 0},       // not a number: looked for by name
        {" 12", NetnsValueKind::Name, 0},
        {"12abc", NetnsValueKind::Name, 0},
        {"red", NetnsValueKind::Name, 0},
        {"/run/netns/red", NetnsValueKind::Path, 0},
        {"./red", NetnsValueKind::Path, 0},
        {"../etc", NetnsValueKind::Path, 0},
        {".", NetnsValueKind::Invalid, 0},
        {"..", NetnsValueKind::Invalid, 0},
        {std::string("re\0d", 4), NetnsValueKind::Invalid, 0},
    };
    for (const Case& c : cases) {
        // The PID is compared only for the Pid kind, as the other kinds have none to give.
        int pid = 0;
        EXPECT_EQ(netns_value_kind(c.value, pid), c.kind) << c.value;
        if (c.kind == NetnsValueKind::Pid) {
            EXPECT_EQ(pid, c.pid) << c.value;
        }
    }
    // Each control byte becomes one "?", so a value from the environment can neither break the
    // message into two lines nor send an escape sequence to the terminal. The printable rest of
    // the sequence, "[31m", stays.
    EXPECT_EQ(shown_value("a\nb\x1b[31m"), "a?b?[31m");
    // 80 of the 100 characters are kept and the dots are added on top, so the shown text is 83
    // long.
    EXPECT_EQ(shown_value(std::string(100, 'x')), std::string(80, 'x') + "...");
}

// Follows links, so it serves for both /proc/PID/net/snmp and /proc/PID/ns/net. 0 means the path
// could not be read.
uint64_t stat_inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Binds a process's namespace file onto a new file at the given path, as a named namespace would
// appear, and detaches it at the end of the test if the mount worked.
struct Bound {
    std::string path;
    bool ok = false;
    Bound(const std::string& target, pid_t pid) : path(target) {
        write_file(path, "");
        const std::string source = "/proc/" + std::to_string(pid) + "/ns/net";
        ok = mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~Bound() {
        if (ok) umount2(path.c_str(), MNT_DETACH);
    }
};

// The wait matters: until it is reaped, an exited child stays as a zombie and keeps its entry in
// /proc, so its number would still look like a process.
pid_t exited_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Choose, EachValueGivesANamespaceOrOneLineWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    const std::string dir = make_temp_dir();
    const Bound red(dir + "/red", child.pid);
    ASSERT_TRUE(red.ok);
    write_file(dir + "/plain", "not a namespace\n");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const std::string pid = std::to_string(child.pid);
    const uint64_t key = stat_inode("/proc/" + pid + "/net/snmp");
    const uint64_t inode = stat_inode("/proc/" + pid + "/ns/net");
    const std::string id = "net:[" + std::to_string(inode) + "]";
    const std::string gone = std::to_string(exited_pid());
    // Every refusal ends with this text, which tells the user what is watched instead.
    const std::string tail = "; watching its own network namespace";

    struct Case {
        std::string value;
        bool ok;
        std::string why;  // the whole line, where not ok
        // Only a choice made by PID records the PID. A name or a path leaves it 0, even though it
        // leads to the same child's namespace.
        int pid;          // where ok
    } cases[] = {
        {pid, true, "", child.pid},
        {"red", true, "", 0},
        {dir + "/red", true, "", 0},
        {"/proc/" + pid + "/ns/net", true, "", 0},
        {"", false, "segwatch: SEGWATCH_NETNS=\"\": empty" + tail, 0},
        {gone, false,
         "segwatch: SEGWATCH_NETNS=\"" + gone + "\": no process " + gone + " (it has exited?)" +
             tail,
         0},
        {dir + "/plain", false,
         "segwatch: SEGWATCH_NETNS=\"" + dir + "/plain\": not a network namespace file" + tail, 0},
        {dir + "/fifo", false,  // opened without waiting for a writer
         "segwatch: SEGWATCH_NETNS=\"" + dir + "/fifo\": not a network namespace file" + tail, 0},
        {"/proc/self/ns/uts", false,
         "segwatch: SEGWATCH_NETNS=\"/proc/self/ns/uts\": a namespace file, but not of a network "
         "namespace" +
             tail,
         0},
        {dir + "/missing", false,
         "segwatch: SEGWATCH_NETNS=\"" + dir + "/missing\": cannot open " + dir +
             "/missing: No such file or directory" + tail,
         0},
        {"garbage\x1b", false,
         "segwatch: SEGWATCH_NETNS=\"garbage?\": not a PID, and no such name under " + dir + tail,
         0},
        {"0", false,
         "segwatch: SEGWATCH_NETNS=\"0\": not a PID, a name under /run/netns or a path" + tail, 0},
        {"..", false,
         "segwatch: SEGWATCH_NETNS=\"..\": not a PID, a name under /run/netns or a path" + tail, 0},
    };
    for (const Case& c : cases) {
        ChosenNetns chosen;
        std::string reason;
        // The last argument takes the place of /run/netns for looking up names. The message for an
        // unknown name therefore shows the test directory, while the one for an invalid value
        // speaks of /run/netns in fixed words.
        EXPECT_EQ(choose_netns(c.value, chosen, reason, dir.c_str()), c.ok) << c.value;
        if (c.ok) {
            EXPECT_GE(chosen.fd, 0) << c.value;
            // All four accepted values lead to the one child, so they must agree on key, inode and
            // id, however the namespace was reached.
            EXPECT_EQ(chosen.snmp_inode, key) << c.value;
            EXPECT_EQ(chosen.ns_inode, inode) << c.value;
            EXPECT_EQ(chosen.id, id) << c.value;
            EXPECT_EQ(chosen.pid, c.pid) << c.value;
            EXPECT_EQ(chosen.value, c.value);
        } else {
            EXPECT_EQ(reason, c.why);
            EXPECT_EQ(chosen.fd, -1);
        }
        // Also runs for refused values, so closing a choice whose fd is -1 has to be harmless.
        close_chosen_netns(chosen);
    }
}

TEST(Choose, TheChoiceIsThereWhileAScanHoldsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    ChosenNetns chosen;
    std::string reason;
    // Chosen by path, so no PID is recorded and the answers below cannot come from checking
    // whether a process lives.
    ASSERT_TRUE(choose_netns("/proc/" + std::to_string(child.pid) + "/ns/net", chosen, reason))
        << reason;
    NetNamespaceScan scan;
    std::string error;
    ASSERT_TRUE(scan_net_namespaces(scan, error)) << error;
    EXPECT_TRUE(chosen_netns_in(chosen, scan));
    child.stop();  // the fd keeps the namespace, but nothing is in it
    // A fresh scan is needed to notice the change. The open descriptor does not give the namespace
    // a row, since the scan finds namespaces through processes and named files.
    ASSERT_TRUE(scan_net_namespaces(scan, error)) << error;
    EXPECT_FALSE(chosen_netns_in(chosen, scan));
    close_chosen_netns(chosen);
    EXPECT_EQ(chosen.fd, -1);
}

TEST(Choose, AsNobodyAPidOfRootIsWatchedThroughProc) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    const std::string dir = make_temp_dir();
    // Lets nobody reach the file, so that the refusal of "red" below is about entering the
    // namespace and not about opening the directory.
    chmod(dir.c_str(), 0755);
    const Bound red(dir + "/red", child.pid);
    ASSERT_TRUE(red.ok);
    const uint64_t key = stat_inode("/proc/" + std::to_string(child.pid) + "/net/snmp");
    const int result = testns::as_nobody([&] {
        ChosenNetns chosen;
        std::string reason;
        // Its counters through /proc/PID/net; no namespace file to enter.
        if (!choose_netns(std::to_string(child.pid), chosen, reason, dir.c_str())) return 1;
        // This choice succeeded and yet has no descriptor and no id. Code that uses a choice must
        // therefore not take fd -1 for a failure; the key alone tells which namespace it is.
        if (chosen.fd != -1 || chosen.snmp_inode != key || chosen.id != "net:?") return 2;
        close_chosen_netns(chosen);
        // A /run/netns name: neither entered nor seen through a process.
        if (choose_netns("red", chosen, reason, dir.c_str())) return 3;
        if (reason !=
            "segwatch: SEGWATCH_NETNS=\"red\": its counters cannot be read as this "
            "user (entering it needs root, and no process in it is this user's); "
            "watching its own network namespace")
            return 4;
        // Its own process: chosen with its namespace file.
        if (!choose_netns(std::to_string(getpid()), chosen, reason, dir.c_str()) || chosen.fd < 0)
            return 5;
        // getpid() here gives the forked process that has become nobody. It may open its own
        // namespace file, so being an ordinary user is not in itself what leaves fd at -1.
        close_chosen_netns(chosen);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
