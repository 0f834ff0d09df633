/*
 * Tests the scan that groups processes by network namespace, from the small parsers of /proc text
 * up to whole scans of the running system. The scan tests make real namespaces with child
 * processes, scan, and look rows up by the inode of /proc/PID/net/snmp, which is the key of a row.
 * The inode of the namespace file itself is a separate value that may be unknown, and one test
 * runs as nobody to show that the rows still come out right then. Children and bind mounts must be
 * in place before the scan and are removed by destructors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/namespace_names.h"
#include "readers/net_namespaces.h"
#include "tests/readers/netns_child.h"
#include "tests/support/harness.h"

namespace {

using testenv::make_temp_dir;
using testenv::read_file;
using testenv::write_file;

// A link text and the inode it must give; the inode of a refused row is not compared.
struct LinkCase {
    const char* text;
    bool ok;
    uint64_t inode;
};

// The number must be written just as the kernel writes it: no sign, leading zero, space or
// trailing text. 18446744073709551615 is the largest 64-bit value and reads, one more is refused
// instead of wrapping round to 0.
TEST(NsLink, OnlyANetNamespaceLinkGivesItsInode) {
    const LinkCase cases[] = {
        {"net:[4026531840]", true, 4026531840u},
        {"net:[1]", true, 1},
        {"net:[18446744073709551615]", true, UINT64_MAX},
        {"net:[18446744073709551616]", false, 0},  // past 64 bits
        {"net:[0]", false, 0},
        {"net:[0012]", false, 0},
        {"net:[]", false, 0},
        {"net:[12", false, 0},
        {"net:[12]x", false, 0},
        {"net:[-12]", false, 0},
        {"net:[+12]", false, 0},
        {"net:[1 2]", false, 0},
        {"uts:[4026531838]", false, 0},
        {"socket:[4026531840]", false, 0},
        {"", false, 0},
    };
    for (const LinkCase& c : cases) {
        // 7 is a marker: a refused link must leave the caller's variable as it was.
        uint64_t inode = 7;
        EXPECT_EQ(parse_ns_link(c.text, inode), c.ok) << c.text;
        EXPECT_EQ(inode, c.ok ? c.inode : 7) << c.text;
    }
    EXPECT_EQ(netns_id_text(4026531840u), "net:[4026531840]");
    // Inode 0 means unknown, which is why no link may parse to it. Rows whose namespace file could
    // not be read show this text.
    EXPECT_EQ(netns_id_text(0), "net:?");
}

// Text of a comm or stat file; the name is compared only where ok is true.
struct NameCase {
    std::string text;
    bool ok;
    std::string name;
};

TEST(CommandNames, FromCommAndFromStat) {
    const NameCase comm[] = {
        {"python3\n", true, "python3"},
        {"python3", true, "python3"},  // cut before the newline
        {"kworker/0:1-events\n", true, "kworker/0:1-events"},
        {"a b (c)\n", true, "a b (c)"},
        {"\n", false, ""},
        {"", false, ""},
        {std::string(200, 'x'), true, std::string(64, 'x')},  // not a comm file: kept short
    };
    for (const NameCase& c : comm) {
        std::string name = "untouched";
        EXPECT_EQ(parse_comm(c.text, name), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.text;
        }
    }
    // The name runs from the first "(" to the last ")". Stopping at the first ")" would turn "4711
    // (a) b) (c) S 1" into "a" instead of "a) b) (c".
    const NameCase stat[] = {
        {"4711 (python3) S 1 4711 4711 0 -1", true, "python3"},
        {"4711 (a) b) (c) S 1", true, "a) b) (c"},  // names may hold parentheses
        {"4711 (with space) R 1", true, "with space"},
        {"4711 () S 1", false, ""},
        {"4711 python3 S 1", false, ""},
        {"4711 )python3( S", false, ""},
        {"", false, ""},
    };
    for (const NameCase& c : stat) {
        std::string name = "untouched";
        EXPECT_EQ(parse_stat_comm(c.text, name), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.text;
        }
    }
}

// Gives the key under which a scan files this process's namespace, or 0 when the stat fails, as
// for a process that is gone. It can be read for other users' processes too, which the test as
// nobody relies on.
uint64_t snmp_inode_of(pid_t pid) {
    struct stat st;
    const std::string path = "/proc/" + std::to_string(pid) + "/net/snmp";
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// stat follows the link, so this is the number inside "net:[...]". Following it needs rights over
// the process, and 0 comes back without them.
uint64_t ns_inode_of(pid_t pid) {
    struct stat st;
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The pointer leads into scan.namespaces, so it must not be used after the scan is filled again.
// It is null when no row has the key.
const NetNamespace* with_pid(const NetNamespaceScan& scan, pid_t pid) {
    return find_net_namespace(scan, snmp_inode_of(pid));
}

TEST(Scan, EachNamespaceOnceWithItsProcessesAndId) {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
    // The constructor returns only once the child has reported its namespace ready, so the scan
    // below cannot come too early.
    testns::NsChild a, b;
    ASSERT_TRUE(a.ok && b.ok);
    NetNamespaceScan scan;
    std::string error;
    ASSERT_TRUE(scan_net_namespaces(scan, error)) << error;
    EXPECT_FALSE(scan.cut);
    EXPECT_GT(scan.processes_seen, 3u);

    const NetNamespace* own = find_net_namespace(scan, scan.own_snmp_inode);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ns_inode, ns_inode_of(getpid()));
    for (const testns::NsChild* c : {&a, &b}) {
        const NetNamespace* ns = with_pid(scan, c->pid);
        ASSERT_NE(ns, nullptr);
        EXPECT_NE(ns, own);
        EXPECT_EQ(ns->pid, c->pid);
        EXPECT_EQ(ns->processes, 1u);
        EXPECT_EQ(ns->ns_inode, ns_inode_of(c->pid));
        EXPECT_EQ(ns->id, "net:[" + std::to_string(ns_inode_of(c->pid)) + "]");
        ASSERT_EQ(ns->first_names.size(), 1u);
        // The comm file ends in a newline that the row's name lacks, so only as many characters as
        // the name has are compared.
        EXPECT_EQ(ns->first_names[0], read_file("/proc/" + std::to_string(c->pid) + "/comm")
                                          .substr(0, ns->first_names[0].size()));
    }
    // Every namespace once, and every process counted once.
    std::vector<uint64_t> keys;
    // The sum over the rows must equal the number of processes seen. A process filed under two
    // rows, or under none, would break that.
    size_t counted = 0;
    for (const NetNamespace& ns : scan.namespaces) {
        keys.push_back(ns.snmp_inode);
        counted += ns.processes;
        EXPECT_LE(ns.first_names.size(), netns_first_names);
    }
    // Sorting puts equal keys next to each other, which is the only place adjacent_find looks.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(counted, scan.processes_seen);
}

TEST(Scan, ProcessesOfOneNamespaceShareItsRow) {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
    pid_t grandchild = -1;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child forks a second process inside its namespace and says its PID.
    testns::NsChild parent(0, [&] {
        // Runs in the child after it has entered its new namespace and before it reports ready. So
        // the second process is born in that namespace, and its PID is already in the pipe when
        // the constructor returns. The PID means the same to the test, because only the network
        // namespace is new.
        const pid_t g = fork();
        if (g == 0) {
            for (;;)
                pause();
        }
        if (write(pipefd[1], &g, sizeof g) != sizeof g) _exit(1);
    });
    ASSERT_TRUE(parent.ok);
    ASSERT_EQ(read(pipefd[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(pipefd[0]);
    close(pipefd[1]);
    // Reaped by init once the child is gone; killed even when the test fails.
    const struct Kill {
        pid_t pid;
        // Locals are destroyed in reverse order, so this runs before the parent is stopped.
        // Killing the parent alone would leave the second process running, and with it the
        // namespace.
        ~Kill() { kill(pid, SIGKILL); }
    } kill_grandchild{grandchild};
    NetNamespaceScan scan;
    std::string error;
    ASSERT_TRUE(scan_net_namespaces(scan, error)) << error;
    const NetNamespace* ns = with_pid(scan, parent.pid);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns, with_pid(scan, grandchild));
    EXPECT_EQ(ns->processes, 2u);
    // The row carries its lowest PID. That need not be the parent's, since PID numbers start over
    // after the highest one.
    EXPECT_EQ(ns->pid, std::min(parent.pid, grandchild));
    EXPECT_EQ(ns->first_names.size(), 2u);
}

// The third argument bounds the number of processes looked at. Reaching it is still a success, so
// a caller learns only from cut that rows may be missing or their counts too low.
TEST(Scan, ALimitCutsTheWalkAndSaysSo) {
    NetNamespaceScan scan;
    std::string error;
    ASSERT_TRUE(scan_net_namespaces(scan, error, 3)) << error;
    EXPECT_TRUE(scan.cut);
    EXPECT_LE(scan.processes_seen, 3u);
}

// A namespace file bound onto a file of a directory standing in for
// /run/netns, unmounted when the test ends.
struct BoundNetns {
    std::string path;
    bool ok = false;
    BoundNetns(const std::string& dir, const std::string& name, pid_t pid)
        : path(dir + "/" + name) {
        // A bind mount of a file needs an existing file to cover, so an empty one is made first.
        write_file(path, "");
        const std::string source = "/proc/" + std::to_string(pid) + "/ns/net";
        // The mount keeps the namespace alive even with no process in it. Only a mount that worked
        // is undone by the destructor.
        ok = mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BoundNetns() {
        // Detaching works even while something still has the file open, where a plain unmount
        // would fail as busy.
        if (ok) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(Scan, RunNetnsFilesNameRowsAndHoldNamespacesWithoutProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    const std::string dir = make_temp_dir();
    testns::NsChild held, emptied;
    ASSERT_TRUE(held.ok && emptied.ok);
    BoundNetns red(dir, "red", held.pid), blue(dir, "blue", emptied.pid);
    ASSERT_TRUE(red.ok && blue.ok);
    write_file(dir + "/stale", "");  // left by a namespace that is gone
    // Both numbers must be taken while the child lives: stop() ends the process and sets its pid
    // to -1, after which they could no longer be read through /proc.
    const uint64_t blue_key = snmp_inode_of(emptied.pid);
    const uint64_t blue_inode = ns_inode_of(emptied.pid);
    emptied.stop();  // its namespace lives on in the bind mount only

    NetNamespaceScan scan;
    std::string error;
    ASSERT_TRUE(scan_net_namespaces(scan, error, netns_process_limit, dir.c_str())) << error;
    const NetNamespace* r = with_pid(scan, held.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->run_netns, red.path);
    const NetNamespace* b = find_net_namespace(scan, blue_key);
    ASSERT_NE(b, nullptr) << "a namespace held by a file only";
    EXPECT_EQ(b->pid, 0);
    EXPECT_EQ(b->processes, 0u);
    EXPECT_EQ(b->ns_inode, blue_inode);
    EXPECT_EQ(b->run_netns, blue.path);
    EXPECT_EQ(&scan.namespaces.back(), b) << "rows without processes come last";
    // The stale file is an ordinary empty file, not a namespace, so it does not count as one that
    // could not be matched.
    EXPECT_EQ(scan.unmatched_netns, 0u);

    NamespaceNameCache cache;
    // Naming is a separate step over a finished scan. The rows are looked up again by key
    // afterwards, so nothing here depends on the earlier pointers.
    name_net_namespaces(scan, cache);
    EXPECT_EQ(find_net_namespace(scan, blue_key)->name, "blue");
    EXPECT_EQ(with_pid(scan, held.pid)->name, "red");
    const NetNamespace* own = find_net_namespace(scan, scan.own_snmp_inode);
    // The test may itself run in a namespace other than that of process 1, for instance in a
    // container; its own row is then not the host's and is not checked.
    if (snmp_inode_of(1) == scan.own_snmp_inode) {
        EXPECT_EQ(own->name, "host");
        EXPECT_TRUE(own->host);
    }
    // A second scan knows the file-only namespace's key without entering it.
    ASSERT_EQ(scan.snmp_inode_of_ns.count(blue_inode), 1u);
    // The same scan object is passed in again on purpose: the map from namespace inode to key,
    // filled by the first scan, has to survive into this one.
    ASSERT_TRUE(scan_net_namespaces(scan, error, netns_process_limit, dir.c_str())) << error;
    EXPECT_NE(find_net_namespace(scan, blue_key), nullptr);
}

TEST(Scan, AsNobodyTheRowsAreThereWithoutTheIdsOfOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    testns::NsChild a, b;
    ASSERT_TRUE(a.ok && b.ok);
    // Taken as root before the fork, so that the body compares what nobody finds with what root
    // saw.
    const uint64_t a_key = snmp_inode_of(a.pid), b_key = snmp_inode_of(b.pid);
    const std::string dir = make_temp_dir();
    // Opens the directory to other users; otherwise nobody could not list it and would not come
    // across the file at all.
    chmod(dir.c_str(), 0755);
    BoundNetns red(dir, "red", a.pid);
    ASSERT_TRUE(red.ok);
    // The body runs in a forked process, where a failed expectation would not reach this one. Each
    // check therefore has its own exit number, which the final comparison prints; 0 is success and
    // -1 means the process could not become nobody.
    const int result = testns::as_nobody([&] {
        NetNamespaceScan scan;
        std::string error;
        if (!scan_net_namespaces(scan, error, netns_process_limit, dir.c_str())) return 1;
        const NetNamespace* ra = find_net_namespace(scan, a_key);
        const NetNamespace* rb = find_net_namespace(scan, b_key);
        if (!ra || !rb || ra == rb) return 2;  // told apart without readlink
        if (ra->ns_inode != 0 || ra->id != "net:?") return 3;
        if (ra->processes != 1 || ra->pid != a.pid) return 4;
        const NetNamespace* own = find_net_namespace(scan, scan.own_snmp_inode);
        if (!own || own->ns_inode == 0) return 5;  // our own is always readable
        // red's file cannot be matched to a's row, nor entered: counted.
        if (scan.unmatched_netns != 1 || !ra->run_netns.empty()) return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
