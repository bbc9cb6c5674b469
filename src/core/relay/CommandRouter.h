#pragma once

#include "platform/HotPath.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <functional>
#include <vector>

namespace core
{

// Shares one radio among several clients. Each client's bytes are cut into commands at ';' and
// written to the radio whole, one command from each client with commands waiting in turn. The
// radio's bytes are cut into replies at ';' and each goes to the client it answers, or to the
// clients that asked for reports, or to nobody; never to a client that would take it for the
// answer to a query of its own.
//
// A command's word is its first two characters, a letter and then a letter or a digit, with a
// '$' that follows them. What a command waits for comes from the radio's command set (k3::
// answerOf): a GET of a word whose GET answers (nothing but letters after the word, "FA;",
// "RVM;") is a query and waits up to kQueryTimeoutMs for a reply of its word, in any case; a
// SET ("FA00014060000;") waits for nothing; an action that the radio never answers ("TX;",
// "UP;") waits for nothing and cannot be refused. A word the radio does not list is read as its
// GETs look: nothing but letters after it is a query. A command without a word (";", "1A;",
// "?;") expects no reply.
//
// A word's reply goes to the query of that word written first that has not had its reply: one
// still waiting, or one that stopped waiting in the last kLateReplyMs, which the radio answered
// late; its client gets it if still there, otherwise nobody does. The radio handles commands in
// order, so "?;" refuses the oldest command written in the last kQueryTimeoutMs that is not known
// to be handled and that may be refused (any but the never-answered actions and ";"), and goes to
// its client; a query it refuses stops waiting. A reply proves that the radio handled every
// command written before the one it answers: none of those is refused or answered later.
//
// Auto-info belongs to each client: its level is 0 until it sends "AI1;" to "AI3;" (or "AI0;"),
// which the router keeps and does not write; "AI;" is answered by the router with that client's
// level, "AI0;" to "AI3;". The radio is kept at the highest level any client wants: the router
// writes "AIn;" itself when that changes, and again after radioReset(). A reply that nothing
// claims is a report and goes to the clients whose level is above 0; with none, it is dropped.
// A reply too long to keep (kMaxReplyLength) is passed on to them too, in the pieces it came in,
// to those that wanted reports when it began.
//
// A client that leaves has its queued commands and its level dropped. Its commands keep their
// places until they end, and their replies go to nobody.
//
// No I/O and no event loop: the owner passes bytes in and gets commands and replies back through
// a Handler, all on one thread. Handler calls must not throw, nor call back into the router,
// except inputWanted(), which may call clientBytes().
class CommandRouter
{
public:
    class Handler
    {
    public:
        // One whole command from `client`, ';' included; `client` is kRouterId for the router's
        // own "AIn;".
        virtual void writeToRadio(int client, const QByteArray& command) = 0;
        // Bytes written to the radio that its port has not sent yet: its own queue and the
        // system's (TIOCOUTQ).
        virtual qint64 radioBacklog() = 0;
        // Bytes from the radio for `client`: whole replies, save while the radio sends more than
        // kMaxReplyLength bytes without ';', which pass on in the pieces they came in.
        virtual void sendToClient(int client, const QByteArray& bytes) = 0;
        // The radio has answered a query: it has read every byte written before the query's
        // end, and at most `writtenSince` bytes written after it can still wait on the line.
        virtual void radioHasRead(qint64 writtenSince) { Q_UNUSED(writtenSince); }
        // `client` has room again after wantsInput() said no: read from it.
        virtual void inputWanted(int client) = 0;
        // One line for the operator.
        virtual void status(const QString& line) = 0;
        // How the operator knows `client`: its address or its port's path.
        virtual QString clientName(int client) { return QString::number(client); }

