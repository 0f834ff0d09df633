// User names looked up apart from the caller: a name service that answers,
// one without the entry, one that fails, one that needs a larger buffer, and
// one that stalls.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "readers/socket_retransmits.h"
#include "readers/user_names.h"

namespace {

// The name service these tests play. A look-up of stalled_uid holds until
// the test releases it.
std::mutex service_mutex;
std::condition_variable service_changed;
uint32_t stalled_uid = UINT32_MAX;
bool stall_entered = false, stall_released = false;

const std::string long_name(3000, 'x');

// Ample for a loaded machine: where a name is there, it must come.
constexpr auto patient = std::chrono::seconds(60);

}  // namespace

extern "C" int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** result) {
    *result = nullptr;
    {
        std::unique_lock<std::mutex> lock(service_mutex);
        if (uid == stalled_uid) {
            stall_entered = true;
            service_changed.notify_all();
            service_changed.wait(lock, [] { return stall_released; });
        }
    }
    std::string name;
    switch (uid) {
        case 1000:
            name = "alice";
            break;
        case 1001:
            name = long_name;
            break;
        case 1002:
            return 0;  // no such user
        case 1003:
            return EIO;
        case 2000:
            name = "stalled";
            break;
        case 2001:
            name = "queued";
            break;
        default:
            return 0;
    }
    if (name.size() + 1 > size) return ERANGE;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *entry = passwd{};
    entry->pw_name = buffer;
    entry->pw_uid = uid;
    *result = entry;
    return 0;
}

namespace {

TEST(UserNames, TheServicesAnswerOrTheUid) {
    struct Case {
        uint32_t uid;
        std::string name;
    };
    const Case cases[] = {
        {1000, "alice"}, {1001, long_name}, {1002, "1002"}, {1003, "1003"}, {1000, "alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        std::string name;
        EXPECT_TRUE(user_name(c.uid, name, patient));
        EXPECT_EQ(name, c.name);
    }
}

TcpDump dump_of_uid(uint32_t uid) {
    TcpSocket s;
    s.cookie = 7;
    s.family = AF_INET;
    s.remote[0] = 192;
    s.remote_port = 443;
    s.uid = uid;
    s.state = TCP_ESTABLISHED;
    s.has_info = true;
    TcpDump d;
    d.sockets = {s};
    return d;
}

TEST(UserNames, AStalledServiceHoldsNoCallerAndItsNameComesLater) {
    {
        std::lock_guard<std::mutex> lock(service_mutex);
        stalled_uid = 2000;
    }
    // Shown as the uid while the service says nothing.
    SocketRetransmits model;
    update_socket_retransmits(model, dump_of_uid(2000), {}, 1.0);
    ASSERT_EQ(model.busiest.size(), 1u);
    EXPECT_EQ(model.busiest[0].owner, "2000");
    {
        std::unique_lock<std::mutex> lock(service_mutex);
        ASSERT_TRUE(service_changed.wait_for(lock, patient, [] { return stall_entered; }));
    }
    // Another waits behind it, not known within its bound.
    std::string name;
    EXPECT_FALSE(user_name(2001, name, std::chrono::milliseconds(1)));
    update_socket_retransmits(model, dump_of_uid(2000), {}, 2.0);
    EXPECT_EQ(model.busiest[0].owner, "2000");
    {
        std::lock_guard<std::mutex> lock(service_mutex);
        stall_released = true;
    }
    service_changed.notify_all();
    EXPECT_TRUE(user_name(2001, name, patient));
    EXPECT_EQ(name, "queued");
    EXPECT_TRUE(user_name(2000, name, patient));
    update_socket_retransmits(model, dump_of_uid(2000), {}, 3.0);
    EXPECT_EQ(model.busiest[0].owner, "stalled");
}

}  // namespace
