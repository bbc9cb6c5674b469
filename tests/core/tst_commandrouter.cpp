// Sharing one radio among several clients: commands written whole and in turns, replies routed to
// the command they answer, reports to the clients that asked for them, and everything bounded.
#include "core/relay/CommandRouter.h"

#include <QMap>
#include <QTest>
#include <functional>

using core::CommandRouter;

namespace
{
// Records what the router hands out. The radio's backlog is set by the test, and may grow by
// what is written, as a port that sends nothing until the test drains it.
class Recorder : public CommandRouter::Handler
{
public:
    // Each write is logged as "client:command". The router's own AI writes appear under -1, as
    // listen() expects. With backlogGrows set, each write adds its size to the backlog, like bytes
    // waiting unread in a port.
    void writeToRadio(int client, const QByteArray& command) override
    {
        writes.append(QByteArray::number(client) + ':' + command);
        if (backlogGrows) backlog += command.size();
    }
    // The router reads this before writing; writesOnlyWhileTheBacklogIsShort shows it holds
    // commands while the value is at kRadioBacklogLimit.
    qint64 radioBacklog() override { return backlog; }
    // received joins each client's bytes into one array. sends keeps each call apart, so
    // checkScript can see that every short piece ends in ';'.
    void sendToClient(int client, const QByteArray& bytes) override
    {
        received[client] += bytes;
        sends.append(bytes);
    }
    // onInputWanted lets a test feed bytes back into the router from inside this callback, as
    // readsAgainWhenInputIsWanted does.
    void inputWanted(int client) override
    {
        wanted.append(client);
        if (onInputWanted) onInputWanted(client);
    }
    void status(const QString& line) override { lines.append(line); }
    QString clientName(int client) override
    {
        // Clients without a name set fall back to the Handler's own clientName().
        return names.value(client, CommandRouter::Handler::clientName(client));
    }
    // As a port whose line has sent all but what came after the answered query.
    void radioHasRead(qint64 writtenSince) override
    {
        // qMin never raises the backlog: a smaller value set by the test stays. In
        // anAnswerShortensTheBacklog, kRadioBacklogLimit + 3 drops to 4.
        heard.append(writtenSince);
        backlog = qMin(backlog, writtenSince);
    }

    // Written commands as "client:command".
    QByteArrayList writes;
    // Per client, all bytes the router sent it, in order.
    QMap<int, QByteArray> received;
    // Every sendToClient call as one entry, for checking where replies were cut.
    QByteArrayList sends;
    QList<int> wanted;
    // Each writtenSince the router reported through radioHasRead.
    QList<qint64> heard;
    QStringList lines;
    QMap<int, QString> names;
    // The backlog radioBacklog() reports; tests set it directly to open or close the line.
    qint64 backlog = 0;
    bool backlogGrows = false;
    std::function<void(int client)> onInputWanted;
};

// A router with clients 1, 2 and 3 on a clock the test moves.
struct Fixture {
    // Clients 1, 2 and 3 join before any test step runs.
    Fixture()
    {
        for (int id : {1, 2, 3})
            router.addClient(id);
    }
    // The clock lambda reads now through this, so a test moves time just by assigning now.
    qint64 now = 0;
    Recorder radio;
    // Members are built in declaration order, so radio and now exist before router takes a
    // reference to radio and the clock that reads now.
    CommandRouter router{radio, [this] { return now; }};
};

// Clients 1, 2 and 3 turn reports on a second before the script starts, so that the radio is at
// AI1 and nothing written then can still be refused or answered.
void listen(Fixture& f)
{
    // Starting a full query timeout before zero means anything written now is old by time 0. Only
    // one write is expected, because clients 2 and 3 ask for the level the radio already has.
    f.now = -CommandRouter::kQueryTimeoutMs;
    for (int id : {1, 2, 3})
        f.router.clientBytes(id, "AI1;");
    QCOMPARE(f.radio.writes, QByteArrayList{"-1:AI1;"});
    f.radio.writes.clear();
    f.now = 0;
}

// Steps of a script, each "who:bytes": a client's number and its bytes; "r" the radio's bytes;
// "t" milliseconds passing; "x" a client leaving and "a" one coming; "p" and "u" pause and
// resume; "e" expire; "w" the owner's pump; "R" the radio reset to AI0.
void runScript(Fixture& f, const QByteArrayList& steps)
{
    for (const QByteArray& step : steps) {
        // Only the first colon splits the step, so the bytes may contain colons. Steps such as
        // "e:" and "w:" carry empty bytes.
        const qsizetype colon = step.indexOf(':');
        const QByteArray who = step.left(colon);
        const QByteArray bytes = step.mid(colon + 1);
        // The letters are checked first; any other prefix is read as a client number with toInt().
        if (who == "r")
            f.router.radioBytes(bytes);
        else if (who == "t")
            f.now += bytes.toLongLong();
        else if (who == "x")
            f.router.removeClient(bytes.toInt());
        else if (who == "p")
            f.router.pause();
        else if (who == "u")
            f.router.resume();
        else if (who == "e")
            f.router.expire();
        else if (who == "a")
            f.router.addClient(bytes.toInt());
        else if (who == "w")
            f.router.pump();
        else if (who == "R")
            f.router.radioReset();
        else
            f.router.clientBytes(who.toInt(), bytes);
    }
}

QByteArray repeated(const QByteArray& text, int times)
{
    QByteArray result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// Every byte value but ';', as a display text might carry.
QByteArray everyByteButSemicolon()
{
    // Gives 255 bytes, including NUL and bytes above 0x7f. The ';' is left out because it ends
    // each command and reply.
    QByteArray bytes;
    for (int value = 0; value < 256; ++value) {
        if (value != ';') bytes += char(value);
    }
    return bytes;
}
} // namespace

class CommandRouterTest : public QObject
{
    Q_OBJECT
private slots:
    void routesReplies_data();
    void routesReplies();
    void sharesAutoInfo_data();
    void sharesAutoInfo();
    void tellsQueriesFromSettings_data();
    void tellsQueriesFromSettings();
    void cutsCommandsWhole_data();
    void cutsCommandsWhole();
    void reportsTooLongCommandsNowAndThen();
    void namesTheClientInItsLine();
    void passesOnTooLongReplies_data();
    void passesOnTooLongReplies();
    void keepsEveryByteValue();
    void endsQueriesAfterTheirTime();
    void takesTurnsUnderAFlood();
    void takesTurnsAmongThreeFlooders();
    void writesOnlyWhileTheBacklogIsShort();
    void anAnswerShortensTheBacklog();
    void holdsCommandsWhilePaused();
    void holdsQueriesPastTheLimit();
    void stopsReadingAClientThatFloods();
    void readsAgainWhenInputIsWanted();
    void clientThatLeavesLosesItsQueue();
    void takesEveryPlaceAndNoMore();
    void countsRadioBytesWithNoClient();
    void roundTripCost();
};

// steps is the script. writes is every "client:command" written, in order. to1 to to3 are all the
// bytes each client received.
void addScriptColumns()
{
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<QByteArray>("to1");
    QTest::addColumn<QByteArray>("to2");
    QTest::addColumn<QByteArray>("to3");
}

// The QFETCH calls work here because checkScript runs inside a data-driven test function, which
// supplies the current row.
void checkScript(Fixture& f)
{
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArrayList, writes);
    QFETCH(QByteArray, to1);
    QFETCH(QByteArray, to2);
    QFETCH(QByteArray, to3);

    runScript(f, steps);
    QCOMPARE(f.radio.writes, writes);
    QCOMPARE(f.radio.received.value(1), to1);
    QCOMPARE(f.radio.received.value(2), to2);
    QCOMPARE(f.radio.received.value(3), to3);
    // Whole replies, save the pieces of one too long to keep.
    for (const QByteArray& sent : std::as_const(f.radio.sends)) {
        // Longer replies are passed on in pieces as they come (see passesOnTooLongReplies), so
        // only pieces up to kMaxReplyLength must end in ';'.
        if (sent.size() <= CommandRouter::kMaxReplyLength)
            QVERIFY2(sent.endsWith(';'), sent.constData());
    }
}

