#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "readers/socket_holders.h"
#include "readers/tcp_sockets.h"
#include "tests/readers/netns_child.h"
#include "tests/support/harness.h"

namespace {

using testenv::make_temp_dir;
using testenv::write_file;

TEST(SocketLink, OnlyASocketLinkGivesItsInode) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t inode;
    } cases[] = {
        {"socket:[12345]", true, 12345},
        {"socket:[18446744073709551615]", true, UINT64_MAX},
        {"socket:[18446744073709551616]", false, 0},
        {"socket:[0]", false, 0},
        {"socket:[0012]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[-1]", false, 0},
        {"socket:[12", false, 0},
        {"socket:[12]]", false, 0},
        {"socket:[1 2]", false, 0},
        {"pipe:[12345]", false, 0},
        {"anon_inode:[eventpoll]", false, 0},
        {"/tmp/socket:[12345]", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t inode = 7;
        EXPECT_EQ(parse_socket_link(c.text, inode), c.ok) << c.text;
        EXPECT_EQ(inode, c.ok ? c.inode : 7) << c.text;
    }
}

// A directory laid out as /proc is: PID/comm and PID/fd/N links.
struct FakeProc {
    std::string root = make_temp_dir();
    void process(int pid, const std::string& comm, const std::vector<std::string>& links) {
        const std::string dir = root + "/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/fd").c_str(), 0755);
        write_file(dir + "/comm", comm + "\n");
        int fd = 0;
        for (const std::string& l : links)
            EXPECT_EQ(symlink(l.c_str(), (dir + "/fd/" + std::to_string(fd++)).c_str()), 0);
    }
};

std::string holders(const SocketHolders& h, uint64_t inode) {
    return holders_text(holders_of(h, inode));
}

TEST(Holders, EachSocketItsProcessesAndOnlyTheWantedKept) {
    FakeProc proc;
    proc.process(10, "python3", {"/dev/null", "socket:[100]", "pipe:[5]", "socket:[200]"});
    proc.process(20, "nginx", {"socket:[200]", "socket:[300]"});
    proc.process(30, "nginx", {"socket:[200]"});
    proc.process(40, "sshd", {});
    mkdir((proc.root + "/self").c_str(), 0755);  // not a process
    write_file(proc.root + "/50", "");           // not a directory

    SocketHolders h;
    scan_socket_holders(h, 1.0, nullptr, holders_process_limit, proc.root.c_str());
    EXPECT_TRUE(h.pass_ended);
    EXPECT_FALSE(h.cut);
    EXPECT_FALSE(h.at_limit);
    EXPECT_EQ(h.processes_read, 4u);
    EXPECT_EQ(holders(h, 100), "python3 10");
    EXPECT_EQ(holders(h, 200), "3 processes");
    EXPECT_EQ(holders(h, 300), "nginx 20");
    EXPECT_EQ(holders(h, 5), "-");
    // A /proc that went away keeps what the last pass found.
    scan_socket_holders(h, 1.0, nullptr, holders_process_limit, "/nonexistent");
    EXPECT_TRUE(h.pass_ended);
    EXPECT_EQ(holders(h, 100), "python3 10");
    EXPECT_EQ(holders(h, 999), "-");
    const std::vector<SocketHolder> of200 = holders_of(h, 200);
    ASSERT_EQ(of200.size(), 3u);
    EXPECT_EQ(of200[0].pid, 10);
    EXPECT_EQ(of200[2].command, "nginx");

    const std::unordered_set<uint64_t> wanted{300};
    SocketHolders only;
    scan_socket_holders(only, 1.0, &wanted, holders_process_limit, proc.root.c_str());
    EXPECT_EQ(holders(only, 300), "nginx 20");
    EXPECT_EQ(holders(only, 100), "-");
    EXPECT_EQ(only.done.size(), 1u);
    EXPECT_EQ(only.commands.size(), 1u) << "names of holders only";
}

