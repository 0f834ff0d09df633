/*
 * Tests opening sockets and /proc files inside another network namespace without moving the caller
 * there. Each test opens a child's namespace file, passes the descriptor in, and gets back a
 * descriptor that goes on belonging to that namespace after the call. Dumps, close events and
 * counters read through it are then compared with the test's own namespace. Refusals must come as
 * a plain reason, both for descriptors of the wrong kind and for a user without the rights.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "readers/netns_entry.h"
#include "readers/tcp_sockets.h"
#include "tests/readers/netns_child.h"
#include "tests/support/harness.h"

namespace {

// readlink does not end its text with a zero byte, so the length it returns is used. A failure
// gives an empty string.
std::string link_of(const std::string& path) {
    char text[64] = {};
    const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

uint64_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The caller closes the descriptor. While it is open the namespace exists, even after the child
// has been stopped.
int open_ns(pid_t pid) {
    return open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

// A new namespace has its own ports, so this number cannot clash with the machine's or with the
// other test that uses it.
constexpr uint16_t inner_port = 47111;

bool has_port(const TcpDump& d, uint16_t port) {
    for (const TcpSocket& s : d.sockets)
        if (s.local_port == port) return true;
    return false;
}

TEST(Inside, ADumpThroughItsSocketSeesThatNamespaceOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "entering namespaces needs root";
    testns::NsChild child(inner_port);
    ASSERT_TRUE(child.ok);
    const int ns = open_ns(child.pid);
    ASSERT_GE(ns, 0);
    // Entering a namespace moves one thread, not the whole process, so the link of the calling
    // thread is the one to compare; /proc/self would show the main thread's.
    const std::string before = link_of("/proc/thread-self/ns/net");
    std::string reason;
    const int diag = open_diag_socket_in(ns, 0, reason);
    ASSERT_GE(diag, 0) << reason;
    EXPECT_EQ(link_of("/proc/thread-self/ns/net"), before) << "the caller stays where it was";

    TcpDump inner, outer;
    std::string error;
    ASSERT_TRUE(dump_tcp_sockets_with(diag, inner, error)) << error;
    // The listener and both ends of its connection, with their inodes.
    EXPECT_EQ(inner.sockets.size(), 3u);
    EXPECT_TRUE(has_port(inner, inner_port));
    for (const TcpSocket& s : inner.sockets)
        EXPECT_NE(s.inode, 0u);
    ASSERT_TRUE(dump_tcp_sockets(outer, error)) << error;
    EXPECT_FALSE(has_port(outer, inner_port)) << "the own namespace's dump";
    close(diag);
    close(ns);
}

TEST(Inside, TheCloseFeedOfAnotherNamespaceHearsItsClosings) {
    if (geteuid() != 0) GTEST_SKIP() << "entering namespaces needs root";
    testns::NsChild child(inner_port);
    ASSERT_TRUE(child.ok);
    const int ns = open_ns(child.pid);
    ASSERT_GE(ns, 0);
    std::string reason;
    // Non-blocking, so that draining a feed with nothing waiting returns and the loop below can
    // try again.
    const int fd = open_diag_socket_in(ns, SOCK_NONBLOCK, reason);
    ASSERT_GE(fd, 0) << reason;
    TcpCloseFeed feed;
    open_close_feed_with(feed, fd);
    // The feed may be unavailable on the running system, and its reason is then shown with the
    // skip.
    if (feed.state != TcpCloseFeed::Open) GTEST_SKIP() << feed.reason;
    // The feed must be open before this, as it reports only closings that happen while it listens.
    child.stop();  // its sockets close with it, inside that namespace
    std::vector<TcpSocket> closed;
    std::string error;
    ASSERT_TRUE(testenv::wait_until([&] {
        EXPECT_TRUE(drain_close_feed(feed, closed, error)) << error;
        // Either port will do: the listener and the accepted end have the number as their local
        // port, the connecting end has it as its remote port.
        for (const TcpSocket& s : closed)
            if (s.local_port == inner_port || s.remote_port == inner_port) return true;
        return false;
    }));
    close_close_feed(feed);
    close(ns);
}

TEST(Inside, ItsCountersFileStaysThatNamespaces) {
    if (geteuid() != 0) GTEST_SKIP() << "entering namespaces needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    const int ns = open_ns(child.pid);
    ASSERT_GE(ns, 0);
    std::string reason;
    const uint64_t key = inode_of("/proc/" + std::to_string(child.pid) + "/net/snmp");
    EXPECT_EQ(snmp_inode_in(ns, reason), key) << reason;
    const int snmp = open_proc_net_in(ns, "snmp", reason);
    ASSERT_GE(snmp, 0) << reason;
    struct stat st;
    // Asks the open descriptor itself rather than a path, because a path under /proc would be
    // resolved anew for whoever asks.
    ASSERT_EQ(fstat(snmp, &st), 0);
    EXPECT_EQ(st.st_ino, key);
    EXPECT_NE(st.st_ino, inode_of("/proc/self/net/snmp"));
    char head[4] = {};
    // Three bytes from the start of the file; the fourth byte of head stays zero and ends the
    // string for the comparison.
    EXPECT_EQ(pread(snmp, head, 3, 0), 3);
    EXPECT_STREQ(head, "Ip:");
    close(snmp);

    // Only a plain file name is accepted, so the argument cannot lead out of the namespace's net
    // directory. The reason is emptied each round, or the text of the round before would satisfy
    // the check.
    for (const char* bad : {"../snmp", "", "..", "a/b"}) {
        reason.clear();
        EXPECT_EQ(open_proc_net_in(ns, bad, reason), -1) << bad;
        EXPECT_FALSE(reason.empty()) << bad;
    }
    close(ns);
}

TEST(Inside, AFileThatIsNotANetNamespaceIsRefused) {
    const int uts = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    const int plain = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(uts, 0);
    ASSERT_GE(plain, 0);
    // A namespace of another type, an ordinary file and no file at all get the same answer. No
    // root is needed, as the refusal does not depend on rights.
    for (const int fd : {uts, plain, -1}) {
        std::string reason;
        EXPECT_EQ(open_diag_socket_in(fd, 0, reason), -1);
        EXPECT_EQ(reason, "not a network namespace");
    }
    close(uts);
    close(plain);
}

TEST(Inside, AsNobodyTheKernelRefusesWithOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    const int ns = open_ns(child.pid);  // opened as root, used as nobody
    ASSERT_GE(ns, 0);
    // The fork inherits the open descriptor. Holding it is not enough: the kernel checks the
    // rights again when the namespace is entered.
    const int result = testns::as_nobody([&] {
        std::string reason;
        if (open_diag_socket_in(ns, 0, reason) != -1) return 1;
        if (reason != netns_needs_root) return 2;
        reason.clear();
        // Failure is 0 here, because the result is an inode; the two functions that open something
        // return -1.
        if (snmp_inode_in(ns, reason) != 0 || reason != netns_needs_root) return 3;
        reason.clear();
        if (open_proc_net_in(ns, "snmp", reason) != -1 || reason != netns_needs_root) return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
    close(ns);
}

}  // namespace
