// Inputs at and past their limits: intervals from a nanosecond to infinity,
// geometries at the edges and past them, arguments that look like format
// strings or overflow an int, and kernel-file lines longer than the buffers.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdint>

#include "app/counters.h"

namespace {

using testenv::SegwatchProcess;

int bad_inputs = 0;

// The tiniest intervals write rows as fast as the thread can; the largest
// wait practically for ever. Each still stops at once on SIGTERM with its
// one shutdown row.
TEST(ExtremeIntervals, StopOnSigtermWithOneShutdownRow) {
    struct Case {
        const char* interval;
        int rows_first;  // rows to wait for before the signal
        bool one_row;    // the wait never ends by itself
    } cases[] = {
        {"1e-9", 50, false}, {"0x1p-1074", 50, false},  // the smallest positive double
        {"1e300", 1, true},  {"inf", 1, true},         {"1.7976931348623157e308", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        SegwatchProcess run({"--logging", log, "--interval", c.interval});
        ASSERT_TRUE(testenv::wait_for_rows(log, "sample", c.rows_first)) << run.err();
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60));
        run.send_signal(SIGTERM);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0) << run.err();
        EXPECT_EQ(run.err(), "");
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_FALSE(shape.torn_end);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
        if (c.one_row) {
            EXPECT_EQ(shape.samples, 1);
        }
    }
}

// The largest and smallest windows open, draw, sample and close normally.
TEST(ExtremeGeometry, LimitsAreAcceptedAndRunNormally) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    for (const char* geometry : {"200x150", "7680x4320", "7680x150", "200x4320"}) {
        SCOPED_TRACE(geometry);
        ASSERT_TRUE(rel::window_gone(dpy));
        SegwatchProcess run({"--geometry", geometry, "--theme", "nord"});
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u) << run.err();
        XWindowAttributes wa;
        ASSERT_TRUE(XGetWindowAttributes(dpy, win, &wa));
        EXPECT_EQ(std::to_string(wa.width) + "x" + std::to_string(wa.height), geometry);
        ASSERT_TRUE(run.wait_for_out(rel::sample_line(0), 60)) << run.err();
        testenv::send_delete_window(dpy, win);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.err(), "");
    }
    XCloseDisplay(dpy);
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

// Every bad value ends the start with status 2 and its one message, quoted
// as given: never taken modulo 2^32, never read as a format.
TEST(BadArguments, EndTheStartWithStatusTwoAndTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string first_err_line;
    };
    auto geometry = [](const std::string& v) {
        return Case{{"--geometry", v},
                    "error: invalid --geometry '" + v + "' (want WxH, 200x150..7680x4320)\n"};
    };
    auto interval = [](const std::string& v) {
        return Case{{"--logging", "never.csv", "--interval", v},
                    "error: invalid --interval '" + v + "' (must be a number > 0)\n"};
    };
    const std::string long_word(100000, 'w');
    std::vector<Case> cases = {
        geometry("199x150"),
        geometry("200x149"),
        geometry("7681x4320"),
        geometry("7680x4321"),
        geometry("4294968096x600"),  // 800 modulo 2^32
        geometry("800x4294967896"),
        geometry("2147483648x600"),
        geometry("-2147483648x600"),
        geometry("99999999999999999999x600"),
        geometry("0x0"),
        geometry("800x600 "),
        geometry("%n%s%sx%d"),
        geometry(long_word),
        interval("nan"),
        interval("-inf"),
        interval("-0"),
        interval("1e-400"),  // underflows to 0
        interval("1e"),
        interval("0x"),
        interval("5 "),
        interval("%s%n"),
        {{"--theme", "%s%n%x"}, "error: unknown theme '%s%n%x'\n"},
        {{"--theme", long_word}, "error: unknown theme '" + long_word + "'\n"},
        {{"--render-mode", "%n"},
         "error: invalid --render-mode '%n' (want immediate|dirty|retained)\n"},
        {{"--%n%s"}, "error: unknown option --%n%s\n"},
        // Shown as a terminal may take it.
        {{"--\xff\x01"}, "error: unknown option --\\377\\001\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back().substr(0, 40));
        testenv::RunOptions opts;
        opts.unset = {"DISPLAY"};  // an accepted line would end at the display
        testenv::RunResult r = testenv::run_segwatch(c.args, opts);
        ++bad_inputs;
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(first_line(r.err), c.first_err_line);
        EXPECT_EQ(r.out, "");
    }
    std::cout << "[ reliability ] bad arguments: " << bad_inputs << " tried, all status 2"
              << std::endl;
}

