// quarrow-sim-radio: the simulated K3 as a process of its own, for relays that open a device
// path (the program with --port, or any other serial-to-network relay) and for the bench.
//
// Prints the device path as its first line on standard output, then takes commands on standard
// input, one a line, and answers each with one line starting "ok" or "error".

#include "FillPattern.h"
#include "sim/SimRadio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Printed whole for --help or -h, and after the quoted argument when an argument is bad.
constexpr char kUsage[] =
    "Usage: quarrow-sim-radio [--echo] [--chatty MS] [--silent] [--delay MS] [--split]\n"
    "\n"
    "Simulated K3 transceiver on a pseudo-terminal. Prints the device path on the first line\n"
    "of standard output and runs until SIGINT or SIGTERM, or until standard input closes when\n"
    "it is a pipe or a terminal.\n"
    "\n"
    "Options:\n"
    "  --echo        send every received byte straight back instead of answering commands\n"
    "  --chatty MS   send a VFO A report every MS milliseconds, as with automatic info on\n"
    "  --silent      answer nothing\n"
    "  --delay MS    wait MS milliseconds before each reply\n"
    "  --split       send each reply in two pieces, 20 ms apart\n"
    "\n"
    "Signals: SIGUSR1 pulls the adapter out, SIGUSR2 puts it back (same path).\n"
    "\n"
    "Commands on standard input (each answered by a line \"ok ...\" or \"error ...\"):\n"
    "  echo on|off, silent on|off, split on|off, chatty MS|off, delay MS\n"
    "  unplug, replug          the adapter pulled out and put back\n"
    "  send TEXT               TEXT as unsolicited radio output\n"
    "  fill BYTES CHUNK GAP_US BYTES of VFO reports in CHUNK-byte pieces, GAP_US apart;\n"
    "                          answered \"ok fill BYTES\" when the last piece was handed over\n"
    "  stats                   \"ok stats received=N fnv=HEX\" for what arrived since clear\n"
    "  clear                   forget what was received\n"
    "  quit\n";

// State of the one fill in progress. startFill resets it to a fresh Fill, so each fill's pattern
// starts again at byte 0 and a client can check what it gets from the start of the stream.
struct Fill {
    std::size_t remaining = 0;
    std::size_t total = 0;
    std::size_t chunk = 0;
    long gapMicroseconds = 0;
    // Monotonic deadline for the next piece. A piece is due once microsecondsUntil(next) is zero
    // or less.
    timespec next{};
    simtool::FillPattern pattern;
};

// CLOCK_MONOTONIC is used so that setting the wall clock cannot stretch or shorten fill gaps.
timespec now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Carries whole seconds out of tv_nsec. For example, tv_nsec 999,500,000 plus 1000 us gives
// 1,000,500,000, which becomes one more second and 500,000 ns. It expects a non-negative tv_nsec
// and us.
timespec addMicroseconds(timespec ts, long us)
{
    ts.tv_nsec += us * 1000;
    ts.tv_sec += ts.tv_nsec / 1000000000;
    ts.tv_nsec %= 1000000000;
    return ts;
}

// Returns zero or a negative number once the deadline has passed. The nanosecond difference is
// truncated toward zero when converted to microseconds.
long microsecondsUntil(const timespec& when)
{
    const timespec t = now();
    return (when.tv_sec - t.tv_sec) * 1000000 + (when.tv_nsec - t.tv_nsec) / 1000;
}

