#pragma once

#include <csignal>
#include <unistd.h>

// Ends the test program with a failure when the code it guards has not returned within
// `seconds`: a call that blocks for ever (an open() that waits on a FIFO) fails the run rather
// than hanging it. One guard at a time.
class HangGuard
{
public:
    explicit HangGuard(unsigned seconds)
    {
        struct sigaction action = {};
        action.sa_handler = &HangGuard::hung;
        sigaction(SIGALRM, &action, &m_previous);
        alarm(seconds);
    }
    ~HangGuard()
    {
        alarm(0);
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    static void hung(int)
    {
        static const char message[] = "FAIL!  : a call that must return at once has hung\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        _exit(1);
    }

    struct sigaction m_previous = {};
};