// ---- Kernel-file lines longer than the readers' buffers ----

FILE* stream_of(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

std::string tcp_values(int first, int count) {
    std::string line = "Tcp:";
    for (int i = 0; i < count; ++i)
        line.append(" ").append(std::to_string(first + i));
    return line;
}

const std::string snmp_header_line =
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
    "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n";

TEST(LongProcLines, SnmpLinesAreReadInPiecesOfTheBuffer) {
    struct Case {
        const char* name;
        std::string text;
        int rc;
        uint64_t out_segs, retrans_segs, curr_estab;
    } cases[] = {
        // Twelve values in the first piece; the rest of the line is not read.
        {"value line of 5000 bytes",
         snmp_header_line + tcp_values(0, 12) + std::string(5000, ' ') + " 99 99\n", 0, 10, 11, 8},
        // The second piece of the header is not a "Tcp:" line: the pair is
        // broken, and the value line then has no partner.
        {"header line of 2000 bytes",
         "Tcp:" + std::string(2000, ' ') + "names\n" + tcp_values(0, 15) + "\nUdp: 1 2\n", -1, 0, 0,
         0},
        {"a number of 3000 digits", snmp_header_line + "Tcp: " + std::string(3000, '9') + "\n", -1,
         0, 0, 0},
        {"a NUL inside the value line",
         snmp_header_line + std::string("Tcp: 1 2\0 3", 11) + tcp_values(4, 12).substr(4) + "\n",
         -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++bad_inputs;
        FILE* in = stream_of(c.text);
        uint64_t out = 91, retrans = 92, estab = 93;
        EXPECT_EQ(read_tcp_snmp(in, out, retrans, estab), c.rc);
        std::fclose(in);
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out_segs);
            EXPECT_EQ(retrans, c.retrans_segs);
            EXPECT_EQ(estab, c.curr_estab);
        } else {
            EXPECT_EQ(out, 91u);
            EXPECT_EQ(retrans, 92u);
            EXPECT_EQ(estab, 93u);
        }
    }
}

const std::string dev_headers =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string dev_line(const std::string& name, int rx, int tx, const std::string& gap = " ") {
    std::string line = "  ";
    line.append(name).append(":").append(gap).append(std::to_string(rx));
    line.append(" 0 0 0 0 0 0 0 ").append(std::to_string(tx)).append(" 0 0 0 0 0 0 0\n");
    return line;
}

