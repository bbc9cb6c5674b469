// Drives the command router with arbitrary bytes: clients joining and leaving and sending, the
// radio answering, time passing, the port's backlog rising and falling, pauses, the radio reset;
// all in pieces the data choose. After every step it checks what must always hold: commands reach
// the radio whole, in each client's order, never while paused or while the backlog is long, save
// the auto-info commands, which the router keeps; each client's level is the last it set, "AI;"
// reads it back, and the radio is only ever written the highest level wanted; every client hears
// whole replies of the radio in order; a report reaches every client that wants reports and none
// that does not; every radio byte is either sent on or dropped where the rules allow; buffers,
// queues and operator lines stay bounded; and in the end every whole command of a client still
// there has been written or kept, and the radio is at the level wanted.
#include "core/relay/CommandRouter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include <QMap>

namespace
{
using core::CommandRouter;

[[noreturn]] void fail(const char* what, int line)
{
    std::fprintf(stderr, "broken at line %d: %s\n", line, what);
    std::abort();
}
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) fail(#condition, __LINE__);                                              \
    } while (false)

constexpr int kIds = 12;

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A command's or reply's word in upper case ("FA", "K3", "MD$"); empty when it has none.
QByteArray wordOf(QByteArrayView text)
{
    if (text.size() < 3 || !isLetter(text[0]) ||
        !(isLetter(text[1]) || (text[1] >= '0' && text[1] <= '9')))
        return {};
    QByteArray word = text.first(text[2] == '$' ? 3 : 2).toByteArray().toUpper();
    return word;
}

// What a client's "AI;" or "AI0;".."AI3;" asks of the router: -2 none, -1 a reading, or the level
// set.
int autoInfoOf(const QByteArray& command)
{
    if (wordOf(command) != "AI") return -2;
    if (command.size() == 3) return -1;
    if (command.size() == 4 && command[2] >= '0' &&
        command[2] <= '0' + CommandRouter::kMaxAutoInfoLevel)
        return command[2] - '0';
    return -2;
}

