// A second program for the tests: holds a device the way other programs do, until its standard
// input closes.
//
//   port-holder plain PATH       keeps PATH open
//   port-holder flock PATH       keeps PATH open with an exclusive flock
//   port-holder excl PATH        keeps PATH open in the kernel's exclusive mode
//   port-holder lockfile FILE    keeps a UUCP lock file FILE naming this process
//
// Prints "ready" once it holds, or "busy: reason" and exits 1 when it cannot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

int busy(const char* what)
{
    std::printf("busy: %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: port-holder plain|flock|excl|lockfile PATH\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    int fd = -1;
    if (mode == "lockfile") {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return busy("lock file");
        char pid[16];
        const int n = std::snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
        if (::write(fd, pid, size_t(n)) != n) return busy("lock file");
        ::close(fd);
        fd = -1;
    } else if (mode == "plain" || mode == "flock" || mode == "excl") {
        fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return busy("open");
        if (mode == "flock" && flock(fd, LOCK_EX | LOCK_NB) != 0) return busy("flock");
        if (mode == "excl" && ioctl(fd, TIOCEXCL) != 0) return busy("TIOCEXCL");
    } else {
        std::fprintf(stderr, "port-holder: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        char byte;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }

    if (mode == "lockfile") unlink(path);
    // A well-behaved holder clears the flag it set: on a pseudo-terminal it outlives the holder.
    if (mode == "excl") ioctl(fd, TIOCNXCL);
    if (fd >= 0) ::close(fd);
    return 0;
}