// Flushes after each line, so a parent reading stdout through a pipe sees each answer at once
// instead of when a buffer fills.
void answer(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Accepts only a whole decimal number inside [low, high]. It rejects null, empty input, trailing
// text such as "12x", and overflow (strtol sets errno). The value is left unchanged when the text
// fails.
bool parseNumber(const char* text, long low, long high, long* value)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// Accepts only the exact words "on" and "off". The value is left untouched otherwise.
bool parseOnOff(const std::string& word, bool* value)
{
    if (word == "on")
        *value = true;
    else if (word == "off")
        *value = false;
    else
        return false;
    return true;
}

class Tool
{
public:
    bool running = true;
    Fill fill;

    // Splits at the first space only, so "rest" must match exactly. For example, "echo  on" with
    // two spaces fails because rest is " on". A known verb with bad arguments falls through to the
    // error answer.
    void command(const std::string& line)
    {
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest =
            space == std::string::npos ? std::string() : line.substr(space + 1);
        bool flag = false;
        long number = 0;

        if (verb == "echo" && parseOnOff(rest, &flag)) {
            radio.setEcho(flag);
        } else if (verb == "silent" && parseOnOff(rest, &flag)) {
            radio.setSilent(flag);
        } else if (verb == "split" && parseOnOff(rest, &flag)) {
            radio.setSplitReplies(flag);
        } else if (verb == "chatty" && rest == "off") {
            radio.setChatty(false);
        } else if (verb == "chatty" && parseNumber(rest.c_str(), 1, 3600000, &number)) {
            radio.setChatty(true, int(number));
        } else if (verb == "delay" && parseNumber(rest.c_str(), 0, 3600000, &number)) {
            radio.setReplyDelay(int(number));
        } else if (verb == "unplug" && rest.empty()) {
            radio.unplug();
        } else if (verb == "replug" && rest.empty()) {
            radio.replug();
        } else if (verb == "send" && !rest.empty()) {
            // The text goes out as raw bytes exactly as typed, with no terminator added. The
            // newline was already removed in main.
            radio.send(QByteArray(rest.data(), qsizetype(rest.size())));
        } else if (verb == "fill") {
            startFill(rest);
            return;
        } else if (verb == "stats" && rest.empty()) {
            const QByteArray received = radio.received();
            char text[96];
            // The hash is printed as 16 zero-padded hex digits, so the field always has the same
            // width.
            std::snprintf(text, sizeof text, "ok stats received=%lld fnv=%016llx",
                          static_cast<long long>(received.size()),
                          static_cast<unsigned long long>(
                              simtool::fnv1a(received.constData(), std::size_t(received.size()))));
            answer(text);
            return;
        } else if (verb == "clear" && rest.empty()) {
            radio.clearReceived();
        } else if (verb == "quit" && rest.empty()) {
            // The line loop in main checks running, so any later lines already buffered are
            // dropped. "ok quit" is still answered.
            running = false;
        } else {
            answer("error unknown command: " + line);
            return;
        }
        answer("ok " + line);
    }

    // A new fill replaces any fill in progress, and the replaced one never gets its "ok fill"
    // answer. sscanf ignores any tokens after the third. Limits are 1 to 2^34 bytes, chunks of up
    // to 1 MiB, and gaps of up to one second.
    void startFill(const std::string& args)
    {
        long bytes = 0, chunk = 0, gap = 0;
        char a[32] = {}, b[32] = {}, c[32] = {};
        if (std::sscanf(args.c_str(), "%31s %31s %31s", a, b, c) != 3 ||
            !parseNumber(a, 1, 1L << 34, &bytes) || !parseNumber(b, 1, 1 << 20, &chunk) ||
            !parseNumber(c, 0, 1000000, &gap)) {
            answer("error fill needs BYTES CHUNK GAP_US");
            return;
        }
        fill = Fill{};
        fill.remaining = fill.total = std::size_t(bytes);
        fill.chunk = std::size_t(chunk);
        fill.gapMicroseconds = gap;
        // Due at once: main calls runFill at the top of its next loop pass, and that sends the
        // first piece.
        fill.next = now();
    }

    // Sends the pieces that are due; returns the microseconds until the next one (-1: none).
    long runFill()
    {
        // With a gap of 0, next never moves ahead of the clock, so the whole fill goes out in this
        // one call. For example, 30 bytes in 14-byte chunks go out as 14, 14 and 2.
        while (fill.remaining > 0) {
            const long wait = microsecondsUntil(fill.next);
            if (wait > 0) return wait;
            std::string piece;
            fill.pattern.append(piece, std::min(fill.chunk, fill.remaining));
            fill.remaining -= piece.size();
            radio.send(QByteArray(piece.data(), qsizetype(piece.size())));
            // With a gap, the next deadline counts from after the send. A late wakeup therefore
            // delays later pieces instead of sending several at once to catch up.
            fill.next =
                addMicroseconds(fill.gapMicroseconds > 0 ? now() : fill.next, fill.gapMicroseconds);
            if (fill.remaining == 0) answer("ok fill " + std::to_string(fill.total));
        }
        // The value -1 tells main to pass a null timeout to ppoll and block until a signal or
        // stdin input arrives.
        return -1;
    }

    sim::SimRadio radio;
};

} // namespace