// Every client listens to reports here: what is not claimed reaches all three.
void CommandRouterTest::routesReplies_data()
{
    addScriptColumns();

    const QByteArray fa = "FA00014060000;";
    const QByteArray fb = "FB00007000000;";
    const QByteArray ifReply = "IF00014060000     -000000 0002000001 ;";

    QTest::newRow("a query and its reply")
        << QByteArrayList{"1:FA;", "r:" + fa} << QByteArrayList{"1:FA;"} << fa << QByteArray()
        << QByteArray();
    QTest::newRow("two words, answered in order")
        << QByteArrayList{"1:FA;", "2:IF;", "r:" + fa + ifReply} << QByteArrayList{"1:FA;", "2:IF;"}
        << fa << ifReply << QByteArray();
    QTest::newRow("two words, answered the other way round")
        << QByteArrayList{"1:FA;", "2:IF;", "r:" + ifReply, "r:" + fa}
        << QByteArrayList{"1:FA;", "2:IF;"} << fa << ifReply << QByteArray();
    // Two queries of one word are answered in the order they were written: client 2 asked first,
    // so FA1 goes to client 2.
    QTest::newRow("one word, the longest waiting first")
        << QByteArrayList{"2:FA;", "1:FA;", "r:FA1;FA2;"} << QByteArrayList{"2:FA;", "1:FA;"}
        << QByteArray("FA2;") << QByteArray("FA1;") << QByteArray();
    // Word matching ignores case: client 3's "fa;" takes the second FA reply.
    QTest::newRow("three clients, two on one word")
        << QByteArrayList{"1:FA;", "2:MD;", "3:fa;", "r:MD2;FA1;FA2;"}
        << QByteArrayList{"1:FA;", "2:MD;", "3:fa;"} << QByteArray("FA1;") << QByteArray("MD2;")
        << QByteArray("FA2;");
    QTest::newRow("a query in lower case")
        << QByteArrayList{"1:if;", "r:" + ifReply} << QByteArrayList{"1:if;"} << ifReply
        << QByteArray() << QByteArray();
    QTest::newRow("a reply in lower case")
        << QByteArrayList{"1:FA;", "r:fa1;"} << QByteArrayList{"1:FA;"} << QByteArray("fa1;")
        << QByteArray() << QByteArray();
    // MD$ is a word of its own, so MD$2 cannot answer client 1's MD.
    QTest::newRow("the sub receiver's word is its own")
        << QByteArrayList{"1:MD;", "2:MD$;", "r:MD$2;MD1;"} << QByteArrayList{"1:MD;", "2:MD$;"}
        << QByteArray("MD1;") << QByteArray("MD$2;") << QByteArray();
    // K2 and K3 are expected as distinct words: K30 goes to client 2, which sent K3, and K20 goes
    // to client 1.
    QTest::newRow("a word ending in a digit")
        << QByteArrayList{"1:K2;", "2:K3;", "r:K30;K20;"} << QByteArrayList{"1:K2;", "2:K3;"}
        << QByteArray("K20;") << QByteArray("K30;") << QByteArray();
    QTest::newRow("a reply in pieces")
        << QByteArrayList{"1:FA;",
                          "2:IF;",
                          "r:F",
                          "r:A0001",
                          "r:4060000;IF000",
                          "r:14060000  ",
                          "r:   -000000 0002000001 ;"}
        << QByteArrayList{"1:FA;", "2:IF;"} << fa << ifReply << QByteArray();
    QTest::newRow("a piece ending at the separator")
        << QByteArrayList{"1:FA;", "2:FA;", "r:FA1", "r:;", "r:FA2;"}
        << QByteArrayList{"1:FA;", "2:FA;"} << QByteArray("FA1;") << QByteArray("FA2;")
        << QByteArray();
    QTest::newRow("a report goes to everybody")
        << QByteArrayList{"r:" + fb} << QByteArrayList{} << fb << fb << fb;
    // The FB report reaches all three, and client 1's FA query keeps waiting, so FA still reaches
    // client 1 alone.
    QTest::newRow("a report does not end a query of another word")
        << QByteArrayList{"1:FA;", "r:" + fb, "r:" + fa} << QByteArrayList{"1:FA;"} << fb + fa << fb
        << fb;
    QTest::newRow("a report between two replies")
        << QByteArrayList{"1:FA;", "2:IF;", "r:" + fa + fb + ifReply}
        << QByteArrayList{"1:FA;", "2:IF;"} << fa + fb << fb + ifReply << fb;
    // Only the first FA after the query is claimed; the second is a report and also reaches
    // clients 2 and 3.
    QTest::newRow("a second reply of a word goes to everybody")
        << QByteArrayList{"1:FA;", "r:FA1;FA2;"} << QByteArrayList{"1:FA;"}
        << QByteArray("FA1;FA2;") << QByteArray("FA2;") << QByteArray("FA2;");
    // Replies with no word (a digit first, or nothing before ';') are reports; the FA query is not
    // ended by them.
    QTest::newRow("a reply without a word goes to everybody")
        << QByteArrayList{"1:FA;", "r:1A;", "r:;"} << QByteArrayList{"1:FA;"} << QByteArray("1A;;")
        << QByteArray("1A;;") << QByteArray("1A;;");
    // The explicit lengths 11 and 9 keep the embedded NUL, which the const char* constructor would
    // otherwise cut off. The bytes must arrive unchanged.
    QTest::newRow("display text with bit 7 set")
        << QByteArrayList{"1:DS;", QByteArray("r:DS\xc1\x80@\xff\x01\x00;", 11)}
        << QByteArrayList{"1:DS;"} << QByteArray("DS\xc1\x80@\xff\x01\x00;", 9) << QByteArray()
        << QByteArray();
    // "?;" goes to client 1 and ends its FA query. FA1 then has no FA query to answer, so clients
    // 2 and 3 get it as a report, while client 2's IF still waits for IF1.
    QTest::newRow("an error goes to the longest waiting query and ends it")
        << QByteArrayList{"1:FA;", "2:IF;", "r:?;", "r:FA1;", "r:IF1;"}
        << QByteArrayList{"1:FA;", "2:IF;"} << QByteArray("?;FA1;") << QByteArray("FA1;IF1;")
        << QByteArray("FA1;");
    QTest::newRow("an error for a set goes to its client")
        << QByteArrayList{"1:FA00014060000;", "r:?;"} << QByteArrayList{"1:FA00014060000;"}
        << QByteArray("?;") << QByteArray() << QByteArray();
    QTest::newRow("an error with nothing written goes to everybody")
        << QByteArrayList{"r:?;"} << QByteArrayList{} << QByteArray("?;") << QByteArray("?;")
        << QByteArray("?;");
    // TX is never answered, so it cannot be the command refused. The error falls to client 2's
    // set, the next command written.
    QTest::newRow("an error after another client's TX goes to the refused client")
        << QByteArrayList{"1:TX;", "2:FA00014060000;", "r:?;"}
        << QByteArrayList{"1:TX;", "2:FA00014060000;"} << QByteArray() << QByteArray("?;")
        << QByteArray();
    QTest::newRow("an error after another client's TX, for a query")
        << QByteArrayList{"1:TX;", "2:MD;", "r:?;", "1:RX;"}
        << QByteArrayList{"1:TX;", "2:MD;", "1:RX;"} << QByteArray() << QByteArray("?;")
        << QByteArray();
    // The oldest command not yet known to be handled takes the error, even though it is a set and
    // the later FA is a query.
    QTest::newRow("an error refuses the oldest command, a set before a query")
        << QByteArrayList{"1:MD1;", "2:FA;", "r:?;", "r:FA1;"} << QByteArrayList{"1:MD1;", "2:FA;"}
        << QByteArray("?;") << QByteArray("FA1;") << QByteArray();
    QTest::newRow("an error for a query ends it")
        << QByteArrayList{"1:FA;", "r:?;", "r:FA1;"} << QByteArrayList{"1:FA;"}
        << QByteArray("?;FA1;") << QByteArray("FA1;") << QByteArray("FA1;");
    // FA1 answers client 2, which shows the radio has handled MD1 before it. The later "?;"
    // therefore goes to client 3's FB1.
    QTest::newRow("a reply proves the commands before its query handled")
        << QByteArrayList{"1:MD1;", "2:FA;", "r:FA1;", "3:FB1;", "r:?;"}
        << QByteArrayList{"1:MD1;", "2:FA;", "3:FB1;"} << QByteArray() << QByteArray("FA1;")
        << QByteArray("?;");
    // MD1 was written at 0 and refused at 999, so client 1 gets the error. MD2 was written at 999
    // and the error came at 1999, a full 1000 ms later, so it is no longer tied to MD2 and reaches
    // everybody.
    QTest::newRow("a set may be refused for 1 s")
        << QByteArrayList{"1:MD1;", "t:999", "r:?;", "2:MD2;", "t:1000", "r:?;"}
        << QByteArrayList{"1:MD1;", "2:MD2;"} << QByteArray("?;?;") << QByteArray("?;")
        << QByteArray("?;");
    // Each action is written as a command of its own. With only actions pending, the error has no
    // owner and reaches all three.
    QTest::newRow("never-answered actions take no error")
        << QByteArrayList{"1:UP;DN;RC;RU;RD;TX;RX;UPB;DN5;", "r:?;"}
        << QByteArrayList{"1:UP;", "1:DN;", "1:RC;",  "1:RU;", "1:RD;",
                          "1:TX;", "1:RX;", "1:UPB;", "1:DN5;"}
        << QByteArray("?;") << QByteArray("?;") << QByteArray("?;");
    // The sixteen UPs wait for nothing, so FA is written at once and its reply 5 ms later still
    // reaches client 1 alone.
    QTest::newRow("16 UP then FA: FA goes at once")
        << QByteArrayList{"1:" + repeated("UP;", 16) + "FA;", "t:5", "r:FA1;"}
        << QByteArrayList(16, "1:UP;") + QByteArrayList{"1:FA;"} << QByteArray("FA1;")
        << QByteArray() << QByteArray();
    QTest::newRow("switch emulation takes parameters and waits for nothing")
        << QByteArrayList{"1:SWT21;", "2:SWH08;", "r:SW1;"}
        << QByteArrayList{"1:SWT21;", "2:SWH08;"} << QByteArray("SW1;") << QByteArray("SW1;")
        << QByteArray("SW1;");
    QTest::newRow("a query waits 999 ms")
        << QByteArrayList{"1:FA;", "t:999", "r:FA1;"} << QByteArrayList{"1:FA;"}
        << QByteArray("FA1;") << QByteArray() << QByteArray();
    // expire() stops the wait at 1000 ms, yet the late FA1 still goes to client 1 rather than
    // becoming a report.
    QTest::newRow("a query stops waiting at 1 s; its late reply is still its own")
        << QByteArrayList{"1:FA;", "t:1000", "e:", "r:FA1;"} << QByteArrayList{"1:FA;"}
        << QByteArray("FA1;") << QByteArray() << QByteArray();
    // Client 1's query is 1000 ms old when FA1 comes; client 2's is 400 ms old. The first reply
    // still goes to the first query of the word.
    QTest::newRow("a late reply goes to its own query, not the next of its word")
        << QByteArrayList{"1:FA;", "t:600", "2:FA;", "t:400", "r:FA1;", "r:FA2;"}
        << QByteArrayList{"1:FA;", "2:FA;"} << QByteArray("FA1;") << QByteArray("FA2;")
        << QByteArray();
    // At 4000 ms the reply no longer counts for the query, so all three clients get it.
    QTest::newRow("a reply long after its query is a report")
        << QByteArrayList{"1:FA;", "t:4000", "r:FA1;"} << QByteArrayList{"1:FA;"}
        << QByteArray("FA1;") << QByteArray("FA1;") << QByteArray("FA1;");
    // IF1 answering the later IF query ends the expired FA query too, so the FA1 after it is a
    // report to all.
    QTest::newRow("an answer to a later query ends one that stopped waiting")
        << QByteArrayList{"1:FA;", "t:1000", "2:IF;", "r:IF1;", "r:FA1;"}
        << QByteArrayList{"1:FA;", "2:IF;"} << QByteArray("FA1;") << QByteArray("IF1;FA1;")
        << QByteArray("FA1;");
    // Client 1's pending query still takes the first reply after it leaves. FA1 is dropped rather
    // than given to client 2, which gets FA2.
    QTest::newRow("the reply to a client that left goes to nobody")
        << QByteArrayList{"1:FA;", "2:FA;", "x:1", "r:FA1;FA2;"} << QByteArrayList{"1:FA;", "2:FA;"}
        << QByteArray() << QByteArray("FA2;") << QByteArray();
    QTest::newRow("an error for a client that left goes to nobody")
        << QByteArrayList{"1:FA;", "2:IF;", "x:1", "r:?;", "r:IF1;"}
        << QByteArrayList{"1:FA;", "2:IF;"} << QByteArray() << QByteArray("IF1;") << QByteArray();
    QTest::newRow("a client that left: its late reply goes to nobody")
        << QByteArrayList{"1:FA;", "x:1", "t:1200", "r:FA1;"} << QByteArrayList{"1:FA;"}
        << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("a client that left: an error for its set goes to nobody")
        << QByteArrayList{"1:MD1;", "x:1", "r:?;"} << QByteArrayList{"1:MD1;"} << QByteArray()
        << QByteArray() << QByteArray();
    // The rest of a reply already begun for a client that left goes to nobody, not to the other
    // clients.
    QTest::newRow("a client that left, unfinished reply")
        << QByteArrayList{"1:FA;", "r:FA00", "x:1", "r:1;"} << QByteArrayList{"1:FA;"}
        << QByteArray() << QByteArray() << QByteArray();
    // Each client's pieces are joined apart from the others. Client 2's IF is complete first, so
    // it is written first.
    QTest::newRow("commands of two clients in pieces stay whole")
        << QByteArrayList{"1:F", "2:I", "1:A0001406", "2:F;M", "1:0000;", "2:D;"}
        << QByteArrayList{"2:IF;", "1:FA00014060000;", "2:MD;"} << QByteArray() << QByteArray()
        << QByteArray();
}