TEST(LongProcLines, DevLinesAreReadInPiecesOfTheBuffer) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> totals;
    } cases[] = {
        // The nine numbers fit in the first piece; the rest is its own
        // "line" and does not scan.
        {"line of 900 bytes",
         dev_headers + dev_line("eth0", 5000, 700) + "  eth1: 1 2 3 4 5 6 7 8 9" +
             std::string(900, ' ') + "10 11 12\n",
         {"5001", "709"}},
        // The ninth number lies past byte 511: the line is not counted.
        {"numbers split by the buffer",
         dev_headers + dev_line("eth0", 5000, 700) + dev_line("eth1", 3, 4, std::string(600, ' ')),
         {"5000", "700"}},
        {"interface name of 200 bytes",
         dev_headers + dev_line(std::string(200, 'n'), 1, 2) + dev_line("lo", 100, 100),
         {"100", "100"}},
        {"name of exactly 63 bytes",
         dev_headers + dev_line(std::string(63, 'n'), 1, 2),
         {"1", "2"}},
        {"header lines of 3000 bytes",
         std::string(3000, 'h') + "\n" + std::string(3000, 'h') + "\n" + dev_line("lo", 7, 8),
         {"7", "8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++bad_inputs;
        FILE* in = stream_of(c.text);
        EXPECT_EQ(read_dev_totals(in), c.totals);
        std::fclose(in);
    }
}

// ---- Kernel files that never end, or fail once ----

// For a child's setup step (system calls only): a mount namespace of its
// own in which its /proc/self/net is a small tmpfs holding the two files
// the program reads, each either the text given or a link to /dev/zero.
bool own_proc_net(const std::string& snmp, const std::string& dev) {
    auto place = [](const char* path, const std::string& text) {
        if (text.empty()) return symlink("/dev/zero", path) == 0;
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return close(fd) == 0 && ok;
    };
    return rel::own_mount_namespace() &&
           mount("tmpfs", "/proc/self/net", "tmpfs", 0, "size=1m") == 0 &&
           place("/proc/self/net/snmp", snmp) && place("/proc/self/net/dev", dev);
}

bool can_have_own_proc_net() {
    static const std::string text = "x\n";
    static const bool can = rel::child_result([] { return own_proc_net(text, text) ? 0 : 1; }) == 0;
    return can;
}

// Where the test reaches a file of the child's own /proc/self/net.
std::string child_proc_net(pid_t pid, const char* name) {
    const std::string p = std::to_string(pid);
    return "/proc/" + p + "/root/proc/" + p + "/net/" + name;
}

// A file that never ends is one that cannot be read, reported as such; a
// read that failed lets go of the file, so one put in its place is read at
// the next sample. Each run goes on and a stop ends it with its shutdown row.
TEST(EndlessProcFiles, AreReadFailuresAndTheNextSampleRecovers) {
    if (!can_have_own_proc_net())
        GTEST_SKIP() << (geteuid() != 0
                             ? "without root: a mount namespace of a child's own needs it"
                             : "without a private mount namespace of a child's own");
    const std::string snmp = snmp_header_line + tcp_values(0, 12) + "\n";
    const std::string dev = dev_headers + dev_line("lo", 100, 100);
    enum class Then { nothing, fail_once };
    struct Case {
        const char* name;
        std::string snmp, dev;  // empty: /dev/zero
        Then then;
        std::string report;  // on standard error
        std::string row_values;
    } cases[] = {
        {"/proc/net/snmp never ends", "", dev, Then::nothing,
         "segwatch: cannot read Tcp counters from /proc/net/snmp\n", ",100,100"},
        {"/proc/net/dev never ends", snmp, "", Then::nothing, "", ",0,0"},
        {"/proc/net/snmp too long once, then replaced", snmp, dev, Then::fail_once,
         "segwatch: cannot read /proc/net/snmp\n", ",100,100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++bad_inputs;
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        rel::ChildOptions opts;
        opts.setup = [&c] { return own_proc_net(c.snmp, c.dev); };
        SegwatchProcess run({"--logging", log, "--interval", "0.05"}, opts);
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60, c.snmp.empty() ? 0 : 1))
            << run.err();
        ASSERT_TRUE(testenv::wait_for_rows(log, "sample", 3));
        if (!c.snmp.empty()) {
            ASSERT_TRUE(run.wait_for_out(rel::sample_line(1), 60));
        }
        if (c.then == Then::fail_once) {
            const std::string path = child_proc_net(run.pid(), "snmp");
            // Longer than any kernel's file, in place: the file read fails.
            std::string junk;
            while (junk.size() < 100000)
                junk += "Udp: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n";
            testenv::write_file(path, junk + snmp);
            ASSERT_TRUE(run.wait_for_err(c.report, 60));
            // A new file at the path: the one that failed is not read again.
            testenv::write_file(path + ".new", snmp);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
            const std::string out = run.out();
            const size_t failed_at = out.size();
            EXPECT_TRUE(testenv::wait_until(
                [&] { return run.out().find("] retrans", failed_at) != std::string::npos; }, 60))
                << "no sample after the failed read; standard error " << run.err();
        } else if (!c.report.empty()) {
            ASSERT_TRUE(run.wait_for_err(c.report, 60));
        }
        const double stopped = rel::now_s();
        run.send_signal(SIGTERM);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        std::cout << "[ reliability ] " << c.name << ": ended " << rel::now_s() - stopped
                  << " s after SIGTERM" << std::endl;
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        if (c.then == Then::fail_once) {
            EXPECT_EQ(testenv::count_of(run.err(), c.report), 1) << run.err();
        } else {
            EXPECT_EQ(run.err(), c.report);
        }
        const std::string content = testenv::read_file(log);
        const rel::LogShape shape = rel::shape_of(content);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
        EXPECT_EQ(testenv::count_of(content, ",sample" + c.row_values + "\n"), shape.samples);
    }
}

}  // namespace
