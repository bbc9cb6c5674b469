// quarrow-bench-client: the client side of the bench and the soak. Runs a list of steps against a
// relay on loopback and prints one JSON line per step on standard output.
//
//   quarrow-bench-client [--host 127.0.0.1] --port N STEP...
//
// Steps on the main connection (opened by "connect", closed by "close"):
//   connect                  open the main connection (retries while refused, up to 5 s)
//   close                    close it
//   latency:N[:GAP_US]       N round trips of "fa;" through a radio that echoes, back to back
//                            or GAP_US apart; median, p99
//   pair:PORT:N:BLOCK[:GAP_US]  the same, N round trips on the main connection and N on a
//                            connection to PORT (another relay), taken in turns in blocks of
//                            BLOCK; median, p99 of each
//   bulk:BYTES               BYTES sent while the echo is read back; throughput and a check
//                            for lost, duplicated and reordered bytes
//   fill:BYTES               read BYTES of the radio's "fill" output and check them
//   exact:KIND:BYTES         send BYTES (KIND allbytes = every byte value 0..255 in shuffled
//                            rounds, random = garbage) and expect the same bytes back
//   flood:BYTES              send BYTES as fast as possible, read nothing; prints the
//                            fingerprint the radio must report
//   command:TEXT:REPLY:MS    send TEXT, expect exactly REPLY within MS ms (REPLY empty: expect
//                            nothing for MS ms); \xNN escapes allowed in TEXT and REPLY
//   send:TEXT                send TEXT (\xNN escapes allowed), expect nothing
//   spray:BYTES              send BYTES of random garbage, expect nothing
//   idle:MS                  hold the connection, read nothing, for MS ms
//   drain:MS                 read and discard whatever arrives for MS ms
// Steps with connections of their own:
//   cycles:N                 N times connect, "id;", expect "ID017;", close
//   refused                  a second connection while the main one is open is refused or
//                            gets nothing
// Control:
//   sync:NAME                print {"step":"sync","name":NAME} and wait for a line on stdin
//
// Exit code 0 when every step met its expectation, 1 otherwise, 2 for bad arguments.

#include "../tools/sim-radio/FillPattern.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double microsecondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

int remainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::max<long long>(0, left));
}

std::string jsonEscape(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

// "a\x3bb" -> bytes.
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += char(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

class Report
{
public:
    explicit Report(const std::string& step) { m_text = "{\"step\":\"" + jsonEscape(step) + "\""; }
    Report& add(const std::string& key, double value)
    {
        char number[64];
        std::snprintf(number, sizeof number, "%.3f", value);
        m_text += ",\"" + key + "\":" + number;
        return *this;
    }
    Report& add(const std::string& key, long long value)
    {
        m_text += ",\"" + key + "\":" + std::to_string(value);
        return *this;
    }
    Report& add(const std::string& key, const std::string& value)
    {
        m_text += ",\"" + key + "\":\"" + jsonEscape(value) + "\"";
        return *this;
    }
    Report& ok(bool passed)
    {
        m_passed = passed;
        m_text += std::string(",\"ok\":") + (passed ? "true" : "false");
        return *this;
    }
    bool print()
    {
        std::printf("%s}\n", m_text.c_str());
        std::fflush(stdout);
        return m_passed;
    }

private:
    std::string m_text;
    bool m_passed = true;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const std::size_t rank = std::size_t(std::max(1.0, std::ceil(p / 100.0 * values.size())));
    return values[std::min(rank, values.size()) - 1];
}

// What arrived against what was sent, for a stream of 8-byte blocks (index, index ^ key): each
// block says where it belongs, so losses, repeats and swaps can be told apart and counted.
struct StreamCheck {
    long long lost = 0;
    long long duplicated = 0;
    long long reordered = 0;
    long long corrupted = 0; // bytes that belong to no valid block
};

constexpr std::uint32_t kBlockKey = 0xA5C3E10Fu;

std::string blockStream(std::size_t bytes)
{
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        const std::uint32_t index = std::uint32_t(i / 8);
        const std::uint32_t check = index ^ kBlockKey;
        std::memcpy(&out[i], &index, 4);
        std::memcpy(&out[i + 4], &check, 4);
    }
    return out;
}

StreamCheck checkBlocks(const std::string& sent, const std::string& got)
{
    StreamCheck result;
    if (sent == got) return result;
    const std::size_t blocks = sent.size() / 8;
    std::vector<bool> seen(blocks, false);
    std::size_t unique = 0;
    long long highest = -1;
    std::size_t p = 0;
    while (p < got.size()) {
        std::uint32_t index = 0, check = 0;
        if (p + 8 <= got.size()) {
            std::memcpy(&index, &got[p], 4);
            std::memcpy(&check, &got[p + 4], 4);
        }
        if (p + 8 <= got.size() && (index ^ kBlockKey) == check && index < blocks) {
            if (seen[index]) {
                result.duplicated += 8;
            } else {
                seen[index] = true;
                ++unique;
                if ((long long)index < highest) result.reordered += 8;
            }
            highest = std::max<long long>(highest, index);
            p += 8;
        } else {
            ++result.corrupted;
            ++p;
        }
    }
    result.lost = (long long)(blocks - unique) * 8;
    return result;
}

// Every byte value, in rounds of 256 each shuffled differently.
std::string allByteValues(std::size_t bytes)
{
    std::mt19937 random(20011);
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        std::string round(256, '\0');
        std::iota(round.begin(), round.end(), 0);
        std::shuffle(round.begin(), round.end(), random);
        out += round;
    }
    out.resize(bytes);
    return out;
}

