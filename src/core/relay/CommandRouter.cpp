/*
 * Routes commands between several clients and one radio. Client bytes are kept per slot by
 * takeCommands. pump then takes whole commands in turn through nextWritable and writes them while
 * the radio's backlog is short. Each query it writes goes into m_queries and each refusable
 * setting into m_refusable, both stamped with m_bytesWritten to record the order of writing. Radio
 * bytes go through radioBytes: it first ends due queries, then finishes any kept reply, then cuts
 * whole replies, asks claim where each goes and hands runs of them to deliver. A claimed answer
 * also clears every older entry through forgetHandledBefore, and pump runs again after answers,
 * expiries, resume(), radioReset() and new whole commands.
 */
#include "core/relay/CommandRouter.h"

#include "core/relay/K3Commands.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace core
{

namespace
{
// %1 is the client's name and %2 the command length limit; kMoreDropped is appended with the count
// of drops held back since the last such line.
const char kCommandDropped[] =
    "Client %1 sent more than %2 bytes without \";\": that command was dropped.";
const char kMoreDropped[] = " %1 more were dropped since the last such line.";

// ASCII only: bytes with bit 7 set are neither letters nor digits here.
inline bool isLetter(char c)
{
    // Setting bit 5 folds 'A' (0x41) onto 'a' (0x61), while non-letters such as '@' (0x40) or '['
    // (0x5B) land on '`' or '{', outside the range, and high bytes stay at 0xA0 or above.
    const unsigned char lower = static_cast<unsigned char>(c) | 0x20;
    return lower >= 'a' && lower <= 'z';
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The word at the start of a command or reply of `size` bytes before its ';', upper case and
// packed, with its length in the lowest byte; 0 when it has none.
inline quint32 wordOf(const char* data, qsizetype size)
{
    // "fa" packs as 'F'<<24 | 'A'<<16 | 2 and "k3$" as 'K'<<24 | '3'<<16 | '$'<<8 | 3. Fewer than
    // two bytes, as in ";" or "F;", has no word.
    if (size < 2 || !isLetter(data[0]) || !(isLetter(data[1]) || isDigit(data[1]))) return 0;
    // Clearing bit 5 upper-cases a letter; digits skip this step because it would turn '3' (0x33)
    // into 0x13.
    const auto upper = [](char c) { return quint32(static_cast<unsigned char>(c) & ~0x20u); };
    const quint32 second = isDigit(data[1]) ? quint32(data[1]) : upper(data[1]);
    // The '$' counts only when there is a third byte, and the length 3 makes onlyLettersAfter
    // start past it.
    if (size > 2 && data[2] == '$') return upper(data[0]) << 24 | second << 16 | '$' << 8 | 3;
    return upper(data[0]) << 24 | second << 16 | 2;
}

inline bool onlyLettersAfter(quint32 word, const char* data, qsizetype size)
{
    // Starts past the word, at the length kept in the low byte: "FA" and "RVM" give true,
    // "FA00014060000" gives false.
    for (qsizetype i = word & 0xff; i < size; ++i) {
        if (!isLetter(data[i])) return false;
    }
    return true;
}

// "AI" packed as wordOf packs it, without '$', to spot the auto-info commands the router answers
// itself.
constexpr quint32 kAutoInfo = quint32('A') << 24 | quint32('I') << 16 | 2;
inline const char* findSemicolon(const char* from, const char* end)
{
    // Null when no ';' lies in [from, end).
    return static_cast<const char*>(std::memchr(from, ';', size_t(end - from)));
}

qint64 steadyNowMs()
{
    using namespace std::chrono;
    // The clock used when the constructor is given an empty one.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// What a command from a client waits for, and whether the router answers it itself.
struct CommandRouter::Command {
    // ReadLevel is "AI;" and SetLevel is "AI0;" to "AI3;"; both are handled by the router and
    // never written to the radio.
    enum class Local : quint8 { No, ReadLevel, SetLevel };
    // The word of the reply it waits for; 0 for none.
    quint32 replyWord = 0;
    // A written command that a "?;" may refuse, and so goes into m_refusable.
    bool refusable = false;
    Local local = Local::No;
};

inline CommandRouter::Command CommandRouter::commandOf(const char* data, qsizetype size)
{
    // `size` counts the bytes before the ';'.
    Command command;
    const quint32 word = wordOf(data, size);
    if (word == 0) {
        // ";" (size 0) is neither a query nor refusable; "1A;" or "?;" is refusable.
        command.refusable = size > 0;
        return command;
    }
    if (word == kAutoInfo) {
        if (size == 2) {
            command.local = Command::Local::ReadLevel;
            return command;
        }
        // "AI4;" fails this test and falls through to the table, where the digit after the word
        // makes it a refusable setting that goes to the radio.
        if (size == 3 && data[2] >= '0' && data[2] <= '0' + CommandRouter::kMaxAutoInfoLevel) {
            command.local = Command::Local::SetLevel;
            return command;
        }
    }
    // The top two bytes of the word hold its two characters, without any '$'.
    switch (k3::answerOf(quint16(word >> 16))) {
    // Never-answered actions are neither queries nor refusable, so nothing is recorded for them.
    case k3::Answer::Never:
        return command;
    // Refusable, but never a query, even with nothing after the word.
    case k3::Answer::SetOnly:
        break;
    case k3::Answer::Unknown:
    case k3::Answer::GetAnswers:
        // "FA;" waits for an FA reply; "FA00014060000;" is only refusable.
        if (onlyLettersAfter(word, data, size)) command.replyWord = word;
        break;
    }
    command.refusable = true;
    return command;
}

CommandRouter::CommandRouter(Handler& handler, Clock clock)
    : m_handler(handler), m_clock(clock ? std::move(clock) : Clock(steadyNowMs))
{
    // Never grow past these, so writing a command allocates nothing for them.
    m_queries.reserve(kMaxQueries);
    // Twice kMaxQueries because endQueriesDue may append up to kMaxQueries entries to as many
    // already there before it trims the list.
    m_late.reserve(2 * kMaxQueries);
    m_refusable.reserve(kMaxRefusable);
}

int CommandRouter::slotOf(int id) const
{
    // Free slots hold -1, so a negative id must not be matched against them.
    if (id < 0) return -1;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (m_clients[slot].id == id) return slot;
    }
    return -1;
}

bool CommandRouter::addClient(int id)
{
    // A duplicate id is refused; otherwise the first free slot is taken, and that slot index is
    // what queries record.
    if (id < 0 || slotOf(id) >= 0) return false;
    for (Client& client : m_clients) {
        if (client.id < 0) {
            client.id = id;
            return true;
        }
    }
    return false;
}

void CommandRouter::removeClient(int id)
{
    const int slot = slotOf(id);
    if (slot < 0) return;
    // Queries keep their places with slot -1, so their replies go to nobody and a new client in
    // this slot neither gets them nor has its query count lowered by them.
    for (std::vector<Query>* list : {&m_queries, &m_late, &m_refusable}) {
        for (Query& query : *list) {
            if (query.slot == slot) query.slot = -1;
        }
    }
    // Resetting the slot drops its queued commands and level, and clearing its bit keeps a
    // newcomer in the slot from hearing the rest of a too-long reply.
    m_clients[slot] = Client();
    m_tooLongTo &= ~(1u << slot);
    // The wanted level may fall; it is written on the next pump, since pump is not called here.
    updateWantedLevel();
}

int CommandRouter::autoInfoLevel(int id) const
{
    const int slot = slotOf(id);
    return slot < 0 ? 0 : m_clients[slot].level;
}

void CommandRouter::updateWantedLevel()
{
    // 0 when no client is on.
    int level = 0;
    for (const Client& client : m_clients) {
        if (client.id >= 0) level = std::max(level, client.level);
    }
    m_wantedLevel = level;
}

void CommandRouter::radioReset()
{
    // The radio is at AI0 now, so pump writes "AIn;" when the wanted level is above 0 and nothing
    // when it is 0.
    m_radioLevel = 0;
    pump();
}

bool CommandRouter::hasClient(int id) const
{
    return slotOf(id) >= 0;
}

int CommandRouter::clientCount() const
{
    int count = 0;
    for (const Client& client : m_clients)
        count += client.id >= 0;
    return count;
}

qsizetype CommandRouter::queuedBytes(int id) const
{
    const int slot = slotOf(id);
    if (slot < 0) return 0;
    // Bytes from head on: whole commands not yet written, then any unfinished one.
    return m_clients[slot].buffer.size() - m_clients[slot].head;
}

bool CommandRouter::wantsInput(int id) const
{
    return hasClient(id) && queuedBytes(id) < kMaxQueuedBytes;
}

QUARROW_HOT void CommandRouter::clientBytes(int id, QByteArrayView bytes)
{
    const int slot = slotOf(id);
    if (slot < 0 || bytes.isEmpty()) return;
    Client& client = m_clients[slot];
    // Drops the commands already written before appending, so whole and head stay offsets into the
    // same buffer.
    if (client.head > 0) {
        client.buffer.remove(0, client.head);
        client.whole -= client.head;
        client.head = 0;
    }
    takeCommands(client, bytes.data(), bytes.size());
    // Remembers that wantsInput() now says no, so notifyInputWanted tells the handler once the
    // queue has room again.
    if (client.buffer.size() >= kMaxQueuedBytes) client.inputHeld = true;
    // Only a whole command can be written; a piece without ';' only adds to the unfinished tail.
    if (client.whole > client.head) pump();
}

void CommandRouter::takeCommands(Client& client, const char* data, qsizetype size)
{
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char* semi = findSemicolon(p, end);
        // Discards up to and including the next ';', and stays in this state when there is none.
        if (client.dropping) {
            const char* stop = semi ? semi + 1 : end;
            m_counters.commandBytesDropped += stop - p;
            client.dropping = !semi;
            p = stop;
            continue;
        }
        // Bytes of the unfinished command buffered from earlier pieces, which count toward its
        // length.
        const qsizetype unfinished = client.buffer.size() - client.whole;
        // Only bytes before the ';' count: 64 bytes and then ';' are kept, while 60 buffered bytes
        // plus 10 more with no ';' make 70 and are dropped.
        if (unfinished + ((semi ? semi : end) - p) > kMaxCommandLength) {
            const char* stop = semi ? semi + 1 : end;
            dropTooLong(client, unfinished + (stop - p));
            client.dropping = !semi;
            p = stop;
            continue;
        }
        // Within the limit and without ';': kept until the rest comes.
        if (!semi) {
            client.buffer.append(p, end - p);
            return;
        }
        // The whole commands that follow go in with this one.
        const char* stop = semi + 1;
        // Stops at a command too long or at an unfinished tail, which the outer loop then handles.
        while (stop < end) {
            const char* next = findSemicolon(stop, end);
            if (!next || next - stop > kMaxCommandLength) break;
            stop = next + 1;
        }
        client.buffer.append(p, stop - p);
        client.whole = client.buffer.size();
        p = stop;
    }
}

void CommandRouter::dropTooLong(Client& client, qsizetype bytes)
{
    m_counters.commandBytesDropped += bytes;
    // Discards the unfinished part buffered from earlier pieces, keeping the whole commands.
    client.buffer.resize(client.whole);
    // A client can send such commands without end; the operator hears of them now and then.
    const qint64 now = m_clock();
    // m_dropReported makes the first drop always reported, whatever m_lastDropReport starts at.
    if (m_dropReported && now - m_lastDropReport < kDropReportIntervalMs) {
        ++m_dropsUnreported;
        return;
    }
    QString line = QString::fromLatin1(kCommandDropped)
                       .arg(m_handler.clientName(client.id).left(kMaxNameLength))
                       .arg(kMaxCommandLength);
    if (m_dropsUnreported > 0) line += QString::fromLatin1(kMoreDropped).arg(m_dropsUnreported);
    m_dropsUnreported = 0;
    m_dropReported = true;
    m_lastDropReport = now;
    m_handler.status(line);
}

int CommandRouter::nextWritable(qsizetype& length, Command& kind)
{
    // Looks at each slot once, starting at m_turn, so each client with commands gets its turn.
    for (int i = 0; i < kSlots; ++i) {
        const int slot = (m_turn + i) % kSlots;
        const Client& client = m_clients[slot];
        if (client.id < 0 || client.head == client.whole) continue;
        const char* command = client.buffer.constData() + client.head;
        // `whole` always ends just after a ';', so a ';' is found here.
        const char* semi = findSemicolon(command, client.buffer.constData() + client.whole);
        kind = commandOf(command, semi - command);
        // Only the head command of a slot is looked at, so a held query holds back that client's
        // later commands while other clients go on; m_queriesFull lets a reply or an expiry run
        // pump again.
        if (kind.replyWord != 0 &&
            (client.queries >= kMaxQueriesPerClient || m_queries.size() >= size_t(kMaxQueries))) {
            m_queriesFull = true;
            continue;
        }
        // The ';' is included.
        length = semi + 1 - command;
        return slot;
    }
    return -1;
}

void CommandRouter::consume(Client& client, qsizetype length)
{
    client.head += length;
    // Empties the buffer only when nothing unfinished is left; otherwise clientBytes removes the
    // written part later.
    if (client.head == client.buffer.size()) {
        client.buffer.resize(0);
        client.head = client.whole = 0;
    }
}

void CommandRouter::takeLevelCommand(Client& client, const Command& command)
{
    if (command.local == Command::Local::SetLevel) {
        // commandOf has already checked that this byte is a digit from '0' to kMaxAutoInfoLevel.
        client.level = client.buffer.at(client.head + 2) - '0';
        updateWantedLevel();
    } else {
        QByteArray reply("AI0;");
        // Level 2 gives "AI2;", sent to the client and not to the radio.
        reply[2] = char('0' + client.level);
        m_handler.sendToClient(client.id, reply);
    }
}

// The radio's level goes before any client's next command, so that a client that has just
// turned reports on hears those that its commands cause.
void CommandRouter::writeLevel(qint64 now)
{
    QByteArray command("AI0;");
    command[2] = char('0' + m_wantedLevel);
    // Set before writing so that pump's loop moves on to client commands.
    m_radioLevel = m_wantedLevel;
    m_bytesWritten += command.size();
    // Recorded as refusable with slot -1, so a "?;" for it goes to nobody.
    mayBeRefused(-1, now);
    ++m_counters.commandsWritten;
    m_handler.writeToRadio(kRouterId, command);
}

void CommandRouter::mayBeRefused(int slot, qint64 now)
{
    // A flood of settings keeps only its newest: the radio has long handled the oldest.
    if (m_refusable.size() >= size_t(kMaxRefusable)) m_refusable.erase(m_refusable.begin());
    // m_bytesWritten already includes this command, so writtenThrough marks its end.
    m_refusable.push_back({now, m_bytesWritten, 0, slot});
}

QUARROW_HOT void CommandRouter::pump()
{
    // While paused, not even notifyInputWanted runs.
    if (m_pauses > 0) return;
    // Cleared here; nextWritable sets it again while some query is still held back.
    m_queriesFull = false;
    // The clock is read at most once in each pump, and only when something needs a time.
    qint64 now = -1;
    for (;;) {
        // Checked before each client command, so a level change always goes first.
        if (m_radioLevel != m_wantedLevel) {
            if (m_handler.radioBacklog() >= kRadioBacklogLimit) break;
            if (now < 0) now = m_clock();
            writeLevel(now);
            continue;
        }
        qsizetype length = 0;
        Command kind;
        const int slot = nextWritable(length, kind);
        if (slot < 0) break;
        Client& client = m_clients[slot];
        // Local commands go on even with a full backlog, since they write nothing to the radio.
        if (kind.local == Command::Local::No && m_handler.radioBacklog() >= kRadioBacklogLimit)
            break;
        m_turn = (slot + 1) % kSlots;
        if (kind.local != Command::Local::No) {
            takeLevelCommand(client, kind);
            consume(client, length);
            continue;
        }
        // Copied before consume, which may empty the buffer.
        const QByteArray command(client.buffer.constData() + client.head, length);
        consume(client, length);
        // Raised before the query is recorded, so its writtenThrough includes its own bytes.
        m_bytesWritten += length;
        if (kind.replyWord != 0 || kind.refusable) {
            if (now < 0) now = m_clock();
            if (kind.replyWord != 0) {
                m_queries.push_back({now, m_bytesWritten, kind.replyWord, slot});
                ++client.queries;
            } else {
                mayBeRefused(slot, now);
            }
        }
        ++m_counters.commandsWritten;
        m_handler.writeToRadio(client.id, command);
    }
    // Runs after writing, so clients whose queues shrank are asked for more.
    notifyInputWanted();
}

void CommandRouter::notifyInputWanted()
{
    // Each client is looked at afresh: a handler that reads from a client here runs the router
    // again.
    for (Client& client : m_clients) {
        // Fires only once for each refusal from wantsInput().
        if (client.id >= 0 && client.inputHeld &&
            client.buffer.size() - client.head < kMaxQueuedBytes) {
            client.inputHeld = false;
            m_handler.inputWanted(client.id);
        }
    }
}

bool CommandRouter::commandsWaiting() const
{
    if (m_radioLevel != m_wantedLevel) return true;
    for (const Client& client : m_clients) {
        if (client.id >= 0 && client.whole > client.head) return true;
    }
    return false;
}

void CommandRouter::pause()
{
    ++m_pauses;
}

void CommandRouter::resume()
{
    // A resume() without a pause() is ignored, and only the last resume() pumps.
    if (m_pauses > 0 && --m_pauses == 0) pump();
}

void CommandRouter::endQueriesDue(qint64 now)
{
    auto due = m_queries.begin();
    // m_queries is oldest first, so the due ones form a prefix.
    while (due != m_queries.end() && now - due->writtenAt >= kQueryTimeoutMs) {
        // Only queries of clients still on count against a client.
        if (due->slot >= 0) --m_clients[due->slot].queries;
        ++m_counters.queriesExpired;
        ++due;
    }
    // A query that stopped waiting still takes its reply for a while: the radio may be slow.
    m_late.insert(m_late.end(), m_queries.begin(), due);
    m_queries.erase(m_queries.begin(), due);
    const auto ended = [](std::vector<Query>& list, auto isOver) {
        auto over = list.begin();
        while (over != list.end() && isOver(*over))
            ++over;
        list.erase(list.begin(), over);
    };
    // A query written at 0 stops waiting at 1000 and takes a late reply until 4000.
    ended(m_late,
          [now](const Query& q) { return now - q.writtenAt >= kQueryTimeoutMs + kLateReplyMs; });
    // Keeps the newest kMaxQueries.
    if (m_late.size() > size_t(kMaxQueries))
        m_late.erase(m_late.begin(), m_late.end() - kMaxQueries);
    ended(m_refusable, [now](const Query& q) { return now - q.writtenAt >= kQueryTimeoutMs; });
}

void CommandRouter::expire()
{
    const size_t before = m_queries.size();
    endQueriesDue(m_clock());
    // A query held back because too many waited may go now.
    if (m_queriesFull && m_queries.size() < before) pump();
}

qint64 CommandRouter::nextDeadline() const
{
    // The front is the oldest, so its deadline comes first.
    return m_queries.empty() ? -1 : m_queries.front().writtenAt + kQueryTimeoutMs;
}

void CommandRouter::forgetHandledBefore(qint64 writtenThrough)
{
    for (std::vector<Query>* list : {&m_late, &m_refusable}) {
        auto handled = list->begin();
        // Strictly less: only entries written before the answered one. m_queries is not pruned
        // here.
        while (handled != list->end() && handled->writtenThrough < writtenThrough)
            ++handled;
        list->erase(list->begin(), handled);
    }
}

int CommandRouter::claim(const char* reply, qsizetype length)
{
    std::vector<Query>* list = &m_queries;
    auto found = m_queries.begin();
    // "?;" arrives with length 2, its ';' included.
    if (length == 2 && reply[0] == '?') {
        // The radio refuses in order: the oldest command that it may refuse.
        if (!m_refusable.empty() && (found == m_queries.end() ||
                                     m_refusable.front().writtenThrough < found->writtenThrough)) {
            list = &m_refusable;
            found = m_refusable.begin();
        }
    } else {
        // length - 1 leaves out the ';'.
        const quint32 word = wordOf(reply, length - 1);
        // A reply without a word is a report.
        if (word == 0) return kToListeners;
        // Those that stopped waiting were all written before those still waiting.
        found = std::find_if(m_late.begin(), m_late.end(),
                             [word](const Query& q) { return q.word == word; });
        if (found != m_late.end()) {
            list = &m_late;
        } else {
            found = std::find_if(m_queries.begin(), m_queries.end(),
                                 [word](const Query& q) { return q.word == word; });
        }
    }
    // Nothing claims it, so it goes to the clients that want reports.
    if (found == list->end()) return kToListeners;
    const Query answered = *found;
    list->erase(found);
    // Only a waiting query counts against its client; late and refusable ones no longer do.
    if (list == &m_queries && answered.slot >= 0) --m_clients[answered.slot].queries;
    forgetHandledBefore(answered.writtenThrough);
    m_answered = true;
    // Bytes written after the answered command.
    m_handler.radioHasRead(m_bytesWritten - answered.writtenThrough);
    return answered.slot < 0 ? kToNobody : answered.slot;
}

void CommandRouter::beginTooLong()
{
    // Taken once, when the long reply begins; removeClient clears a leaving slot's bit.
    m_tooLongTo = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (m_clients[slot].id >= 0 && m_clients[slot].level > 0) m_tooLongTo |= 1u << slot;
    }
}

void CommandRouter::deliver(int target, const QByteArray& bytes)
{
    if (target >= 0) {
        m_counters.radioBytesToOne += bytes.size();
        m_handler.sendToClient(m_clients[target].id, bytes);
        return;
    }
    if (target == kToNobody) {
        m_counters.radioBytesForLeftClients += bytes.size();
        return;
    }
    bool heard = false;
    for (int slot = 0; slot < kSlots; ++slot) {
        const Client& client = m_clients[slot];
        // kToTooLong uses the slots taken at its start, and kToListeners uses the clients whose
        // level is above 0 now.
        const bool hears = target == kToTooLong ? (m_tooLongTo >> slot & 1) != 0
                                                : client.id >= 0 && client.level > 0;
        if (!hears) continue;
        m_handler.sendToClient(client.id, bytes);
        heard = true;
    }
    (heard ? m_counters.radioBytesToAll : m_counters.radioBytesUnheard) += bytes.size();
}

QUARROW_HOT void CommandRouter::radioBytes(QByteArrayView bytes)
{
    if (bytes.isEmpty()) return;
    // Taken before endQueriesDue, so queries that expire here also count as room made.
    const size_t queriesBefore = m_queries.size();
    m_answered = false;
    // Ended first, so a reply that comes late finds its query already in m_late.
    endQueriesDue(m_clock());
    const char* p = bytes.data();
    const char* const end = p + bytes.size();

    // Goes on passing the too-long reply until its ';'.
    if (m_replyTooLong) {
        const char* semi = findSemicolon(p, end);
        const char* stop = semi ? semi + 1 : end;
        deliver(kToTooLong, QByteArray(p, stop - p));
        m_replyTooLong = !semi;
        p = stop;
    } else if (!m_reply.isEmpty()) {
        const char* semi = findSemicolon(p, end);
        const char* stop = semi ? semi + 1 : end;
        // Only the bytes before the ';' count toward the limit.
        const qsizetype length = m_reply.size() + ((semi ? semi : end) - p);
        m_reply.append(p, stop - p);
        p = stop;
        // The kept bytes and this part go out together, and the reply stays too long when this
        // part has no ';'.
        if (length > kMaxReplyLength) {
            m_replyTooLong = !semi;
            beginTooLong();
            deliver(kToTooLong, std::exchange(m_reply, QByteArray()));
        } else if (semi) {
            const int target = claim(m_reply.constData(), m_reply.size());
            deliver(target, std::exchange(m_reply, QByteArray()));
        }
    }

    // Whole replies, sent in runs that go to the same place.
    const char* runStart = p;
    int runTarget = kToNobody;
    while (p < end) {
        const char* semi = findSemicolon(p, end);
        if (!semi) break;
        // A whole reply over the limit goes to the listeners without a claim; claim gets the
        // length with the ';' included.
        const int target = semi - p > kMaxReplyLength ? kToListeners : claim(p, semi + 1 - p);
        // No run is flushed at first, since p still equals runStart.
        if (target != runTarget && p > runStart) {
            deliver(runTarget, QByteArray(runStart, p - runStart));
            runStart = p;
        }
        runTarget = target;
        p = semi + 1;
    }
    if (p > runStart) deliver(runTarget, QByteArray(runStart, p - runStart));

    if (p < end) {
        // With no ';' and already over the limit, the bytes are passed on now instead of kept.
        if (end - p > kMaxReplyLength) {
            m_replyTooLong = true;
            beginTooLong();
            deliver(kToTooLong, QByteArray(p, end - p));
        } else {
            m_reply.append(p, end - p);
        }
    }
    // An answer may have shortened the backlog that held commands back.
    if ((m_queriesFull && m_queries.size() < queriesBefore) ||
        (std::exchange(m_answered, false) && commandsWaiting()))
        pump();
}

} // namespace core
