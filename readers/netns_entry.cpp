/*
 * Does small pieces of work inside another network namespace and hands back a descriptor or an
 * inode. Each public function passes a lambda to `inside`, which runs it on a short-lived thread
 * that has switched namespace and waits for it to end. Results and error codes come back through
 * captured locals, and `reason` tells either why entering failed or why the work did.
 */
#include "readers/netns_entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

// Named because choose_netns compares a returned reason with it to put its own wording in place.
const char* const netns_needs_root = "the connections of another namespace need root here";

namespace {

// Runs `work` on a thread that first enters the namespace of `ns_fd`. The
// thread ends after it, so nothing else ever runs in that namespace. It
// starts with every signal blocked: the program's handlers stay on threads
// that never change namespace.
template <typename Work>
bool inside(int ns_fd, std::string& reason, Work work) {
    // Lives on the caller's stack and is shared with the thread, which works only because
    // pthread_join comes before any return once the thread has started.
    struct Job {
        int ns_fd;
        Work* work;
        bool entered = false;
        int code = 0;
    } job{ns_fd, &work};
    void* (*run)(void*) = [](void* p) -> void* {
        Job* j = static_cast<Job*>(p);
        if (setns(j->ns_fd, CLONE_NEWNET) != 0) {
            // errno is per thread, so it must be saved here for the caller to see.
            j->code = errno;
            return nullptr;
        }
        j->entered = true;
        (*j->work)();
        return nullptr;
    };
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask: block before creating, restore right after, also
    // when creation failed.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int started = pthread_create(&thread, nullptr, run, &job);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        // pthread_create returns its error code and does not set errno.
        reason = std::string("cannot start a thread: ") + std::strerror(started);
        return false;
    }
    pthread_join(thread, nullptr);
    // True means only that the work ran; whether it succeeded is for the caller to check.
    if (job.entered) return true;
    if (job.code == EPERM)
        reason = netns_needs_root;
    else if (job.code == EINVAL || job.code == EBADF)
        reason = "not a network namespace";
    else
        reason = std::string("cannot enter the namespace: ") + std::strerror(job.code);
    return false;
}

}  // namespace

int open_diag_socket_in(int ns_fd, int extra_flags, std::string& reason) {
    int fd = -1, code = 0;
    if (!inside(ns_fd, reason, [&] {
            // A socket stays in the namespace it was created in, so the descriptor remains useful
            // after the thread has ended.
            fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extra_flags, NETLINK_SOCK_DIAG);
            code = errno;
        }))
        return -1;
    if (fd < 0) reason = std::string("cannot open a sock_diag socket: ") + std::strerror(code);
    return fd;
}

int open_proc_net_in(int ns_fd, const char* name, std::string& reason) {
    // A name with a slash could leave net/; only the files directly in it.
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, "..") == 0) {
        reason = "not a file of /proc/net";
        return -1;
    }
    // thread-self, not self: the latter shows the namespace of the main thread, which has not
    // moved.
    const std::string path = std::string("/proc/thread-self/net/") + name;
    int fd = -1, code = 0;
    if (!inside(ns_fd, reason, [&] {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            code = errno;
        }))
        return -1;
    if (fd < 0) reason = "cannot open " + path + ": " + std::strerror(code);
    return fd;
}

// Returns 0 on failure, with `reason` set by `inside` or below. The inode matches the one seen
// through /proc/PID/net/snmp, so it serves as a scan key.
uint64_t snmp_inode_in(int ns_fd, std::string& reason) {
    uint64_t inode = 0;
    int code = 0;
    if (!inside(ns_fd, reason, [&] {
            struct stat st;
            if (stat("/proc/thread-self/net/snmp", &st) == 0)
                inode = st.st_ino;
            else
                code = errno;
        }))
        return 0;
    if (inode == 0) reason = std::string("cannot read its /proc/net/snmp: ") + std::strerror(code);
    return inode;
}