// listen() first, so that every unclaimed reply reaches all three clients.
void CommandRouterTest::routesReplies()
{
    Fixture f;
    listen(f);
    checkScript(f);
}

// Each client at its own level, 0 until it sets one; the radio at the highest.
void CommandRouterTest::sharesAutoInfo_data()
{
    addScriptColumns();
    const QByteArray none;

    QTest::newRow("nobody listens: a report goes to nobody")
        << QByteArrayList{"1:FA;", "r:FB1;FA1;"} << QByteArrayList{"1:FA;"} << QByteArray("FA1;")
        << none << none;
    // Client 1's AI read is answered by the router with AI0, and nothing is written to the radio.
    // Reports reach client 2 alone, the only one at a level above 0.
    QTest::newRow("a client that never set a level reads AI0 and hears no report")
        << QByteArrayList{"2:AI1;", "1:AI;", "r:FB1;", "r:IF1;"} << QByteArrayList{"-1:AI1;"}
        << QByteArray("AI0;") << QByteArray("FB1;IF1;") << none;
    QTest::newRow("each client reads its own level")
        << QByteArrayList{"1:AI2;", "2:AI1;", "1:AI;", "2:ai;", "3:AI;"}
        << QByteArrayList{"-1:AI2;"} << QByteArray("AI2;") << QByteArray("AI1;")
        << QByteArray("AI0;");
    // Commands in one piece are handled in order: the first AI; reads AI0, before AI3 changes the
    // level.
    QTest::newRow("a level and its reading in one piece, in order")
        << QByteArrayList{"1:AI;AI3;AI;FA;"} << QByteArrayList{"-1:AI3;", "1:FA;"}
        << QByteArray("AI0;AI3;") << none << none;
    // The radio is written only when the highest level changes. Client 1 dropping to 0 while
    // client 2 stays at 2, and client 3 rising to 2, write nothing.
    QTest::newRow("the radio follows the highest level; a lower one writes nothing")
        << QByteArrayList{"1:AI1;", "2:AI2;", "3:AI1;", "1:AI0;", "3:AI2;"}
        << QByteArrayList{"-1:AI1;", "-1:AI2;"} << none << none << none;
    QTest::newRow("turning reports off")
        << QByteArrayList{"1:AI1;", "r:FB1;", "1:AI0;", "r:FB2;"}
        << QByteArrayList{"-1:AI1;", "-1:AI0;"} << QByteArray("FB1;") << none << none;
    // By the time pump() has run, the radio is back at the highest remaining level, AI1, and only
    // client 1 hears FB1.
    QTest::newRow("the highest leaves: the radio goes down to the next")
        << QByteArrayList{"1:AI1;", "2:AI2;", "x:2", "w:", "r:FB1;"}
        << QByteArrayList{"-1:AI1;", "-1:AI2;", "-1:AI1;"} << QByteArray("FB1;") << none << none;
    QTest::newRow("the last listener leaves: AI0")
        << QByteArrayList{"1:AI1;", "x:1", "w:", "r:FB1;"} << QByteArrayList{"-1:AI1;", "-1:AI0;"}
        << none << none << none;
    // The new client 1 reads AI0, not the 2 that the old client with that number had set.
    QTest::newRow("a newcomer with the number of one that left starts at 0")
        << QByteArrayList{"1:AI2;", "x:1", "a:1", "1:AI;"} << QByteArrayList{"-1:AI2;", "-1:AI0;"}
        << QByteArray("AI0;") << none << none;
    // A same-word report cannot be told from the reply. The first FA after the query goes to
    // client 1 alone, and the second reaches the listener, client 2.
    QTest::newRow("a report while a same-word query waits")
        << QByteArrayList{"2:AI1;", "1:FA;", "r:FA5;", "r:FA1;"}
        << QByteArrayList{"-1:AI1;", "1:FA;"} << QByteArray("FA5;") << QByteArray("FA1;") << none;
    // Client 2 gets FA1 once as its reply, not twice. FA2 then reaches it as a report.
    QTest::newRow("a listener's own query: its reply once, not as a report too")
        << QByteArrayList{"2:AI1;", "2:FA;", "r:FA1;", "r:FA2;"}
        << QByteArrayList{"-1:AI1;", "2:FA;"} << none << QByteArray("FA1;FA2;") << none;
    // The read is answered at once from the level the client set, while the write to the radio
    // waits for resume().
    QTest::newRow("the level written waits while paused")
        << QByteArrayList{"p:", "1:AI2;", "1:AI;", "u:"} << QByteArrayList{"-1:AI2;"}
        << QByteArray("AI2;") << none << none;
    QTest::newRow("an error for the level written goes to nobody")
        << QByteArrayList{"1:AI1;", "r:?;"} << QByteArrayList{"-1:AI1;"} << none << none << none;
    // These forms are written as ordinary client commands, and their answers are routed like any
    // reply: two errors and one AI0.
    QTest::newRow("other AI commands go to the radio as they are")
        << QByteArrayList{"1:AI4;", "2:AI12;", "3:AIx;", "r:?;?;AI0;"}
        << QByteArrayList{"1:AI4;", "2:AI12;", "3:AIx;"} << QByteArray("?;") << QByteArray("?;")
        << QByteArray("AI0;");
    // The reply is kMaxReplyLength + 10 bytes, too long to keep, so it is passed on as it comes.
    const QByteArray tooLong(CommandRouter::kMaxReplyLength + 10, '~');
    // Client 1 was the only listener when the long reply began, so it gets the reply to its end.
    // Client 2 joins and client 1 drops to 0 meanwhile, so FB1 goes to client 2 alone.
    QTest::newRow("a reply too long to keep goes whole to those listening when it began")
        << QByteArrayList{"1:AI1;", "r:" + tooLong, "2:AI1;", "1:AI0;", "r:end;FB1;"}
        << QByteArrayList{"-1:AI1;"} << tooLong + "end;" << QByteArray("FB1;") << none;
    // After radioReset() the radio is taken to be at AI0, so the level is written again. Client 2
    // asking for a lower level writes nothing more.
    QTest::newRow("the radio reset: the level is written again")
        << QByteArrayList{"1:AI2;", "R:", "2:AI1;"} << QByteArrayList{"-1:AI2;", "-1:AI2;"} << none
        << none << none;
    QTest::newRow("the radio reset with nobody listening writes nothing")
        << QByteArrayList{"1:AI1;", "1:AI0;", "R:"} << QByteArrayList{"-1:AI1;", "-1:AI0;"} << none
        << none << none;
}