TEST(Holders, AnEmptyBudgetResumesUntilThePassEnds) {
    FakeProc proc;
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i)
        many.push_back("socket:[" + std::to_string(1000 + i) + "]");
    proc.process(10, "big", many);  // more than one budget reads of one process
    proc.process(20, "small", {"socket:[7]"});
    SocketHolders h;
    int calls = 0;
    size_t links = 0;
    do {
        scan_socket_holders(h, 0, nullptr, holders_process_limit, proc.root.c_str());
        links += h.links_read;
        ++calls;
    } while (!h.pass_ended && calls < 1000);
    EXPECT_TRUE(h.pass_ended);
    EXPECT_GT(calls, 2) << "each call stops where its budget ends";
    EXPECT_EQ(links, 301u) << "no link read twice, none left out";
    EXPECT_EQ(holders(h, 1000), "big 10");
    EXPECT_EQ(holders(h, 1299), "big 10");
    EXPECT_EQ(holders(h, 7), "small 20");
}

TEST(Holders, WhileAPassIsUnderWayTheLastOneSpeaksForTheRest) {
    FakeProc proc;
    proc.process(10, "a", {"socket:[1]"});
    proc.process(20, "b", {"socket:[2]"});
    SocketHolders h;
    scan_socket_holders(h, 1.0, nullptr, holders_process_limit, proc.root.c_str());
    ASSERT_TRUE(h.pass_ended);
    // 10 moves its socket to 11; 20 closes its one.
    std::string ten = proc.root + "/10/fd/0", twenty = proc.root + "/20/fd/0";
    ASSERT_EQ(unlink(ten.c_str()), 0);
    ASSERT_EQ(unlink(twenty.c_str()), 0);
    proc.process(11, "a2", {"socket:[1]"});
    // One process a call: after the first call 10 is read, 11 and 20 not.
    scan_socket_holders(h, 0, nullptr, holders_process_limit, proc.root.c_str());
    ASSERT_TRUE(h.cut);
    EXPECT_EQ(holders(h, 1), "-") << "10 was read again and holds nothing";
    EXPECT_EQ(holders(h, 2), "b 20") << "20 not read yet: as last time";
    while (!h.pass_ended)
        scan_socket_holders(h, 0, nullptr, holders_process_limit, proc.root.c_str());
    EXPECT_EQ(holders(h, 1), "a2 11");
    EXPECT_EQ(holders(h, 2), "-");
}

TEST(Holders, AProcessLimitBoundsAPass) {
    FakeProc proc;
    for (int pid = 10; pid < 20; ++pid)
        proc.process(pid, "p", {"socket:[" + std::to_string(pid) + "]"});
    SocketHolders h;
    scan_socket_holders(h, 1.0, nullptr, 4, proc.root.c_str());
    EXPECT_TRUE(h.pass_ended);
    EXPECT_EQ(h.processes_read, 4u);
    EXPECT_TRUE(h.at_limit);
    scan_socket_holders(h, 1.0, nullptr, 10, proc.root.c_str());
    EXPECT_FALSE(h.at_limit);
    EXPECT_EQ(h.processes_read, 10u);
}

TEST(Holders, TheKernelsInodeOfAConnectionNamesThisProcess) {
    // A connection to a listener of our own.
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    TcpDump d;
    std::string error;
    ASSERT_TRUE(dump_tcp_sockets(d, error)) << error;
    uint64_t inode = 0;
    for (const TcpSocket& s : d.sockets)
        if (s.local_port == ntohs(a.sin_port)) inode = s.inode;
    struct stat st;
    ASSERT_EQ(fstat(l, &st), 0);
    EXPECT_EQ(inode, st.st_ino);
    const std::unordered_set<uint64_t> wanted{inode};
    SocketHolders h;
    do
        scan_socket_holders(h, 1.0, &wanted);
    while (!h.pass_ended);
    const std::vector<SocketHolder> got = holders_of(h, inode);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pid, getpid());
    EXPECT_EQ(got[0].command + "\n", testenv::read_file("/proc/self/comm"));
    close(l);
}

TEST(Holders, AsNobodyOthersProcessesAreRefusedAndCounted) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    const int result = testns::as_nobody([] {
        SocketHolders h;
        do
            scan_socket_holders(h, 1.0);
        while (!h.pass_ended);
        return h.refused > 0 ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