std::string garbage(std::size_t bytes)
{
    std::mt19937_64 random(77);
    std::string out(bytes, '\0');
    for (char& c : out)
        c = char(random() & 0xff);
    return out;
}

class Client
{
public:
    static constexpr std::size_t kWindow = 256 * 1024;

    std::string host = "127.0.0.1";
    int port = 0;

    ~Client() { closeMain(); }

    // A connected socket, or -1. Retries while refused: the server listens again only after it
    // has finished with the previous client.
    int open(int timeoutMs, long long* refusals = nullptr) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        while (true) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return fd;
            }
            const int err = errno;
            ::close(fd);
            if (err != ECONNREFUSED || Clock::now() >= deadline) return -1;
            if (refusals) ++*refusals;
            usleep(200);
        }
    }

    bool connectMain()
    {
        closeMain();
        m_fd = open(5000);
        return m_fd >= 0;
    }
    void closeMain()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

    static bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
        }
        return true;
    }

    // Reads until `out` holds `size` bytes; false on close, error or the deadline.
    static bool readExactly(int fd, std::string& out, std::size_t size, Clock::time_point deadline)
    {
        char buffer[65536];
        while (out.size() < size) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            const ssize_t n =
                ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            out.append(buffer, std::size_t(n));
        }
        return true;
    }

    // Sends `data` while reading the same amount back; the send and receive overlap, as they do
    // for a client that streams through a radio that echoes.
    bool exchange(const std::string& data, std::string& got, Clock::time_point deadline,
                  Clock::time_point* firstSent, Clock::time_point* lastReceived) const
    {
        std::size_t sent = 0;
        got.clear();
        got.reserve(data.size());
        char buffer[65536];
        *firstSent = Clock::now();
        while (got.size() < data.size()) {
            // Keep a bounded amount in flight, as a client waiting for its echoes would: a relay
            // that writes to the device with blocking calls must not be pushed into a deadlock
            // with a radio that stops reading while its own output is not taken.
            const bool canSend = sent < data.size() && sent - got.size() < kWindow;
            pollfd p{m_fd, short(POLLIN | (canSend ? POLLOUT : 0)), 0};
            if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            if (p.revents & POLLOUT) {
                const std::size_t chunk = std::min(
                    {std::size_t(16384), data.size() - sent, kWindow - (sent - got.size())});
                const ssize_t n =
                    ::send(m_fd, data.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += std::size_t(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return false;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0) return false;
                if (n > 0) {
                    got.append(buffer, std::size_t(n));
                    *lastReceived = Clock::now();
                } else if (errno != EAGAIN && errno != EINTR) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    int m_fd = -1;
};

bool parseCount(const std::string& text, long long* value)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < 0) return false;
    *value = v;
    return true;
}

std::vector<std::string> splitArgs(const std::string& step, std::size_t parts)
{
    // command:TEXT:REPLY:MS keeps ':' inside the text as "\x3a".
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < parts) {
        const std::size_t colon = step.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(step.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(step.substr(start));
    return out;
}

// Round trips of "fa;" on fd, GAP_US apart; the samples after the first `skip` are appended.
// False on a failed send or a reply that is missing or wrong.
bool roundTrips(int fd, long long count, long long skip, long long gapMicroseconds,
                Clock::time_point deadline, std::vector<double>& samples)
{
    const std::string command = "fa;";
    for (long long i = 0; i < count + skip; ++i) {
        if (Clock::now() >= deadline) return false;
        const auto start = Clock::now();
        std::string reply;
        if (!Client::sendAll(fd, command.data(), command.size(), deadline) ||
            !Client::readExactly(fd, reply, command.size(),
                                 std::min(deadline, start + std::chrono::seconds(2))))
            return false;
        const auto stop = Clock::now();
        if (reply != command) return false;
        if (i >= skip) samples.push_back(microsecondsBetween(start, stop));
        if (gapMicroseconds > 0) usleep(useconds_t(gapMicroseconds));
    }
    return true;
}

Report& addSpread(Report& report, const std::string& prefix, const std::vector<double>& samples)
{
    for (const int p : {10, 25, 50, 75, 90, 99}) {
        const std::string key = p == 50 ? "median" : "p" + std::to_string(p);
        report.add(prefix + key + "_us", percentile(samples, p));
    }
    return report.add(prefix + "min_us", percentile(samples, 0))
        .add(prefix + "max_us", percentile(samples, 100));
}

bool stepLatency(Client& client, long long count, long long gapMicroseconds)
{
    std::vector<double> samples;
    samples.reserve(std::size_t(count));
    // A few round trips first, so that the first samples do not carry start-up costs.
    const bool passed = roundTrips(client.fd(), count, 20, gapMicroseconds,
                                   Clock::now() + std::chrono::seconds(60), samples);
    const double mean =
        samples.empty() ? 0 : std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
    Report report("latency");
    report.add("n", (long long)samples.size()).add("gap_us", gapMicroseconds);
    return addSpread(report, "", samples)
        .add("mean_us", mean)
        .add("errors", (long long)!passed)
        .ok(passed && (long long)samples.size() == count)
        .print();
}

// The main connection ("a") and a second relay on another port ("b") measured in turns: blocks of
// BLOCK round trips, a b b a a b ..., so that whatever the machine does meanwhile (another guest
// on the host, a busy moment) falls on both. Back to back, each block's first round trips wake a
// relay that sat idle during the other's block and are left out, on both sides alike (spaced, every
// round trip wakes an idle relay). The connection to PORT stays open for the next pair step with
// the same PORT (socat serves one connection, then ends).
bool stepPair(Client& client, int otherFd, long long otherPort, long long count, long long block,
              long long gapMicroseconds)
{
    const long long blockWarmUp = gapMicroseconds > 0 ? 0 : 2;
    std::vector<double> samples[2];
    bool passed = otherFd >= 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    const int fds[2] = {client.fd(), otherFd};
    if (passed)
        passed = roundTrips(fds[0], 0, 20, 0, deadline, samples[0]) &&
                 roundTrips(fds[1], 0, 20, 0, deadline, samples[1]);
    for (long long done = 0, turn = 0; passed && done < count; done += block, ++turn) {
        const long long n = std::min(block, count - done);
        for (const int side : {int(turn % 2), int(1 - turn % 2)}) {
            if (!roundTrips(fds[side], n, blockWarmUp, gapMicroseconds, deadline, samples[side])) {
                passed = false;
                break;
            }
        }
    }
    Report report("pair");
    report.add("port_b", otherPort)
        .add("n", (long long)std::min(samples[0].size(), samples[1].size()))
        .add("block", block)
        .add("gap_us", gapMicroseconds);
    addSpread(report, "a_", samples[0]);
    addSpread(report, "b_", samples[1]);
    return report.add("errors", (long long)!passed)
        .ok(passed && (long long)samples[0].size() == count &&
            (long long)samples[1].size() == count)
        .print();
}

bool stepBulk(Client& client, long long bytes)
{
    bytes -= bytes % 8;
    const std::string data = blockStream(std::size_t(bytes));
    std::string got;
    Clock::time_point first, last = Clock::now();
    const bool complete =
        client.exchange(data, got, Clock::now() + std::chrono::seconds(120), &first, &last);
    // A stream that stalled is still checked: its tail counts as lost.
    const StreamCheck check = checkBlocks(data, got);
    const double seconds = std::max(1e-9, microsecondsBetween(first, last) / 1e6);
    return Report("bulk")
        .add("bytes", bytes)
        .add("received", (long long)got.size())
        .add("seconds", seconds)
        .add("mib_per_s", double(got.size()) / seconds / (1024.0 * 1024.0))
        .add("lost", check.lost)
        .add("duplicated", check.duplicated)
        .add("reordered", check.reordered)
        .add("corrupted", check.corrupted)
        .add("complete", (long long)complete)
        .ok(complete && got == data)
        .print();
}

bool stepFill(Client& client, long long bytes)
{
    std::string expected;
    simtool::FillPattern pattern;
    pattern.append(expected, std::size_t(bytes));
    std::string got;
    got.reserve(std::size_t(bytes));
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    // The clock starts at the first byte: the radio decides when output begins.
    bool complete = Client::readExactly(client.fd(), got, 1, deadline);
    const auto first = Clock::now();
    complete = complete && Client::readExactly(client.fd(), got, std::size_t(bytes), deadline);
    const double seconds = std::max(1e-9, microsecondsBetween(first, Clock::now()) / 1e6);
    std::size_t firstDifference = 0;
    while (firstDifference < std::min(got.size(), expected.size()) &&
           got[firstDifference] == expected[firstDifference])
        ++firstDifference;
    return Report("fill")
        .add("bytes", bytes)
        .add("received", (long long)got.size())
        .add("seconds", seconds)
        .add("mib_per_s", double(got.size()) / seconds / (1024.0 * 1024.0))
        .add("first_difference", (long long)firstDifference)
        .add("complete", (long long)complete)
        .ok(complete && got == expected)
        .print();
}

bool stepExact(Client& client, const std::string& kind, long long bytes)
{
    const std::string data =
        kind == "allbytes" ? allByteValues(std::size_t(bytes)) : garbage(std::size_t(bytes));
    std::string got;
    Clock::time_point first, last = Clock::now();
    const bool complete =
        client.exchange(data, got, Clock::now() + std::chrono::seconds(60), &first, &last);
    // Nothing may follow the echo.
    std::string extra;
    Client::readExactly(client.fd(), extra, 1, Clock::now() + std::chrono::milliseconds(300));
    std::size_t firstDifference = 0;
    while (firstDifference < std::min(got.size(), data.size()) &&
           got[firstDifference] == data[firstDifference])
        ++firstDifference;
    return Report("exact")
        .add("kind", kind)
        .add("bytes", bytes)
        .add("received", (long long)(got.size() + extra.size()))
        .add("first_difference", (long long)firstDifference)
        .add("lost", std::max(0LL, bytes - (long long)got.size()))
        .add("extra", (long long)extra.size())
        .ok(complete && got == data && extra.empty())
        .print();
}

bool stepFlood(Client& client, long long bytes)
{
    bytes -= bytes % 8;
    const std::string data = blockStream(std::size_t(bytes));
    const auto start = Clock::now();
    const bool sent =
        Client::sendAll(client.fd(), data.data(), data.size(), start + std::chrono::seconds(120));
    const double seconds = std::max(1e-9, microsecondsBetween(start, Clock::now()) / 1e6);
    char fingerprint[32];
    std::snprintf(fingerprint, sizeof fingerprint, "%016llx",
                  (unsigned long long)simtool::fnv1a(data.data(), data.size()));
    return Report("flood")
        .add("bytes", bytes)
        .add("seconds", seconds)
        .add("mib_per_s", double(bytes) / seconds / (1024.0 * 1024.0))
        .add("fnv", std::string(fingerprint))
        .ok(sent)
        .print();
}

bool stepCommand(Client& client, const std::string& step)
{
    const std::vector<std::string> parts = splitArgs(step, 4);
    long long ms = 0;
    if (parts.size() != 4 || !parseCount(parts[3], &ms)) {
        std::fprintf(stderr, "bad step: %s\n", step.c_str());
        std::exit(2);
    }
    const std::string text = unescape(parts[1]);
    const std::string expected = unescape(parts[2]);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(ms);
    std::string got;
    bool ok = Client::sendAll(client.fd(), text.data(), text.size(), deadline);
    if (expected.empty()) {
        Client::readExactly(client.fd(), got, 1, deadline);
        ok = ok && got.empty();
    } else {
        ok = ok && Client::readExactly(client.fd(), got, expected.size(), deadline) &&
             got == expected;
    }
    return Report("command")
        .add("sent", text)
        .add("expected", expected)
        .add("got", got)
        .add("us", microsecondsBetween(start, Clock::now()))
        .ok(ok)
        .print();
}

bool stepCycles(Client& client, long long count)
{
    const std::string command = "id;";
    const std::string expected = "ID017;";
    long long failures = 0, wrong = 0, refusals = 0;
    std::vector<double> samples;
    samples.reserve(std::size_t(count));
    const auto hardStop = Clock::now() + std::chrono::seconds(600);
    std::string firstFailure;
    long long done = 0;
    for (; done < count && Clock::now() < hardStop; ++done) {
        const auto start = Clock::now();
        const int fd = client.open(3000, &refusals);
        if (fd < 0) {
            ++failures;
            if (firstFailure.empty())
                firstFailure = "connect " + std::to_string(done) + ": " + std::strerror(errno);
            continue;
        }
        std::string reply;
        const auto deadline = start + std::chrono::seconds(3);
        if (!Client::sendAll(fd, command.data(), command.size(), deadline) ||
            !Client::readExactly(fd, reply, expected.size(), deadline)) {
            ++failures;
            if (firstFailure.empty())
                firstFailure = "reply " + std::to_string(done) + ": got \"" + reply + "\"";
        } else if (reply != expected) {
            ++wrong;
            if (firstFailure.empty()) firstFailure = "wrong reply \"" + reply + "\"";
        }
        ::close(fd);
        samples.push_back(microsecondsBetween(start, Clock::now()));
    }
    return Report("cycles")
        .add("n", done)
        .add("failures", failures)
        .add("wrong_replies", wrong)
        .add("refused_retries", refusals)
        .add("median_us", percentile(samples, 50))
        .add("p99_us", percentile(samples, 99))
        .add("max_us", percentile(samples, 100))
        .add("first_failure", firstFailure)
        .ok(done == count && failures == 0 && wrong == 0)
        .print();
}

bool stepRefused(Client& client)
{
    // The one client holds the server: a second one must not be served.
    const int fd = client.open(0);
    std::string got;
    bool served = false;
    if (fd >= 0) {
        const std::string command = "id;";
        Client::sendAll(fd, command.data(), command.size(),
                        Clock::now() + std::chrono::milliseconds(200));
        served = Client::readExactly(fd, got, 1, Clock::now() + std::chrono::milliseconds(500));
        ::close(fd);
    }
    return Report("refused")
        .add("connected", (long long)(fd >= 0))
        .add("served", (long long)served)
        .ok(!served)
        .print();
}

bool stepSend(Client& client, const std::string& bytes, const std::string& name)
{
    const bool sent = Client::sendAll(client.fd(), bytes.data(), bytes.size(),
                                      Clock::now() + std::chrono::seconds(30));
    return Report(name).add("bytes", (long long)bytes.size()).ok(sent).print();
}

bool stepIdle(Client&, long long ms)
{
    usleep(useconds_t(ms) * 1000);
    return Report("idle").add("ms", ms).print();
}

bool stepDrain(Client& client, long long ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    long long total = 0;
    char buffer[65536];
    bool open = true;
    while (open && Clock::now() < deadline) {
        pollfd p{client.fd(), POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            total += n;
        else if (n == 0)
            open = false;
    }
    return Report("drain").add("bytes", total).add("open", (long long)open).ok(open).print();
}

bool stepSync(const std::string& name)
{
    Report("sync").add("name", name).print();
    char line[256];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    Client client;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc)
            client.host = argv[++i];
        else if (arg == "--port" && i + 1 < argc)
            client.port = std::atoi(argv[++i]);
        else
            steps.push_back(arg);
    }
    if (client.port <= 0 || steps.empty()) {
        std::fprintf(stderr, "usage: quarrow-bench-client [--host ADDR] --port N STEP...\n");
        return 2;
    }

    // Connections of pair steps, by port; closed at exit.
    std::map<int, int> others;
    bool allPassed = true;
    for (const std::string& step : steps) {
        const std::string name = step.substr(0, step.find(':'));
        const std::string arg =
            step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
        long long n = 0;
        const bool numeric = parseCount(arg, &n);
        const bool needsMain = name != "connect" && name != "cycles" && name != "sync" &&
                               name != "close" && name != "refused" && name != "idle";
        if (needsMain && client.fd() < 0) {
            Report(name).add("error", std::string("not connected")).ok(false).print();
            allPassed = false;
            continue;
        }
        bool passed = true;
        if (name == "connect")
            passed = Report("connect").ok(client.connectMain()).print();
        else if (name == "close") {
            client.closeMain();
            Report("close").print();
        } else if (name == "latency") {
            // latency:N or latency:N:GAP_US (a pause between commands, as from an app that polls)
            const std::vector<std::string> parts = splitArgs(step, 3);
            long long count = 0, gap = 0;
            if (!parseCount(parts.size() > 1 ? parts[1] : "", &count) ||
                (parts.size() > 2 && !parseCount(parts[2], &gap))) {
                std::fprintf(stderr, "bad step: %s\n", step.c_str());
                return 2;
            }
            passed = stepLatency(client, count, gap);
        } else if (name == "pair") {
            const std::vector<std::string> parts = splitArgs(step, 5);
            long long port = 0, count = 0, block = 0, gap = 0;
            if (parts.size() < 4 || !parseCount(parts[1], &port) || !parseCount(parts[2], &count) ||
                !parseCount(parts[3], &block) || block <= 0 ||
                (parts.size() > 4 && !parseCount(parts[4], &gap))) {
                std::fprintf(stderr, "bad step: %s\n", step.c_str());
                return 2;
            }
            int& otherFd = others[int(port)];
            if (otherFd <= 0) {
                Client other;
                other.host = client.host;
                other.port = int(port);
                otherFd = other.open(5000);
            }
            passed = stepPair(client, otherFd, port, count, block, gap);
        } else if (name == "bulk" && numeric)
            passed = stepBulk(client, n);
        else if (name == "fill" && numeric)
            passed = stepFill(client, n);
        else if (name == "flood" && numeric)
            passed = stepFlood(client, n);
        else if (name == "cycles" && numeric)
            passed = stepCycles(client, n);
        else if (name == "idle" && numeric)
            passed = stepIdle(client, n);
        else if (name == "send")
            passed = stepSend(client, unescape(arg), "send");
        else if (name == "spray" && numeric)
            passed = stepSend(client, garbage(std::size_t(n)), "spray");
        else if (name == "drain" && numeric)
            passed = stepDrain(client, n);
        else if (name == "refused")
            passed = stepRefused(client);
        else if (name == "sync")
            passed = stepSync(arg);
        else if (name == "command")
            passed = stepCommand(client, step);
        else if (name == "exact") {
            const std::vector<std::string> parts = splitArgs(step, 3);
            long long bytes = 0;
            if (parts.size() != 3 || !parseCount(parts[2], &bytes)) {
                std::fprintf(stderr, "bad step: %s\n", step.c_str());
                return 2;
            }
            passed = stepExact(client, parts[1], bytes);
        } else {
            std::fprintf(stderr, "bad step: %s\n", step.c_str());
            return 2;
        }
        allPassed = allPassed && passed;
    }
    return allPassed ? 0 : 1;
}