class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_size == 0; }
    uint8_t byte()
    {
        if (m_size == 0) return 0;
        --m_size;
        return *m_data++;
    }
    QByteArrayView take(size_t count)
    {
        count = std::min(count, m_size);
        const QByteArrayView piece(reinterpret_cast<const char*>(m_data), qsizetype(count));
        m_data += count;
        m_size -= count;
        return piece;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// One client's bytes cut into commands by the rules, a byte at a time.
struct ExpectedCommands {
    void take(QByteArrayView bytes)
    {
        for (char c : bytes) {
            if (dropping) {
                ++dropped;
                dropping = c != ';';
            } else if (c == ';') {
                whole.push_back(unfinished + ';');
                unfinished.clear();
            } else if (unfinished.size() == CommandRouter::kMaxCommandLength) {
                dropped += unfinished.size() + 1;
                unfinished.clear();
                dropping = true;
            } else {
                unfinished += c;
            }
        }
    }
    QByteArray unfinished;
    bool dropping = false;
    std::deque<QByteArray> whole;
    qint64 dropped = 0;
    qsizetype bytes() const
    {
        qsizetype total = unfinished.size();
        for (const QByteArray& command : whole)
            total += command.size();
        return total;
    }
};

// The radio's bytes cut into replies at ';', a byte at a time.
struct ExpectedReplies {
    void take(QByteArrayView bytes)
    {
        for (char c : bytes) {
            unfinished += c;
            if (c == ';') {
                whole.push_back(unfinished);
                unfinished.clear();
            }
        }
    }
    bool tooLong() const { return unfinished.size() > CommandRouter::kMaxReplyLength; }
    QByteArray unfinished;
    std::vector<QByteArray> whole;
};

struct Client {
    bool present = false;
    ExpectedCommands expected;
    // What the router sent it, and how far that has been matched to the radio's replies.
    QByteArray received;
    qsizetype checked = 0;
    size_t nextReply = 0;
    // It came while a reply too long to keep was being passed on: it may hear only its end.
    bool joinedInsideTooLong = false;
    qint64 lastWriteAt = -1;
    // The most its queue may hold now.
    qsizetype queued = 0;
    int level = 0;
    // The router's answers to its "AI;" in this step, at the end of what it received.
    QByteArray owed;
};

class Harness : public CommandRouter::Handler
{
public:
    Harness() : router(*this, [this] { return now; }) {}

    void writeToRadio(int id, const QByteArray& command) override
    {
        CHECK(pauses == 0);
        CHECK(backlog < CommandRouter::kRadioBacklogLimit);
        CHECK(command.endsWith(';') && command.count(';') == 1);
        lastWriteOfWordAt[wordOf(command)] = now;
        lastWriteAt = now;
        if (backlogGrows) backlog += command.size();
        if (id == CommandRouter::kRouterId) {
            // Only on a change, and to the level that the clients' own commands so far want.
            for (int other = 0; other < kIds; ++other)
                keepLevelCommands(other);
            CHECK(wantedLevel() != radioLevel);
            radioLevel = wantedLevel();
            CHECK(command == "AI" + QByteArray::number(radioLevel) + ';');
            ownUntil = now + CommandRouter::kQueryTimeoutMs;
            return;
        }
        CHECK(id >= 0 && id < kIds && clients[id].present);
        CHECK(command.size() <= CommandRouter::kMaxCommandLength + 1);
        CHECK(autoInfoOf(command) == -2);
        std::deque<QByteArray>& whole = clients[id].expected.whole;
        // Those before it that the router kept were taken in their turn.
        while (!whole.empty() && autoInfoOf(whole.front()) != -2)
            keepLevelCommand(clients[id]);
        CHECK(!whole.empty() && whole.front() == command);
        whole.pop_front();
        clients[id].lastWriteAt = now;
    }

    int wantedLevel() const
    {
        int level = 0;
        for (const Client& client : clients) {
            if (client.present) level = std::max(level, client.level);
        }
        return level;
    }

    // The client's first command is the router's to keep: a level set or read.
    void keepLevelCommand(Client& client)
    {
        const int level = autoInfoOf(client.expected.whole.front());
        CHECK(level != -2);
        client.expected.whole.pop_front();
        if (level >= 0)
            client.level = level;
        else
            client.owed += "AI" + QByteArray::number(client.level) + ';';
    }

    // What left the client's queue without a write was kept by the router.
    void keepLevelCommands(int id)
    {
        Client& client = clients[id];
        if (!client.present) return;
        while (client.expected.bytes() > router.queuedBytes(id))
            keepLevelCommand(client);
        CHECK(client.expected.bytes() == router.queuedBytes(id));
    }

    // After every step: the levels kept, and the answers to "AI;" taken off what each received.
    void settle()
    {
        for (int id = 0; id < kIds; ++id) {
            keepLevelCommands(id);
            Client& client = clients[id];
            if (!client.present) continue;
            CHECK(router.autoInfoLevel(id) == client.level);
            CHECK(client.received.size() - client.checked >= client.owed.size());
            CHECK(client.received.endsWith(client.owed));
            client.received.chop(client.owed.size());
            client.owed.clear();
        }
        CHECK(router.radioLevel() == radioLevel);
    }
    qint64 radioBacklog() override { return backlog; }
    void sendToClient(int id, const QByteArray& bytes) override
    {
        CHECK(id >= 0 && id < kIds && clients[id].present);
        CHECK(!bytes.isEmpty());
        clients[id].received += bytes;
    }
    void inputWanted(int id) override
    {
        CHECK(id >= 0 && id < kIds && clients[id].present);
        CHECK(router.wantsInput(id));
    }
    void status(const QString& line) override
    {
        CHECK(!line.isEmpty());
        CHECK(lastLineAt < 0 || now - lastLineAt >= CommandRouter::kDropReportIntervalMs);
        lastLineAt = now;
    }

    int presentCount() const
    {
        int count = 0;
        for (const Client& client : clients)
            count += client.present;
        return count;
    }

    // What a client heard since it came is whole replies of the radio, in the radio's order.
    void checkReceived(Client& client)
    {
        for (;;) {
            const qsizetype end = client.received.indexOf(';', client.checked);
            if (end < 0) break;
            const QByteArrayView reply =
                QByteArrayView(client.received).sliced(client.checked, end + 1 - client.checked);
            const bool first = client.checked == 0;
            client.checked = end + 1;
            size_t at = client.nextReply;
            while (at < replies.whole.size() && replies.whole[at] != reply &&
                   !(first && client.joinedInsideTooLong && replies.whole[at].endsWith(reply)))
                ++at;
            CHECK(at < replies.whole.size());
            client.nextReply = at + 1;
            client.joinedInsideTooLong = false;
        }
        // Bytes without ';' yet can only be the start of a reply too long to keep.
        const QByteArrayView rest = QByteArrayView(client.received).sliced(client.checked);
        if (!rest.isEmpty()) CHECK(replies.tooLong() && replies.unfinished.endsWith(rest));
    }

    void checkAfterStep()
    {
        settle();
        CHECK(router.clientCount() == presentCount());
        CHECK(router.clientCount() <= CommandRouter::kSlots);
        CHECK(router.unfinishedReplyBytes() <= CommandRouter::kMaxReplyLength);
        CHECK(router.queriesWaiting() <= CommandRouter::kMaxQueries);
        CHECK((router.queriesWaiting() == 0) == (router.nextDeadline() == -1));
        qint64 dropped = droppedByLeavers;
        for (int id = 0; id < kIds; ++id) {
            Client& client = clients[id];
            CHECK(router.hasClient(id) == client.present);
            if (!client.present) continue;
            dropped += client.expected.dropped;
            // A queue grows only by a piece taken while it was short, and shrinks otherwise.
            const qsizetype queued = router.queuedBytes(id);
            CHECK(queued <= client.queued);
            client.queued = queued;
            checkReceived(client);
        }
        const CommandRouter::Counters& counters = router.counters();
        CHECK(counters.commandBytesDropped == dropped);
        CHECK(counters.radioBytesToOne + counters.radioBytesToAll +
                  counters.radioBytesForLeftClients + counters.radioBytesUnheard +
                  router.unfinishedReplyBytes() ==
              radioBytesFed);
    }

    qint64 receivedBytes() const
    {
        qint64 bytes = 0;
        for (const Client& client : clients)
            bytes += client.received.size();
        return bytes;
    }

    // Radio bytes the router keeps no longer: whole replies, and what it passes on of a reply
    // too long to keep.
    qint64 releasedBytes() const
    {
        return radioBytesFed - (replies.tooLong() ? 0 : replies.unfinished.size());
    }

    // Whether a command written at `at` may still take a reply: while it waits, and a query a
    // while after.
    bool mayTakeReplies(qint64 at) const
    {
        return at >= 0 && now - at < CommandRouter::kQueryTimeoutMs + CommandRouter::kLateReplyMs;
    }

    // No command that this reply could answer has been written lately.
    bool unclaimable(QByteArrayView reply) const
    {
        if (reply == "?;") return !mayTakeReplies(lastWriteAt);
        const QByteArray word = wordOf(reply);
        return word.isEmpty() || !mayTakeReplies(lastWriteOfWordAt.value(word, -1));
    }

    int listenerCount() const
    {
        int count = 0;
        for (const Client& client : clients)
            count += client.present && client.level > 0;
        return count;
    }

    void radioStep(QByteArrayView bytes)
    {
        const CommandRouter::Counters before = router.counters();
        const int present = presentCount();
        const bool nobody = present == 0;
        const bool nobodyListens = listenerCount() == 0;
        const bool insideTooLong = replies.tooLong();
        std::array<int, kIds> levelBefore;
        for (int id = 0; id < kIds; ++id)
            levelBefore[id] = clients[id].present ? clients[id].level : 0;
        const qint64 receivedBefore = receivedBytes();
        const qint64 releasedBefore = releasedBytes();
        std::array<qsizetype, kIds> receivedBeforeBy;
        for (int id = 0; id < kIds; ++id)
            receivedBeforeBy[id] = clients[id].received.size();
        const size_t repliesBefore = replies.whole.size();
        replies.take(bytes);
        radioBytesFed += bytes.size();
        router.radioBytes(bytes);
        settle();
        // A reply that no command can claim reaches every client that wants reports.
        qsizetype toAll = 0;
        for (size_t i = repliesBefore; i < replies.whole.size(); ++i) {
            const QByteArray& reply = replies.whole[i];
            if (reply.size() <= CommandRouter::kMaxReplyLength + 1 && unclaimable(reply))
                toAll += reply.size();
        }
        for (int id = 0; id < kIds; ++id) {
            const Client& client = clients[id];
            if (!client.present) continue;
            const qsizetype heard = client.received.size() - receivedBeforeBy[id];
            if (levelBefore[id] > 0) CHECK(heard >= toAll);
            // One that wants no reports hears only replies to its own commands.
            // (The rest of a reply too long to keep goes to those that wanted reports when it
            // began.)
            if (levelBefore[id] == 0 && !mayTakeReplies(client.lastWriteAt) && !insideTooLong)
                CHECK(heard == 0);
        }
        // Each byte released reaches at least one client and at most all of them, unless nobody
        // wants reports, it may answer a client that left or the router's own command, or it is
        // the rest of a reply too long to keep that began before those listening came.
        const qint64 received = receivedBytes() - receivedBefore;
        const qint64 released = releasedBytes() - releasedBefore;
        CHECK(received <= present * released);
        if (!nobodyListens && !insideTooLong && now >= leftQueriesUntil && now >= ownUntil)
            CHECK(received >= released);
        const CommandRouter::Counters& after = router.counters();
        // Dropped only with nobody wanting reports, or as the reply to a client that has left or
        // to the router.
        if (after.radioBytesUnheard > before.radioBytesUnheard)
            CHECK(nobodyListens || insideTooLong);
        if (nobody)
            CHECK(after.radioBytesToOne == before.radioBytesToOne &&
                  after.radioBytesToAll == before.radioBytesToAll);
        if (after.radioBytesForLeftClients > before.radioBytesForLeftClients)
            CHECK(now < leftQueriesUntil || now < ownUntil);
    }

    void leave(int id)
    {
        router.removeClient(id);
        Client& client = clients[id];
        if (!client.present) return;
        droppedByLeavers += client.expected.dropped;
        if (client.lastWriteAt >= 0)
            leftQueriesUntil =
                std::max(leftQueriesUntil, client.lastWriteAt + CommandRouter::kQueryTimeoutMs +
                                               CommandRouter::kLateReplyMs);
        client = Client();
    }

    void join(int id)
    {
        const bool expected = !clients[id].present && presentCount() < CommandRouter::kSlots;
        CHECK(router.addClient(id) == expected);
        if (!expected) return;
        Client& client = clients[id];
        client.present = true;
        client.nextReply = replies.whole.size();
        client.joinedInsideTooLong = replies.tooLong();
    }

    // Everything let go: every whole command of a client still there gets written.
    void drain()
    {
        while (pauses > 0) {
            --pauses;
            router.resume();
        }
        backlogGrows = true;
        now += CommandRouter::kQueryTimeoutMs;
        for (int round = 0; round < 100000; ++round) {
            backlog = 0;
            router.expire();
            router.pump();
            if (!router.commandsWaiting()) break;
            now += CommandRouter::kQueryTimeoutMs;
        }
        CHECK(!router.commandsWaiting());
        settle();
        CHECK(radioLevel == wantedLevel());
        for (int id = 0; id < kIds; ++id) {
            const Client& client = clients[id];
            if (!client.present) continue;
            CHECK(client.expected.whole.empty());
            CHECK(router.queuedBytes(id) == client.expected.unfinished.size());
        }
        checkAfterStep();
    }

    qint64 now = 0;
    qint64 backlog = 0;
    bool backlogGrows = false;
    int pauses = 0;
    qint64 lastLineAt = -1;
    qint64 leftQueriesUntil = 0;
    qint64 radioBytesFed = 0;
    qint64 droppedByLeavers = 0;
    // The router's own command may take a "?;" until then.
    qint64 ownUntil = 0;
    int radioLevel = 0;
    QMap<QByteArray, qint64> lastWriteOfWordAt;
    qint64 lastWriteAt = -1;
    ExpectedReplies replies;
    std::array<Client, kIds> clients;
    CommandRouter router;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness h;
    Input in(data, size);
    h.join(1);
    h.join(2);
    while (!in.atEnd()) {
        const uint8_t op = in.byte();
        // Pieces as a socket or a port hands them over: mostly small, now and then kilobytes.
        const auto pieceLength = [&in, op] { return size_t(in.byte()) * (op & 0x80 ? 16 : 1); };
        switch (op % 10) {
        case 0:
            h.join(in.byte() % kIds);
            break;
        case 1:
            h.leave(in.byte() % kIds);
            break;
        case 2:
        case 3: {
            // A client's piece; a reader takes more only while the router wants it.
            const int id = in.byte() % kIds;
            const QByteArrayView piece = in.take(pieceLength());
            if (!h.clients[id].present) {
                const qint64 written = h.router.counters().commandsWritten;
                h.router.clientBytes(id, piece);
                CHECK(h.router.counters().commandsWritten == written);
            } else if (h.router.wantsInput(id)) {
                Client& client = h.clients[id];
                CHECK(h.router.queuedBytes(id) < CommandRouter::kMaxQueuedBytes);
                client.queued = h.router.queuedBytes(id) + piece.size();
                client.expected.take(piece);
                h.router.clientBytes(id, piece);
            }
            break;
        }
        case 4:
        case 5:
            h.radioStep(in.take(pieceLength()));
            break;
        case 6:
            h.now += in.byte() * 8;
            break;
        case 7: {
            const uint8_t level = in.byte();
            h.backlog = level >> 1;
            h.backlogGrows = level & 1;
            h.router.pump();
            break;
        }
        case 8:
            if (op & 0x40) {
                // The port opened again: the radio back at AI0.
                h.radioLevel = 0;
                h.router.radioReset();
            } else if (op & 0x10) {
                ++h.pauses;
                h.router.pause();
            } else {
                if (h.pauses > 0) --h.pauses;
                h.router.resume();
            }
            CHECK(h.router.isPaused() == (h.pauses > 0));
            break;
        case 9:
            h.router.expire();
            CHECK(h.router.nextDeadline() == -1 || h.router.nextDeadline() > h.now);
            break;
        }
        h.checkAfterStep();
    }
    h.drain();
    return 0;
}