// No listen() here, so every client starts at level 0.
void CommandRouterTest::sharesAutoInfo()
{
    Fixture f;
    checkScript(f);
}

// query says whether the command is kept waiting, with a deadline, for its reply. alone says
// whether the reply reaches client 1 only.
void CommandRouterTest::tellsQueriesFromSettings_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("query");
    // The reply reaches client 1 alone: it answers its query or refuses its command.
    QTest::addColumn<bool>("alone");

    QTest::newRow("FA;") << QByteArray("FA;") << QByteArray("FA1;") << true << true;
    QTest::newRow("fa;") << QByteArray("fa;") << QByteArray("FA1;") << true << true;
    QTest::newRow("Fa;") << QByteArray("Fa;") << QByteArray("fA1;") << true << true;
    QTest::newRow("MD$;") << QByteArray("MD$;") << QByteArray("MD$2;") << true << true;
    QTest::newRow("md$;") << QByteArray("md$;") << QByteArray("MD$2;") << true << true;
    QTest::newRow("K3;") << QByteArray("K3;") << QByteArray("K30;") << true << true;
    QTest::newRow("RVM;") << QByteArray("RVM;") << QByteArray("RV1;") << true << true;
    // RVm; is a query, but RVm$; is not.
    QTest::newRow("RVm$;") << QByteArray("RVm$;") << QByteArray("RV1;") << false << false;
    QTest::newRow("FA$;") << QByteArray("FA$;") << QByteArray("FA$1;") << true << true;
    // Bytes after the word make a command a set, so its reply is a report to everybody.
    QTest::newRow("FA frequency") << QByteArray("FA00014060000;") << QByteArray("FA1;") << false
                                  << false;
    QTest::newRow("MD$1;") << QByteArray("MD$1;") << QByteArray("MD$1;") << false << false;
    QTest::newRow("K31;") << QByteArray("K31;") << QByteArray("K31;") << false << false;
    QTest::newRow("FA+;") << QByteArray("FA+;") << QByteArray("FA1;") << false << false;
    QTest::newRow("FA space;") << QByteArray("FA ;") << QByteArray("FA1;") << false << false;
    QTest::newRow("letters then a digit")
        << QByteArray("RVM1;") << QByteArray("RV1;") << false << false;
    QTest::newRow("bit 7 after the word")
        << QByteArray("FA\xc1;") << QByteArray("FA1;") << false << false;
    QTest::newRow("letters with bit 7")
        << QByteArray("\xc6\xc1;") << QByteArray("FA1;") << false << false;
    // A lone ';' is written, yet its error reaches client 2 as well, so it is not treated as a
    // command that can be refused.
    QTest::newRow("nothing but ;") << QByteArray(";") << QByteArray("?;") << false << false;
    // Malformed commands that are written can still be refused: "?;" goes to client 1 alone.
    QTest::newRow("one letter") << QByteArray("F;") << QByteArray("?;") << false << true;
    QTest::newRow("a digit first") << QByteArray("1A;") << QByteArray("?;") << false << true;
    QTest::newRow("? from a client") << QByteArray("?;") << QByteArray("?;") << false << true;
    QTest::newRow("a control byte") << QByteArray("\x00"
                                                  "A;",
                                                  3)
                                    << QByteArray("?;") << false << true;
    // These carry a letter or '$' after the word and are still expected as queries, unlike RVm$;
    // above.
    QTest::newRow("SMH;") << QByteArray("SMH;") << QByteArray("SMH005;") << true << true;
    QTest::newRow("SM$;") << QByteArray("SM$;") << QByteArray("SM$0005;") << true << true;
    QTest::newRow("RVm;") << QByteArray("RVm;") << QByteArray("RVM04.67;") << true << true;
    QTest::newRow("SWT;, no switch") << QByteArray("SWT;") << QByteArray("SW1;") << true << true;
    QTest::newRow("a set refused") << QByteArray("MD9;") << QByteArray("?;") << false << true;
    QTest::newRow("SWT21;") << QByteArray("SWT21;") << QByteArray("?;") << false << true;
    QTest::newRow("SWH08;") << QByteArray("SWH08;") << QByteArray("SW1;") << false << false;
    // BR; and TE; are not queries. A reply to BR; is a report, while an error for TE; still goes
    // back to client 1.
    QTest::newRow("a set-only word's GET")
        << QByteArray("BR;") << QByteArray("BR3;") << false << false;
    QTest::newRow("a set-only word refused")
        << QByteArray("TE;") << QByteArray("?;") << false << true;
    // A word the router does not know is a query when bare and a set when followed by a digit.
    QTest::newRow("an unknown word's GET")
        << QByteArray("ZZ;") << QByteArray("ZZ1;") << true << true;
    QTest::newRow("an unknown word's set")
        << QByteArray("ZZ1;") << QByteArray("?;") << false << true;
    for (const char* action :
         {"TX;", "RX;", "UP;", "DN;", "RC;", "RU;", "RD;", "UPB;", "dnb;", "UP5;", "rc;"}) {
        // Actions are never answered, so an error reaches everybody. So does a reply of the
        // action's word: its first two letters in upper case, e.g. "dnb;" gives "DN1;".
        QTest::newRow(action) << QByteArray(action) << QByteArray("?;") << false << false;
        QTest::addRow("%s then a word", action)
            << QByteArray(action) << QByteArray(action).first(2).toUpper() + "1;" << false << false;
    }
}