int main(int argc, char* argv[])
{
    bool echo = false, silent = false, split = false;
    long chattyMs = 0, delayMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that needs a value and has no valid next argument falls through to "bad argument"
        // and exit code 2.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--echo") {
            echo = true;
        } else if (arg == "--silent") {
            silent = true;
        } else if (arg == "--split") {
            split = true;
        } else if (arg == "--chatty" && parseNumber(value, 1, 3600000, &chattyMs)) {
            ++i;
        } else if (arg == "--delay" && parseNumber(value, 0, 3600000, &delayMs)) {
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quarrow-sim-radio: bad argument \"%s\"\n\n%s", arg.c_str(),
                         kUsage);
            return 2;
        }
    }

    // Signals arrive as readable data, so that unplugging runs in the ordinary loop.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&handled, s);
    // The signals must be blocked before signalfd is created, so they queue on the descriptor
    // instead of running their default action. SIGHUP is read and ignored.
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    // Writing to a stdout whose reader has gone then fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("quarrow-sim-radio: signalfd");
        return 1;
    }

    Tool tool;
    tool.radio.setEcho(echo);
    tool.radio.setSilent(silent);
    tool.radio.setSplitReplies(split);
    tool.radio.setReplyDelay(int(delayMs));
    if (chattyMs > 0) tool.radio.setChatty(true, int(chattyMs));
    // The device path must be the first line of output, before any "ok" or "event" line.
    answer(tool.radio.devicePath().toStdString());

    // A pipe or terminal that closes means whoever started us is gone; /dev/null or a file
    // only runs out of commands.
    struct stat in {
    };
    fstat(STDIN_FILENO, &in);
    // Only pipes, sockets and terminals end the run at end of input.
    const bool stdinEndsRun = S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) || isatty(STDIN_FILENO);
    bool stdinOpen = true;
    std::string pending;

    while (tool.running) {
        // Pieces that are due go out before the wait, and the wait lasts only until the next piece
        // is due.
        const long fillWait = tool.runFill();
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        timespec timeout{};
        if (fillWait >= 0) {
            // For example, 1,500,000 us becomes 1 s and 500,000,000 ns.
            timeout.tv_sec = fillWait / 1000000;
            timeout.tv_nsec = (fillWait % 1000000) * 1000;
        }
        const int ready =
            ppoll(fds, stdinOpen ? 2 : 1, fillWait >= 0 ? &timeout : nullptr, nullptr);
        // An interrupted poll just goes round the loop again. Any other poll failure ends the run.
        if (ready < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // One signal is read per pass. Others still queued keep the descriptor readable, so
            // they are handled on the following passes.
            if (read(signalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1) {
                    tool.radio.unplug();
                    answer("event unplugged");
                } else if (info.ssi_signo == SIGUSR2) {
                    tool.radio.replug();
                    answer("event replugged");
                } else if (info.ssi_signo != SIGHUP) {
                    tool.running = false;
                }
            }
        }
        // POLLHUP and POLLERR are included so that a pipe whose writer has closed is still read,
        // and the zero-byte read marks stdin closed.
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                // A line may arrive split across reads. "pending" keeps the unfinished tail until
                // its newline arrives.
                pending.append(buffer, std::size_t(n));
                for (std::size_t end;
                     tool.running && (end = pending.find('\n')) != std::string::npos;) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    // A trailing CR is stripped so terminals and CRLF input work. Empty lines get
                    // no answer.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) tool.command(line);
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                stdinOpen = false;
                if (stdinEndsRun) tool.running = false;
            }
        }
    }
    close(signalFd);
    return 0;
}