    protected:
        ~Handler() = default;
    };

    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    // Programs that share the radio at once, and beyond them the program's own tools (the
    // command tester, the settings readout), one client between them.
    static constexpr int kMaxClients = 8;
    static constexpr int kToolClients = 1;
    static constexpr int kSlots = kMaxClients + kToolClients;
    // The client given to writeToRadio() for what the router writes of its own.
    static constexpr int kRouterId = -1;
    // Auto-info levels of the radio, 0 (no reports) to this.
    static constexpr int kMaxAutoInfoLevel = 3;
    // Bytes of a command before its ';'; past this the command is dropped up to its ';'.
    static constexpr qsizetype kMaxCommandLength = 64;
    // Bytes a client may have waiting before wantsInput() says no.
    static constexpr qsizetype kMaxQueuedBytes = 1024;
    // A query with no reply after this stops waiting.
    static constexpr qint64 kQueryTimeoutMs = 1000;
    // Queries of one client that may wait at once; its next query waits to be written.
    static constexpr int kMaxQueriesPerClient = 16;
    // Queries that may wait at once, those of clients that have left included; as many that
    // stopped waiting are kept for a late reply.
    static constexpr int kMaxQueries = 2 * kMaxClients * kMaxQueriesPerClient;
    // How long after it stopped waiting a query still takes its late reply.
    static constexpr qint64 kLateReplyMs = 3000;
    // Commands that expect no reply kept, the newest, for a "?;" that may refuse them.
    static constexpr int kMaxRefusable = 64;
    // A command is written only while the radio's backlog is below this: at 38400 baud the
    // system's buffer alone holds about a second of commands, which would all go before a query
    // that another client sends meanwhile.
    static constexpr qint64 kRadioBacklogLimit = 64;
    // Bytes of a reply before its ';' that are kept to route it; past this it goes to every
    // client as it comes.
    static constexpr qsizetype kMaxReplyLength = 256;
    // At most one line about dropped commands in this time; later ones are counted in the next.
    static constexpr qint64 kDropReportIntervalMs = 10000;
    // Characters of a client's name in that line.
    static constexpr qsizetype kMaxNameLength = 100;

    struct Counters {
        qint64 commandsWritten = 0;
        // Client bytes dropped in commands longer than kMaxCommandLength.
        qint64 commandBytesDropped = 0;
        // Radio bytes in replies claimed by a command, and in reports sent to the clients that
        // want them.
        qint64 radioBytesToOne = 0;
        qint64 radioBytesToAll = 0;
        // Radio bytes in replies to clients that have left or to the router's own commands, and
        // in reports that no client wants.
        qint64 radioBytesForLeftClients = 0;
        qint64 radioBytesUnheard = 0;
        qint64 queriesExpired = 0;
    };

    // Without a clock, a steady clock of the system.
    explicit CommandRouter(Handler& handler, Clock clock = {});

    // Takes a client on, `id` 0 or more; false when `id` is negative or taken, or kSlots are
    // on already.
    bool addClient(int id);
    // Lets a client go (see above). Unknown ids are ignored.
    void removeClient(int id);
    bool hasClient(int id) const;
    int clientCount() const;

    // Bytes from a client, in any pieces; a piece is taken whole, and what may be written goes
    // out at once. Unknown ids are ignored.
    QUARROW_HOT void clientBytes(int id, QByteArrayView bytes);
    // False while the client has kMaxQueuedBytes or more waiting: read no more from it until
    // inputWanted(). A client's queue thus holds at most that plus one piece.
    bool wantsInput(int id) const;
    // Bytes the client has waiting: whole commands and an unfinished one.
    qsizetype queuedBytes(int id) const;

    // Bytes from the radio, in any pieces.
    QUARROW_HOT void radioBytes(QByteArrayView bytes);
    // Bytes of an unfinished reply kept until its ';'.
    qsizetype unfinishedReplyBytes() const { return m_reply.size(); }

    // Writes commands while the radio's backlog is short. The owner calls it again when the
    // backlog may have fallen below kRadioBacklogLimit while commandsWaiting().
    QUARROW_HOT void pump();
    // True when some client has a whole command not written yet.
    bool commandsWaiting() const;