// A query's reply goes to its client alone; anything else the radio then says is a report.
void CommandRouterTest::tellsQueriesFromSettings()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    QFETCH(bool, query);
    QFETCH(bool, alone);

    Fixture f;
    listen(f);
    f.router.clientBytes(1, command);
    QCOMPARE(f.radio.writes, QByteArrayList{"1:" + command});
    // listen() leaves now at 0, so a query's deadline is exactly kQueryTimeoutMs, and -1 means no
    // deadline.
    QCOMPARE(f.router.queriesWaiting(), query ? 1 : 0);
    QCOMPARE(f.router.nextDeadline(), query ? CommandRouter::kQueryTimeoutMs : -1);
    f.router.radioBytes(reply);
    QCOMPARE(f.radio.received.value(1), reply);
    QCOMPARE(f.radio.received.value(2), alone ? QByteArray() : reply);
    QCOMPARE(f.router.queriesWaiting(), 0);
}

// pieces go to client 1 one by one. lines is how many status lines the router wrote, and dropped
// is the commandBytesDropped counter at the end.
void CommandRouterTest::cutsCommandsWhole_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<int>("lines");
    QTest::addColumn<qsizetype>("dropped");

    // longest is 64 bytes and tooLong 65 before the ';'. The rows name 64 as the longest command
    // kept.
    const QByteArray longest = "FA" + QByteArray(62, '0');
    const QByteArray tooLong = "FA" + QByteArray(63, '0');
    QByteArrayList longestInPieces;
    QByteArrayList tooLongInPieces;
    // Both are cut into 10-byte pieces up to tooLong's 65 bytes. The last piece of longest is 4
    // bytes, since mid() stops at the end.
    for (qsizetype i = 0; i < tooLong.size(); i += 10) {
        longestInPieces.append(longest.mid(i, 10));
        tooLongInPieces.append(tooLong.mid(i, 10));
    }

    QTest::newRow("several in one piece")
        << QByteArrayList{"FA;IF;MD$1;"} << QByteArrayList{"1:FA;", "1:IF;", "1:MD$1;"} << 0
        << qsizetype(0);
    QTest::newRow("byte by byte") << QByteArrayList{"F", "A", ";", "I", "F", ";"}
                                  << QByteArrayList{"1:FA;", "1:IF;"} << 0 << qsizetype(0);
    QTest::newRow("across pieces") << QByteArrayList{"F", "A;I", "F;M", "D"}
                                   << QByteArrayList{"1:FA;", "1:IF;"} << 0 << qsizetype(0);
    QTest::newRow("unfinished waits")
        << QByteArrayList{"FA0001406"} << QByteArrayList{} << 0 << qsizetype(0);
    QTest::newRow("64 bytes and ;") << QByteArrayList{longest + ";"}
                                    << QByteArrayList{"1:" + longest + ";"} << 0 << qsizetype(0);
    QTest::newRow("64 bytes in pieces")
        << longestInPieces + QByteArrayList{";"} << QByteArrayList{"1:" + longest + ";"} << 0
        << qsizetype(0);
    // The 65 bytes and their ';' make 66 dropped bytes, while FA; and IF; on either side still go
    // out.
    QTest::newRow("65 bytes and ;") << QByteArrayList{"FA;" + tooLong + ";IF;"}
                                    << QByteArrayList{"1:FA;", "1:IF;"} << 1 << qsizetype(66);
    QTest::newRow("65 bytes in pieces")
        << QByteArrayList{"FA;"} + tooLongInPieces + QByteArrayList{";IF;"}
        << QByteArrayList{"1:FA;", "1:IF;"} << 1 << qsizetype(66);
    // The ';' that ends the dropped command comes in the next piece and is counted with it, 65 + 1
    // = 66.
    QTest::newRow("65 bytes, ; in the next piece")
        << QByteArrayList{tooLong, ";IF;"} << QByteArrayList{"1:IF;"} << 1 << qsizetype(66);
    // 4096 bytes with no ';' are all dropped, and one status line reports them.
    QTest::newRow("4 KiB without ;, in pieces")
        << QByteArrayList(4, QByteArray(1024, 'x')) << QByteArrayList{} << 1 << qsizetype(4096);
    // 1000 + 1000 + "z;" makes 2002 dropped bytes. FA; after them is written.
    QTest::newRow("no ; for a long time, then commands")
        << QByteArrayList{QByteArray(1000, 'x'), QByteArray(1000, 'y'), "z;FA;"}
        << QByteArrayList{"1:FA;"} << 1 << qsizetype(2002);
    // Two 66-byte drops make 132 but only one line, since the second comes within the same report
    // interval.
    QTest::newRow("two episodes in one piece, one line")
        << QByteArrayList{tooLong + ";" + tooLong + ";IF;"} << QByteArrayList{"1:IF;"} << 1
        << qsizetype(132);
    // The explicit lengths 8 and 10 keep the NUL inside the test data; every byte must be written
    // unchanged.
    QTest::newRow("bit 7 and NUL kept")
        << QByteArrayList{QByteArray("KY \xff\x80\x00x;", 8)}
        << QByteArrayList{QByteArray("1:KY \xff\x80\x00x;", 10)} << 0 << qsizetype(0);
}

void CommandRouterTest::cutsCommandsWhole()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, writes);
    QFETCH(int, lines);
    QFETCH(qsizetype, dropped);

    Fixture f;
    for (const QByteArray& piece : std::as_const(pieces)) {
        f.router.clientBytes(1, piece);
        // The unfinished command held for a client never grows past kMaxCommandLength, whatever
        // the piece size.
        QVERIFY(f.router.queuedBytes(1) <= CommandRouter::kMaxCommandLength);
    }
    QCOMPARE(f.radio.writes, writes);
    QCOMPARE(f.radio.lines.size(), lines);
    QCOMPARE(f.router.counters().commandBytesDropped, dropped);
    if (lines > 0)
        QVERIFY2(f.radio.lines.first().startsWith("Client 1 "), qPrintable(f.radio.lines.first()));
}

