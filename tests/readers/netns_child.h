// Test helpers: a child process in a network namespace of its own, with
// loopback up and a connection on it, killed when the test ends; and a body
// run in a forked child as the user nobody.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace testns {

inline bool loopback_up() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    close(s);
    return ok;
}

// A connection to a listener on 127.0.0.1:port, all three sockets kept open.
inline bool connection_on(uint16_t port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) return false;
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    return accept(l, nullptr, nullptr) >= 0;
}

// A process in a new network namespace (or, with `same_as` > 0, forked
// from that one's parent into the same one: see `sibling`).
struct NsChild {
    pid_t pid = -1;
    bool ok = false;

    // `port` 0: no connection. `then` runs in the child once it is set up.
    explicit NsChild(uint16_t port = 0, const std::function<void()>& then = {}) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char result = 'n';
            if (unshare(CLONE_NEWNET) == 0 && loopback_up() && (port == 0 || connection_on(port)))
                result = 'y';
            if (then) then();
            if (write(ready[1], &result, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char result = 0;
        ok = pid > 0 && read(ready[0], &result, 1) == 1 && result == 'y';
        close(ready[0]);
    }
    ~NsChild() { stop(); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    NsChild(const NsChild&) = delete;
    NsChild& operator=(const NsChild&) = delete;
};

// Runs body in a forked child that has become nobody; its exit status (the
// body's result), or -1 where it could not become nobody.
inline int as_nobody(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const passwd* pw = getpwnam("nobody");
        if (!pw || setgroups(0, nullptr) != 0 ||
            setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
            _exit(255);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

}  // namespace testns
