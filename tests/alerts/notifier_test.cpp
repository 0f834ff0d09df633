/*
 * Exercises the desktop notifier against a private bus with dunst, a bus with no service, a
 * missing socket and a socket that never answers. Posting a notice does not report its outcome, so
 * the tests poll the counts or the problem text with wait_for before judging the result. At its
 * end each test stops its notifier while the bus or socket it was given still exists.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "alerts/desktop_session.h"
#include "alerts/notifier.h"
#include "support/harness.h"

namespace {

using testenv::DesktopSession;
using testenv::wait_for;

// While an alert lasts the user sees one notification, updated in place,
// and its clearing replaces it too.
TEST(Notifier, OneNotificationReplacedInPlace) {
    DesktopSession session;
    ASSERT_TRUE(session.start(true));
    Notifier n = start_notifier(session.address());
    post_notice(n, {"segwatch: retransmit share 3.4 %", "retrans/s 34.0, out/s 1000.0", true});
    // The next notice is posted only once this one is counted, so sent has to go 1, 2, 3 and the
    // id read below belongs to the first notice.
    ASSERT_TRUE(wait_for("the first notice taken", [&] { return notifier_counts(n).sent == 1; }));
    const uint32_t id = notifier_counts(n).id;
    EXPECT_NE(id, 0u);
    post_notice(n, {"segwatch: retransmit share 4.1 %", "retrans/s 41.0, out/s 1000.0", true});
    ASSERT_TRUE(wait_for("the update taken", [&] { return notifier_counts(n).sent == 2; }));
    post_notice(n, {"segwatch: back to normal", "retrans/s 0.5, out/s 1000.0", false});
    ASSERT_TRUE(wait_for("the clearing taken", [&] { return notifier_counts(n).sent == 3; }));
    EXPECT_EQ(notifier_counts(n).id, id) << "each notice replaced the one before";
    // The sum covers shown, waiting and history, so an old notice left behind in any of them would
    // raise it above 1.
    EXPECT_EQ(session.notifications(), 1);
    // What is shown is the last notice.
    session.dunstctl("close-all");
    // The counts are only numbers; the history also holds the texts, and closing the notice is
    // what moves it there.
    const std::string history = session.dunstctl("history");
    EXPECT_NE(history.find("back to normal"), std::string::npos) << history;
    EXPECT_EQ(history.find("4.1 %"), std::string::npos) << history;
    EXPECT_TRUE(take_notifier_problem(n).empty());
    stop_notifier(n);
}

// A socket that takes the connection and never answers: the caller goes on
// at once, the problem is said when the call's time runs out.
void listen_silently(const std::string& path, int& fd) {
    // The descriptor goes back through a reference because ASSERT_EQ can only be used in a
    // function that returns void.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator: the zeroed struct and the byte held back by the -1 supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel queues connections in the backlog, so a connect succeeds although accept is never
    // called.
    ASSERT_EQ(listen(fd, 4), 0);
}

TEST(Notifier, WithoutAServiceOneLineOnce) {
    DesktopSession bus_alone;
    ASSERT_TRUE(bus_alone.start(false));
    const std::string dir = testenv::make_temp_dir();
    int silent = -1;
    listen_silently(dir + "/silent", silent);
    const struct {
        const char* name;
        std::string address;
        const char* problem;  // its start
    } cases[] = {
        {"no bus", "unix:path=" + dir + "/none",
         "segwatch: no desktop notifications: cannot reach the session bus: "},
        {"a bus without the service", bus_alone.address(),
         "segwatch: no desktop notifications: the notification service did not take one: "},
        {"a bus that never answers", "unix:path=" + dir + "/silent",
         "segwatch: no desktop notifications: "},
    };
    for (const auto& c : cases) {
        Notifier n = start_notifier(c.address, 1.0);
        // Three notices meet the same failure, yet a single problem line may come of them.
        for (int i = 0; i < 3; ++i)
            post_notice(n, {"segwatch: retransmit share 3.4 %", "", true});
        std::string problem;
        EXPECT_TRUE(wait_for(std::string("the problem of ") + c.name, [&] {
            problem = take_notifier_problem(n);
            return !problem.empty();
        }));
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // rest of the line may vary.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.name << ": " << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << c.name;
        post_notice(n, {"again", "", true});
        EXPECT_TRUE(take_notifier_problem(n).empty()) << c.name << ": said once";
        EXPECT_EQ(notifier_counts(n).sent, 0u) << c.name;
        stop_notifier(n);
    }
    close(silent);
}

// Posting and stopping never wait for the bus, even while a call hangs.
TEST(Notifier, AHangingCallHoldsNobody) {
    const std::string dir = testenv::make_temp_dir();
    int silent = -1;
    listen_silently(dir + "/silent", silent);
    // With 600 seconds allowed for the call, a post or stop that waited for it would hold the test
    // for minutes.
    Notifier n = start_notifier("unix:path=" + dir + "/silent", 600.0);
    post_notice(n, {"first", "", true});
    for (int i = 0; i < 1000; ++i)
        post_notice(n, {"later", "", true});
    stop_notifier(n);
    EXPECT_FALSE(n.shared);
    close(silent);
}

}  // namespace
