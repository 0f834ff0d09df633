// Preloaded into segwatch by the tests: a name service that never answers,
// like a directory socket that never replies. A look-up first creates the
// file named by STALLED_LOOKUP_MARK, then waits for ever.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int getpwuid_r(uid_t, passwd*, char*, size_t, passwd** result) {
    *result = nullptr;
    if (const char* mark = std::getenv("STALLED_LOOKUP_MARK")) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    for (;;)
        pause();
}