// A client can repeat too-long commands without end; the operator gets a line now and then that
// counts what was dropped since the last one.
void CommandRouterTest::reportsTooLongCommandsNowAndThen()
{
    Fixture f;
    // One byte past kMaxCommandLength, plus ';', so each copy is dropped whole.
    const QByteArray tooLong = QByteArray(CommandRouter::kMaxCommandLength + 1, 'x') + ';';
    f.router.clientBytes(1, tooLong);
    QCOMPARE(f.radio.lines.size(), 1);
    // One millisecond short of the interval: client 2's drop and client 1's hundred are counted,
    // but no new line is written.
    f.now += CommandRouter::kDropReportIntervalMs - 1;
    f.router.clientBytes(2, tooLong);
    f.router.clientBytes(1, repeated(tooLong, 100));
    QCOMPARE(f.radio.lines.size(), 1);
    f.now += 1;
    f.router.clientBytes(2, tooLong);
    QCOMPARE(f.radio.lines.size(), 2);
    QVERIFY2(f.radio.lines.last().startsWith("Client 2 "), qPrintable(f.radio.lines.last()));
    // The second line reports client 2, and 101 drops since the first (1 + 100) before its own.
    // The byte total covers all 103 commands.
    QVERIFY2(f.radio.lines.last().contains(" 101 more "), qPrintable(f.radio.lines.last()));
    QCOMPARE(f.router.counters().commandBytesDropped, 103 * tooLong.size());
    // The clients still get their commands through.
    f.router.clientBytes(1, "FA;");
    f.router.clientBytes(2, "IF;");
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA;", "2:IF;"}));
}

// The operator reads which program it was by the name the owner gives, however long that is.
void CommandRouterTest::namesTheClientInItsLine()
{
    Fixture f;
    const QByteArray tooLong = QByteArray(CommandRouter::kMaxCommandLength + 1, 'x') + ';';
    f.radio.names[1] = "127.0.0.1:5000";
    // A 1000-character name must appear in the line only in part: the whole line stays under
    // kMaxNameLength + 100.
    f.radio.names[2] = "/run/quarrow/" + QString(1000, 'p');
    f.router.clientBytes(1, tooLong);
    // A full interval after the first line, so client 2's drop may be reported.
    f.now += CommandRouter::kDropReportIntervalMs;
    f.router.clientBytes(2, tooLong);
    QCOMPARE(f.radio.lines.size(), 2);
    QVERIFY2(f.radio.lines[0].startsWith("Client 127.0.0.1:5000 sent "),
             qPrintable(f.radio.lines[0]));
    QVERIFY2(f.radio.lines[1].startsWith("Client /run/quarrow/ppp"), qPrintable(f.radio.lines[1]));
    QVERIFY(f.radio.lines[1].size() < CommandRouter::kMaxNameLength + 100);
}

// length counts the reply before its ';', so the reply sent is length + 1 bytes. "cut before its
// ;" uses pieces of exactly length, so the ';' arrives alone.
void CommandRouterTest::passesOnTooLongReplies_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<bool>("claimed");

    const int longest = int(CommandRouter::kMaxReplyLength);
    QTest::newRow("longest, whole") << longest << longest + 1 << true;
    QTest::newRow("longest, in pieces") << longest << 100 << true;
    QTest::newRow("longest, byte by byte") << longest << 1 << true;
    QTest::newRow("longest, cut before its ;") << longest << longest << true;
    QTest::newRow("one more, whole") << longest + 1 << longest + 2 << false;
    QTest::newRow("one more, in pieces") << longest + 1 << 100 << false;
    QTest::newRow("one more, byte by byte") << longest + 1 << 1 << false;
    QTest::newRow("4 KiB, in pieces") << 4096 << 1000 << false;
}

// Past the length kept, a reply goes to everybody as it comes, and the reply after it is routed.
void CommandRouterTest::passesOnTooLongReplies()
{
    QFETCH(int, length);
    QFETCH(int, pieceSize);
    QFETCH(bool, claimed);

    Fixture f;
    listen(f);
    f.router.clientBytes(1, "DS;");
    f.router.clientBytes(2, "FA;");
    // "DS", filler bytes, then ';': with length = kMaxReplyLength the kept reply is at its limit,
    // and one more byte tips it over.
    const QByteArray reply = "DS" + QByteArray(length - 2, '\xa0') + ';';
    const QByteArray stream = reply + "FA1;";
    for (qsizetype i = 0; i < stream.size(); i += pieceSize) {
        f.router.radioBytes(stream.mid(i, pieceSize));
        // The part of a reply held back never grows past kMaxReplyLength, however the stream is
        // cut.
        QVERIFY(f.router.unfinishedReplyBytes() <= CommandRouter::kMaxReplyLength);
    }
    QCOMPARE(f.radio.received.value(1), reply);
    // A kept reply answers client 1 alone. Past the limit it reaches all three, client 1's DS
    // query stays waiting, and FA1 still goes to client 2 alone.
    QCOMPARE(f.radio.received.value(2), claimed ? QByteArray("FA1;") : reply + "FA1;");
    QCOMPARE(f.radio.received.value(3), claimed ? QByteArray() : reply);
    QCOMPARE(f.router.queriesWaiting(), claimed ? 0 : 1);
    const CommandRouter::Counters& counters = f.router.counters();
    // Each radio byte is counted exactly once, as sent to one client or to all.
    QCOMPARE(counters.radioBytesToOne + counters.radioBytesToAll, stream.size());
}

void CommandRouterTest::keepsEveryByteValue()
{
    Fixture f;
    const QByteArray text = everyByteButSemicolon();
    // "KY " + 60 bytes + ';' is 64 bytes, sent in two pieces cut at byte 20.
    const QByteArray command = "KY " + text.first(60) + ';';
    f.router.clientBytes(1, command.left(20));
    f.router.clientBytes(1, command.mid(20));
    f.router.clientBytes(1, "DB;");
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:" + command, "1:DB;"}));
    // text has 255 bytes, so last() here needs kMaxReplyLength - 2 to be at most 255. The reply is
    // the longest kept, split at byte 7.
    const QByteArray reply = "DB" + text.last(CommandRouter::kMaxReplyLength - 2) + ';';
    f.router.radioBytes(reply.left(7));
    f.router.radioBytes(reply.mid(7));
    QCOMPARE(f.radio.received.value(1), reply);
    QVERIFY(f.radio.received.value(2).isEmpty());
}

// Client 1's FA at 5000 expires at 6000, so the test takes the timeout to be 1000 ms. Client 2's
// queries at 5300 are due at 6300. At 5999 none has expired, at 6000 one has, and at 7000 the
// other two.
void CommandRouterTest::endsQueriesAfterTheirTime()
{
    Fixture f;
    QCOMPARE(f.router.nextDeadline(), -1);
    f.now = 5000;
    f.router.clientBytes(1, "FA;");
    f.now = 5300;
    f.router.clientBytes(2, "FA;IF;");
    QCOMPARE(f.router.queriesWaiting(), 3);
    QCOMPARE(f.router.nextDeadline(), 6000);
    f.now = 5999;
    f.router.expire();
    QCOMPARE(f.router.queriesWaiting(), 3);
    f.now = 6000;
    f.router.expire();
    QCOMPARE(f.router.queriesWaiting(), 2);
    QCOMPARE(f.router.nextDeadline(), 6300);
    // Client 1's reply now comes late: still its own, not that of client 2's query of the word.
    f.router.radioBytes("FA1;");
    QCOMPARE(f.radio.received.value(1), QByteArray("FA1;"));
    QVERIFY(f.radio.received.value(2).isEmpty());
    // The late reply ends no waiting query: client 2's two queries still count.
    QCOMPARE(f.router.queriesWaiting(), 2);
    f.now = 7000;
    f.router.expire();
    QCOMPARE(f.router.queriesWaiting(), 0);
    QCOMPARE(f.router.nextDeadline(), -1);
    QCOMPARE(f.router.counters().queriesExpired, 3);
}