    // Nothing is written while paused (another part of the program has the radio to itself);
    // commands wait. Pauses nest: each pause() needs its resume().
    void pause();
    void resume();
    bool isPaused() const { return m_pauses > 0; }

    // Ends the queries that have waited kQueryTimeoutMs, and writes what that lets through.
    // A reply coming after that time finds its query ended even before this is called.
    void expire();
    // The clock's time at which the oldest waiting query ends; -1 when none waits.
    qint64 nextDeadline() const;
    int queriesWaiting() const { return static_cast<int>(m_queries.size()); }

    // The client's auto-info level; 0 for unknown ids.
    int autoInfoLevel(int id) const;
    // The level last written to the radio, and the one it is to be at.
    int radioLevel() const { return m_radioLevel; }
    int wantedLevel() const { return m_wantedLevel; }
    // The radio is back at AI0 (its port was opened again): the level clients want is written
    // again when it is above 0.
    void radioReset();

    const Counters& counters() const { return m_counters; }

private:
    struct Client {
        int id = -1; // -1: a free slot
        // Whole commands from `head` to `whole`, then the unfinished one.
        QByteArray buffer;
        qsizetype head = 0;
        qsizetype whole = 0;
        int queries = 0;
        int level = 0;
        // Inside a command that grew too long: dropping up to its ';'.
        bool dropping = false;
        // wantsInput() said no; inputWanted() is owed.
        bool inputHeld = false;
    };
    // A written command that a reply may still be for.
    struct Query {
        qint64 writtenAt;
        // m_bytesWritten once the command was written: tells which was written first.
        qint64 writtenThrough;
        quint32 word; // 0: a command that expects no reply
        int slot;     // -1: its client has left, or the router's own
    };
    struct Command;
    static Command commandOf(const char* data, qsizetype size);
    // Where a reply goes: a client's slot or one of these.
    enum Target : int { kToTooLong = -3, kToNobody = -2, kToListeners = -1 };

    int slotOf(int id) const;
    void takeCommands(Client& client, const char* data, qsizetype size);
    void dropTooLong(Client& client, qsizetype bytes);
    int nextWritable(qsizetype& length, Command& command);
    void consume(Client& client, qsizetype length);
    void takeLevelCommand(Client& client, const Command& command);
    void writeLevel(qint64 now);
    void mayBeRefused(int slot, qint64 now);
    void updateWantedLevel();
    void forgetHandledBefore(qint64 writtenThrough);
    void notifyInputWanted();
    int claim(const char* reply, qsizetype length);
    void deliver(int target, const QByteArray& bytes);
    void beginTooLong();
    void endQueriesDue(qint64 now);

    Handler& m_handler;
    Clock m_clock;
    std::array<Client, kSlots> m_clients;
    // Waiting queries, oldest first.
    std::vector<Query> m_queries;
    // Queries that stopped waiting in the last kLateReplyMs, oldest first.
    std::vector<Query> m_late;
    // Commands written in the last kQueryTimeoutMs that expect no reply but may be refused.
    std::vector<Query> m_refusable;
    // The radio's unfinished reply.
    QByteArray m_reply;
    // Inside a reply that grew too long: passing to every client up to its ';'.
    bool m_replyTooLong = false;
    // The slots that hear it: those that wanted reports when it began, so that each hears it
    // whole.
    quint32 m_tooLongTo = 0;
    int m_turn = 0;
    int m_pauses = 0;
    int m_radioLevel = 0;
    int m_wantedLevel = 0;
    // Bytes written to the radio so far.
    qint64 m_bytesWritten = 0;
    // A query was answered in the radio's bytes being routed: the backlog may have fallen.
    bool m_answered = false;
    // A query was held back because too many wait; a reply or an expiry may let it go.
    bool m_queriesFull = false;
    qint64 m_lastDropReport = 0;
    bool m_dropReported = false;
    qint64 m_dropsUnreported = 0;
    Counters m_counters;
};

} // namespace core