// One client queues 1000 settings; a query another client sends after them goes out within a
// command or two, not after the flood.
void CommandRouterTest::takesTurnsUnderAFlood()
{
    Fixture f;
    // With backlogGrows, the first writes fill the backlog to its limit, so fewer than ten of the
    // thousand go out at once.
    f.radio.backlogGrows = true;
    const QByteArray setting = "FA00014060000;";
    f.router.clientBytes(1, repeated(setting, 1000));
    // A queue of 1000 settings is past what the router reads from a client, so it stops reading
    // client 1.
    QVERIFY(!f.router.wantsInput(1));
    QVERIFY(f.radio.writes.size() < 10);
    f.radio.backlog = 0;
    f.router.pump();
    f.router.clientBytes(2, "IF;");
    const qsizetype sentAt = f.radio.writes.size();
    f.radio.backlog = 0;
    // One pump after client 2's IF; must write IF; first, ahead of the rest of client 1's queue.
    f.router.pump();
    QVERIFY(f.radio.writes.size() > sentAt);
    QCOMPARE(f.radio.writes.at(sentAt), QByteArray("2:IF;"));

    // Each pump with an empty backlog must write at least one command, so this loop always ends.
    while (f.router.commandsWaiting()) {
        const qsizetype before = f.radio.writes.size();
        f.radio.backlog = 0;
        f.router.pump();
        QVERIFY(f.radio.writes.size() > before);
    }
    QCOMPARE(f.radio.writes.size(), 1001);
    QCOMPARE(f.radio.writes.count("1:" + setting), qsizetype(1000));
    // inputWanted is called once for client 1, when its queue has drained enough to read again.
    QCOMPARE(f.radio.wanted, QList<int>{1});
}

// While paused the queues fill. On resume the router writes one command per client in turn; client
// 2 runs out after two, so the third round skips it.
void CommandRouterTest::takesTurnsAmongThreeFlooders()
{
    Fixture f;
    f.router.pause();
    f.router.clientBytes(1, repeated("FA1;", 3));
    f.router.clientBytes(2, repeated("FB2;", 2));
    f.router.clientBytes(3, repeated("MD3;", 3));
    f.router.resume();
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA1;", "2:FB2;", "3:MD3;", "1:FA1;", "2:FB2;",
                                             "3:MD3;", "1:FA1;", "3:MD3;"}));
}

void CommandRouterTest::writesOnlyWhileTheBacklogIsShort()
{
    Fixture f;
    // At the limit nothing is written. A query not yet written is not counted as waiting either.
    f.radio.backlog = CommandRouter::kRadioBacklogLimit;
    f.router.clientBytes(1, "FA;IF;");
    QVERIFY(f.radio.writes.isEmpty());
    QVERIFY(f.router.commandsWaiting());
    QCOMPARE(f.router.queriesWaiting(), 0);
    f.radio.backlog = CommandRouter::kRadioBacklogLimit - 1;
    f.radio.backlogGrows = true;
    // Writing is allowed only while the backlog is below the limit. At limit - 1, FA; (3 bytes)
    // raises it to limit + 2, and IF; must wait for the next pump.
    f.router.pump();
    QCOMPARE(f.radio.writes, QByteArrayList{"1:FA;"});
    QVERIFY(f.router.commandsWaiting());
    f.radio.backlog = 0;
    f.router.pump();
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA;", "1:IF;"}));
    QVERIFY(!f.router.commandsWaiting());
}

// A reply proves that the radio has read its query and all before it: the commands that the
// backlog held go out at once, not when the owner pumps next.
void CommandRouterTest::anAnswerShortensTheBacklog()
{
    Fixture f;
    listen(f);
    f.radio.backlogGrows = true;
    // limit - 4 plus FA; (3 bytes) is limit - 1, still below. MD1; (4 bytes) then gives limit + 3,
    // so nothing more goes out.
    f.radio.backlog = CommandRouter::kRadioBacklogLimit - 4;
    f.router.clientBytes(1, "FA;MD1;IF;");
    f.router.clientBytes(2, "MD;");
    // FA; and MD1; fill the line; IF; and MD; wait.
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA;", "1:MD1;"}));
    QCOMPARE(f.radio.backlog, CommandRouter::kRadioBacklogLimit + 3);
    // A report and a reply that no query waits for prove nothing.
    f.router.radioBytes("IF00014060000;XX;");
    QVERIFY(f.radio.heard.isEmpty());
    QVERIFY(f.router.commandsWaiting());
    // FA;'s answer: only MD1; (4 bytes) may still wait on the line, and the rest goes out.
    f.router.radioBytes("FA00014060000;");
    QCOMPARE(f.radio.heard, QList<qint64>{4});
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA;", "1:MD1;", "2:MD;", "1:IF;"}));
    QVERIFY(!f.router.commandsWaiting());
    // "?;" refuses the oldest command not known to be handled, MD1;: MD; and IF; came after it.
    f.router.radioBytes("?;");
    // The radio has now read up to MD1;, and MD; and IF; (3 bytes each) were written after it, so
    // 6.
    QCOMPARE(f.radio.heard, (QList<qint64>{4, 6}));
    // The first IF reply and XX; came before IF; was written, so they were reports to both
    // clients. Only FA's reply and the error are client 1's alone.
    QCOMPARE(f.radio.received.value(1), QByteArray("IF00014060000;XX;FA00014060000;?;"));
    QCOMPARE(f.radio.received.value(2), QByteArray("IF00014060000;XX;"));
    f.router.radioBytes("IF00014060000;");
    // IF; was the last command written, so nothing is left waiting on the line.
    QCOMPARE(f.radio.heard, (QList<qint64>{4, 6, 0}));
}

void CommandRouterTest::holdsCommandsWhilePaused()
{
    Fixture f;
    // Pauses are counted: two pauses need two resumes, and pump(), expire() and radio bytes write
    // nothing meanwhile.
    f.router.pause();
    f.router.pause();
    f.router.clientBytes(1, "FA;");
    f.router.clientBytes(2, "MD1;");
    f.router.pump();
    f.router.expire();
    f.router.radioBytes("FB1;");
    QVERIFY(f.radio.writes.isEmpty());
    f.router.resume();
    QVERIFY(f.router.isPaused());
    f.router.pump();
    QVERIFY(f.radio.writes.isEmpty());
    f.router.resume();
    QVERIFY(!f.router.isPaused());
    // The second resume writes the held commands in the order they came.
    QCOMPARE(f.radio.writes, (QByteArrayList{"1:FA;", "2:MD1;"}));
    // A resume too many does not undo the next pause.
    f.router.resume();
    f.router.pause();
    f.router.clientBytes(1, "IF;");
    QCOMPARE(f.radio.writes.size(), 2);
}

// A client's queries past the limit wait, and its commands behind them too; other clients go on.
void CommandRouterTest::holdsQueriesPastTheLimit()
{
    Fixture f;
    const int limit = CommandRouter::kMaxQueriesPerClient;
    // limit + 2 queries then a set: only limit are written, and the rest, the set included, wait
    // behind them.
    f.router.clientBytes(1, repeated("FA;", limit + 2) + "MD1;");
    QCOMPARE(f.radio.writes.size(), limit);
    f.router.clientBytes(2, "FA;");
    QCOMPARE(f.radio.writes.size(), limit + 1);
    QCOMPARE(f.radio.writes.last(), QByteArray("2:FA;"));
    // FA1 ends client 1's oldest query, freeing one place, so one more of its queries is written.
    f.router.radioBytes("FA1;");
    QCOMPARE(f.radio.writes.size(), limit + 2);
    QCOMPARE(f.radio.writes.last(), QByteArray("1:FA;"));
    f.now += CommandRouter::kQueryTimeoutMs;
    // All waiting queries were written at time 0 and expire together. Client 1's last query and
    // MD1; then go out, leaving that one query waiting.
    f.router.expire();
    QCOMPARE(f.radio.writes.size(), limit + 4);
    QCOMPARE(f.radio.writes.last(), QByteArray("1:MD1;"));
    QCOMPARE(f.router.queriesWaiting(), 1);
}

void CommandRouterTest::stopsReadingAClientThatFloods()
{
    Fixture f;
    f.radio.backlog = CommandRouter::kRadioBacklogLimit;
    const QByteArray setting = "FA00014060000;";
    // The backlog is full, so nothing drains while client 1 is fed until the router stops wanting
    // its input.
    while (f.router.wantsInput(1))
        f.router.clientBytes(1, setting);
    // The queue may pass kMaxQueuedBytes by at most the command that crossed it.
    QVERIFY(f.router.queuedBytes(1) < CommandRouter::kMaxQueuedBytes + setting.size());
    QVERIFY(f.router.wantsInput(2));
    QVERIFY(f.radio.wanted.isEmpty());
    f.radio.backlog = 0;
    f.radio.backlogGrows = true;
    f.router.pump();
    // One write frees the queue enough to read again, and inputWanted is called once.
    QCOMPARE(f.radio.wanted, QList<int>{1});
    QVERIFY(f.router.wantsInput(1));
    f.radio.backlog = 0;
    f.router.pump();
    // A second pump while the client is already wanted calls inputWanted no more.
    QCOMPARE(f.radio.wanted, QList<int>{1});
}

// The owner reads from the client straight from inputWanted(), as a socket handler would.
void CommandRouterTest::readsAgainWhenInputIsWanted()
{
    Fixture f;
    QByteArray socket;
    // 500 commands of 11 bytes each ("FA", eight digits, ';'): 5500 bytes in all.
    for (int i = 0; i < 500; ++i)
        socket += "FA" + QByteArray::number(10000000 + i) + ';';
    const QByteArray sent = socket;
    // Feeds 300-byte pieces while the router wants input, so commands are cut across pieces.
    const auto read = [&](int id) {
        while (!socket.isEmpty() && f.router.wantsInput(id)) {
            f.router.clientBytes(id, socket.first(std::min<qsizetype>(socket.size(), 300)));
            socket.remove(0, 300);
        }
    };
    f.radio.onInputWanted = read;
    f.radio.backlog = CommandRouter::kRadioBacklogLimit;
    f.radio.backlogGrows = true;
    // The backlog is full, so this first read stops before the socket is empty.
    read(1);
    QVERIFY(!socket.isEmpty());
    // The round limit keeps a router that stops asking for input from hanging the test.
    for (int round = 0; round < 1000 && (f.router.commandsWaiting() || !socket.isEmpty());
         ++round) {
        f.radio.backlog = 0;
        f.router.pump();
        QVERIFY(f.router.queuedBytes(1) < CommandRouter::kMaxQueuedBytes + 300);
    }
    QVERIFY(socket.isEmpty());
    QVERIFY(!f.router.commandsWaiting());
    // mid(2) strips "1:". Joined, the writes must equal the bytes sent, in order and unchanged.
    QByteArray written;
    for (const QByteArray& write : std::as_const(f.radio.writes))
        written += write.mid(2);
    QCOMPARE(written, sent);
}

void CommandRouterTest::clientThatLeavesLosesItsQueue()
{
    Fixture f;
    f.router.pause();
    // Client 1 has FA; and IF; queued and an unfinished MD; removing it drops all three.
    f.router.clientBytes(1, "FA;IF;MD");
    f.router.clientBytes(2, "FB;");
    f.router.removeClient(1);
    QVERIFY(!f.router.hasClient(1));
    QCOMPARE(f.router.queuedBytes(1), 0);
    f.router.resume();
    QCOMPARE(f.radio.writes, QByteArrayList{"2:FB;"});
    // A newcomer with the same number starts afresh, and the old queries are not its own.
    f.router.clientBytes(2, "FA;");
    f.router.removeClient(2);
    QVERIFY(f.router.addClient(2));
    f.router.radioBytes("FA1;");
    // Nobody listens at AI1 here, so FA1 reaches no client, and certainly not the new client 2.
    QVERIFY(f.radio.received.value(2).isEmpty());
    f.router.clientBytes(2, "IF;");
    QCOMPARE(f.radio.writes.last(), QByteArray("2:IF;"));
}

void CommandRouterTest::takesEveryPlaceAndNoMore()
{
    // The programs that share the radio and the window's tools, one client between them.
    Recorder radio;
    // Built without a clock argument. kSlots clients fit, and one more, or a number already
    // present, is refused.
    CommandRouter router(radio);
    for (int id = 10; id < 10 + CommandRouter::kSlots; ++id)
        QVERIFY(router.addClient(id));
    QVERIFY(!router.addClient(99));
    QVERIFY(!router.addClient(10));
    QCOMPARE(router.clientCount(), CommandRouter::kSlots);
    // Removing a client twice, or one that never joined, is harmless and changes the count only
    // once.
    router.removeClient(12);
    router.removeClient(12);
    router.removeClient(99);
    QCOMPARE(router.clientCount(), CommandRouter::kSlots - 1);
    // -1 is refused; it is the number under which the router's own AI writes appear.
    QVERIFY(!router.addClient(-1));
    QVERIFY(router.addClient(99));
    for (int id = 10; id < 10 + CommandRouter::kSlots; ++id)
        router.clientBytes(id, "AI1;");
    router.clientBytes(99, "AI1;");
    radio.writes.clear();
    // Client 12 has left, so its bytes are not written.
    router.clientBytes(12, "FA;");
    QVERIFY(radio.writes.isEmpty());
    router.radioBytes("FB1;");
    // FB1 reaches every listener, kSlots of them counting 99, but not the departed 12.
    QCOMPARE(radio.received.size(), CommandRouter::kSlots);
    QVERIFY(!radio.received.contains(12));
}

void CommandRouterTest::countsRadioBytesWithNoClient()
{
    Recorder radio;
    CommandRouter router(radio);
    // "FA1;" is a whole reply with no client, so its 4 bytes count as unheard. "FB" waits for the
    // rest of its reply.
    router.radioBytes("FA1;FB");
    QCOMPARE(router.counters().radioBytesUnheard, 4);
    QVERIFY(router.addClient(1));
    router.clientBytes(1, "AI1;");
    // "2;" completes FB2;, which now reaches client 1 at AI1.
    router.radioBytes("2;");
    QCOMPARE(radio.received.value(1), QByteArray("FB2;"));
    // Nor does a client at AI0 hear reports: they are counted the same.
    router.clientBytes(1, "AI0;");
    router.radioBytes("FB3;");
    QCOMPARE(radio.received.value(1), QByteArray("FB2;"));
    // FB3; adds 4 unheard bytes to the first 4, making 8.
    QCOMPARE(router.counters().radioBytesUnheard, 8);
}

// What one query and its reply cost the router, to compare with the relay's own round trip.
void CommandRouterTest::roundTripCost()
{
    // A handler that only counts bytes, so the benchmark measures the router's own work.
    // clientName and radioHasRead are left to the Handler's own versions.
    class Quiet : public CommandRouter::Handler
    {
    public:
        void writeToRadio(int, const QByteArray& command) override { bytes += command.size(); }
        qint64 radioBacklog() override { return 0; }
        void sendToClient(int, const QByteArray& reply) override { bytes += reply.size(); }
        void inputWanted(int) override {}
        void status(const QString&) override {}
        qint64 bytes = 0;
    } radio;
    CommandRouter router(radio);
    router.addClient(1);
    router.addClient(2);
    const QByteArray query = "FA;";
    const QByteArray reply = "FA00014060000;";
    // QBENCHMARK repeats the body. Each reply ends its query, so no state builds up across
    // repeats, and none is waiting at the end.
    QBENCHMARK
    {
        router.clientBytes(1, query);
        router.radioBytes(reply);
    }
    QCOMPARE(router.queriesWaiting(), 0);
}

// Same main as the other tests: a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(CommandRouterTest)
#include "tst_commandrouter.moc"
