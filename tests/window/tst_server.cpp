// The Server Startup page and the socket's events, in the whole main window, with real TCP
// clients on loopback.
#include "Clients.h"
#include "Recorders.h"
#include "core/relay/AllowList.h"
#include "core/relay/ClientEnd.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "sim/SimRadio.h"
#include "window/frmAllowedAddresses.h"
#include "window/frmMain.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;

namespace
{

// Tests the server side of the main window through its buttons, menus and socket events, with real
// QTcpSocket clients on loopback, a SimRadio or a pseudo-terminal serving as the radio on COM7,
// and a MessageRecorder that records message boxes instead of showing them. Each test gets a fresh
// frmMain from init, and cleanup destroys it; a single PrivateSettings made in initTestCase keeps
// the remembered settings inside this run. The start and connectServed helpers bring the server up
// on a free port and wait until the window's socket reports a client. Checks cover status box
// text, socket state and ports, recorded boxes, and the bytes that reach the radio or the client.
// These constants are the exact texts the window shows.
const QString kNotConnectedToK3 = QStringLiteral(
    "Not connected to K3. Restart Server and Open Port. Then tap Connect in Corvane.");
const QString kPortClosed = QStringLiteral("Port is closed. Be sure you are connected to the K3");
const QString kClientClosed = QStringLiteral("iPhone Client has closed TCP connection.");

// Waits until the client is either connected or definitely not, so a refused attempt also returns.
// The waitUntil result is not checked here; callers check the socket state themselves.
std::unique_ptr<QTcpSocket> connectClient(quint16 port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState ||
               client->state() == QAbstractSocket::UnconnectedState;
    });
    return client;
}

// A radio that takes bytes only when the test reads them: the test holds the pseudo-terminal's
// other side. COM7 names it.
struct StalledRadio {
    // openpty fails the whole run through qFatal. The master side is made non-blocking so read()
    // can drain it without hanging, and the slave's device name goes into QUARROW_COM7 so that
    // COM7 opens this terminal.
    StalledRadio()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) qFatal("openpty failed");
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        qputenv("QUARROW_COM7", QByteArray(ttyname(slave)));
    }
    // The variable is unset first so no later port open can reach a terminal that is about to
    // close.
    ~StalledRadio()
    {
        qunsetenv("QUARROW_COM7");
        ::close(master);
        ::close(slave);
    }
    // Reads until ::read returns 0, or -1 with EAGAIN once nothing is waiting on the non-blocking
    // master. It returns an empty array when the radio side has sent nothing.
    QByteArray read()
    {
        QByteArray data;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            data.append(buffer, n);
        return data;
    }
    // Both descriptors stay -1 until openpty fills them in the constructor.
    int master = -1;
    int slave = -1;
};

// Each entry is fa000, then an 8-digit number from 14000000, then a semicolon: 14 bytes. 1048576 /
// 14 is about 74898.3, so the loop runs 74899 times, reaching 1048586 bytes, and truncate trims
// the total to exactly 1 << 20.
QByteArray megabyte()
{
    QByteArray bulk;
    bulk.reserve(1 << 20);
    for (int i = 0; bulk.size() < (1 << 20); ++i)
        bulk += "fa000" + QByteArray::number(14000000 + i) + ';';
    bulk.truncate(1 << 20);
    return bulk;
}

// Connects from `from` (a loopback address) and waits until connected or turned away.
QString listeningLine(frmMain& form, int port)
{
    // The expected status line uses the socket's own LocalIP and the given port, ending with CR LF
    // as the window writes it.
    return QStringLiteral("Listening on %1:%2\r\n").arg(form.sock->LocalIP()).arg(port);
}

QString connectedLine(const QTcpSocket& client)
{
    // The port shown is the client's own local port, which the server sees as the remote port. The
    // text must match the window's character for character.
    return QStringLiteral("Connected with iPhone client at IP Address:127.0.0.1on Port: %1\r\n")
        .arg(client.localPort());
}

} // namespace

// The refused client's own port is the system's choice: the lines are compared without it.
QString withoutRefusedPort(QString text)
{
    static const QRegularExpression port(
        QStringLiteral("(Refused a connection from [0-9.]+):\\d+"));
    return text.replace(port, QStringLiteral("\\1"));
}

// Test cases for the server page, one fresh main window per case, with the message recorder made
// before the window and destroyed after it.
class tst_Server : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startServerListensOnBoxPort();
    void emptyBoxMeansPort2001();
    void secondStartOnlyClearsDataFromK3();
    void badPortBoxLeavesServerStopped_data();
    void badPortBoxLeavesServerStopped();
    void portInUseLeavesServerStopped();
    void clientAcceptedShowsConnectedLine();
    void secondClientRefusedFirstServed();
    void clientDataWhileRadioPortClosed();
    void clientCloseListensAgain();
    void restartDropsClientOnSamePort();
    void restartBeforeStartUsesSystemPort();
    void socketErrorDropsClientAndListens();
    void quickCommandsReachRadioInOrder();
    void busyRadioSlowsClientDown();
    void heldBackDataMeetsClosedPort();
    void halfClosedClientGetsItsReply();
    void ncGetsItsReply();
    void returningPhoneReplacesIdleClient();
    void activeClientKeepsItsPlace();
    void addressOutsideAllowListRefused();
    void allowedAddressesDialogIsRemembered();

private:
    // Created once for the whole run, so every window in every test reads and writes the same
    // private settings folder.
    std::unique_ptr<PrivateSettings> m_settings;
    // Starts the server on a free port; returns the port.
    quint16 start();
    // Connects a client and waits until the window has accepted it.
    std::unique_ptr<QTcpSocket> connectServed(quint16 port);

    // Opens the simulated radio as COM7.
    void openSimulatedRadio(sim::SimRadio& radio);

    std::unique_ptr<MessageRecorder> m_messages;
    std::unique_ptr<frmMain> m_form;
};

// The variable only needs to exist while the port opens, so it is removed at once. A QVERIFY
// failure here returns from this helper only; the calling test then fails when it next checks.
void tst_Server::openSimulatedRadio(sim::SimRadio& radio)
{
    qputenv("QUARROW_COM7", radio.devicePath().toLocal8Bit());
    m_form->MSComm1->setCommPort(7);
    m_form->MSComm1->setPortOpen(true);
    qunsetenv("QUARROW_COM7");
    QVERIFY(m_form->MSComm1->PortOpen());
}

void tst_Server::initTestCase()
{
    // The window's remembered settings stay in a folder of this run.
    m_settings = std::make_unique<PrivateSettings>();
}

void tst_Server::init()
{
    // The recorder exists before the window is built, so boxes shown during construction are
    // caught; clearing afterwards keeps them out of the test's counts.
    m_messages = std::make_unique<MessageRecorder>();
    m_form = std::make_unique<frmMain>();
    m_messages->messages.clear();
}

void tst_Server::cleanup()
{
    // The window goes first, so the recorder still exists while the window shuts down.
    m_form.reset();
    m_messages.reset();
}

// The port comes from freeTcpPort and is typed into the box before clicking; nothing here checks
// that the start succeeded.
quint16 tst_Server::start()
{
    const quint16 port = freeTcpPort();
    m_form->txtPortNumber->setText(QString::number(port));
    m_form->cmdStartServer->click();
    return port;
}

// Returns once the window's own socket says sckConnected, not merely when the client connects.
// Without that wait, status text checks could run before the accept was handled.
std::unique_ptr<QTcpSocket> tst_Server::connectServed(quint16 port)
{
    auto client = connectClient(port);
    waitUntil([&] { return m_form->sock->State() == sckConnected; });
    return client;
}

void tst_Server::startServerListensOnBoxPort()
{
    frmMain& form = *m_form;
    QCOMPARE(form.txtServerStatus->Text(), QStringLiteral("Not connected"));
    QVERIFY(!form.bServerStarted);
    form.txtFromK3->setText(QStringLiteral("IF00014060000;"));
    // A non-zero InputLen and InputMode 1 are set first so the test can show that Start Server
    // resets them.
    form.MSComm1->setInputLen(5);
    form.MSComm1->setInputMode(1);
    QCOMPARE(form.MSComm1->RThreshold(), short(0));

    const quint16 port = start();
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.sock->LocalPort(), int(port));
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QVERIFY(form.bServerStarted);
    QCOMPARE(form.txtFromK3->Text(), QString());
    // Every received character now raises the receive event, and a read takes everything.
    QCOMPARE(form.MSComm1->RThreshold(), short(1));
    QCOMPARE(form.MSComm1->InputLen(), short(0));
    QCOMPARE(form.MSComm1->InputMode(), 0);
    QVERIFY(m_messages->messages.isEmpty());

    auto client = connectServed(port);
    QCOMPARE(form.sock->State(), short(sckConnected));
}

void tst_Server::emptyBoxMeansPort2001()
{
    frmMain& form = *m_form;
    form.txtPortNumber->setText(QString());
    form.cmdStartServer->click();
    // Both branches are valid: the outcome depends on whether port 2001 is free on this machine.
    if (form.sock->State() == sckListening) {
        QCOMPARE(form.sock->LocalPort(), 2001);
        QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, 2001));
        QVERIFY(form.bServerStarted);
    } else {
        // Something else holds 2001 on this machine: the failure names that port.
        QCOMPARE(m_messages->messages.size(), 1);
        QVERIFY2(m_messages->messages[0].text.contains(QLatin1String("2001")),
                 qPrintable(m_messages->messages[0].text));
        QVERIFY(!form.bServerStarted);
    }
}

void tst_Server::secondStartOnlyClearsDataFromK3()
{
    frmMain& form = *m_form;
    const quint16 port = start();
    auto client = connectServed(port);
    const QString status = form.txtServerStatus->Text();

    // A different free port is typed into the box and the receive settings are disturbed. The
    // second click must ignore the new number, keep the client and status line, clear only Data
    // from K3 and restore RThreshold 1 and InputLen 0.
    form.txtPortNumber->setText(QString::number(freeTcpPort()));
    form.txtFromK3->setText(QStringLiteral("FA00014060000;"));
    form.MSComm1->setRThreshold(0);
    form.MSComm1->setInputLen(3);
    form.cmdStartServer->click();

    QCOMPARE(form.txtFromK3->Text(), QString());
    QCOMPARE(form.MSComm1->RThreshold(), short(1));
    QCOMPARE(form.MSComm1->InputLen(), short(0));
    QCOMPARE(form.sock->State(), short(sckConnected));
    QCOMPARE(form.sock->LocalPort(), int(port));
    QCOMPARE(form.txtServerStatus->Text(), status);
    QVERIFY(m_messages->messages.isEmpty());
    // The served client still works after the second click.
    client->write("id;");
    QVERIFY(waitUntil([&] { return form.txtFromClient->Text() == QLatin1String("id;"); }));
}

void tst_Server::badPortBoxLeavesServerStopped_data()
{
    // Each row must be rejected: not an integer, or outside 1 to 65535, including padded or blank
    // text.
    QTest::addColumn<QString>("box");
    QTest::newRow("letters") << "abc";
    QTest::newRow("zero") << "0";
    QTest::newRow("above 65535") << "70000";
    QTest::newRow("negative") << "-1";
    QTest::newRow("fraction") << "2001.5";
    QTest::newRow("inner space") << "20 01";
    QTest::newRow("only spaces") << "   ";
}

void tst_Server::badPortBoxLeavesServerStopped()
{
    QFETCH(QString, box);
    frmMain& form = *m_form;
    form.txtFromK3->setText(QStringLiteral("ID017;"));
    form.txtPortNumber->setText(box);
    form.cmdStartServer->click();

    QCOMPARE(m_messages->messages.size(), 1);
    const MessageRecorder::Message message = m_messages->messages[0];
    // The message quotes the box text exactly as typed, inside double quotes.
    QVERIFY2(message.text.contains(QLatin1Char('"') + box + QLatin1Char('"')),
             qPrintable(message.text));
    QVERIFY2(message.text.contains(QLatin1String("1 to 65535")), qPrintable(message.text));
    QCOMPARE(message.style, int(vbCritical));
    QVERIFY(!form.bServerStarted);
    QCOMPARE(form.sock->State(), short(sckClosed));
    QCOMPARE(form.txtServerStatus->Text(), QStringLiteral("Not connected"));
    // A rejected start must leave everything as it was, including Data from K3 and RThreshold 0.
    QCOMPARE(form.txtFromK3->Text(), QStringLiteral("ID017;"));
    QCOMPARE(form.MSComm1->RThreshold(), short(0));

    // A corrected number can be tried at once.
    const quint16 port = start();
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.sock->LocalPort(), int(port));
    QVERIFY(form.bServerStarted);
}

void tst_Server::portInUseLeavesServerStopped()
{
    frmMain& form = *m_form;
    // Listening on port 0 lets the system choose; holder keeps that port busy on all IPv4
    // addresses until it is closed.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    const quint16 port = holder.serverPort();
    form.txtPortNumber->setText(QString::number(port));
    form.cmdStartServer->click();

    QCOMPARE(m_messages->messages.size(), 1);
    const MessageRecorder::Message message = m_messages->messages[0];
    QVERIFY2(message.text.contains(QString::number(port)), qPrintable(message.text));
    QVERIFY2(message.text.contains(QLatin1String("in use")), qPrintable(message.text));
    QCOMPARE(message.style, int(vbCritical));
    QVERIFY(!form.bServerStarted);
    QCOMPARE(form.sock->State(), short(sckClosed));
    QCOMPARE(form.txtServerStatus->Text(), QStringLiteral("Not connected"));

    holder.close();
    // The box still holds the same port, so once holder closes, the same click succeeds on that
    // port.
    form.cmdStartServer->click();
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QVERIFY(form.bServerStarted);
}

void tst_Server::clientAcceptedShowsConnectedLine()
{
    frmMain& form = *m_form;
    auto client = connectServed(start());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(form.txtServerStatus->Text(), connectedLine(*client));
    QCOMPARE(form.sock->RemoteHostIP(), QStringLiteral("127.0.0.1"));
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::secondClientRefusedFirstServed()
{
    frmMain& form = *m_form;
    const quint16 port = start();
    auto first = connectServed(port);
    // Turned away at once, without a byte; the first client's line stays, the refusal beneath.
    const Knock second = knock(port, QHostAddress::LocalHost, "id;");
    QVERIFY(second.ended);
    QCOMPARE(second.received, QByteArray());
    QCOMPARE(withoutRefusedPort(form.txtServerStatus->Text()),
             connectedLine(*first) +
                 QStringLiteral("Refused a connection from 127.0.0.1: 1 of 1 clients are "
                                "connected.\r\n"));

    first->write("id;");
    QVERIFY(waitUntil([&] { return form.txtFromClient->Text() == QLatin1String("id;"); }));
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);

    // Once the first has gone, the next one is served.
    first->disconnectFromHost();
    QVERIFY(waitUntil([&] { return form.sock->State() == sckListening; }));
    auto third = connectServed(port);
    QCOMPARE(third->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(form.txtServerStatus->Text(), connectedLine(*third));
}

void tst_Server::clientDataWhileRadioPortClosed()
{
    frmMain& form = *m_form;
    QVERIFY(!form.MSComm1->PortOpen());
    auto client = connectServed(start());

    client->write("id;");
    // The port-closed box comes from data arriving while MSComm1 is closed; the data is still
    // shown in the From Client box.
    QVERIFY(waitUntil([&] { return m_messages->messages.size() == 1; }));
    QCOMPARE(form.txtFromClient->Text(), QStringLiteral("id;"));
    QCOMPARE(m_messages->messages[0].text, kPortClosed);
    QCOMPARE(m_messages->messages[0].style, 16);
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("Serial Port Error"));
    QCOMPARE(form.txtServerStatus->Text(), kNotConnectedToK3);

    // The client stays connected; later data is shown at the end, wherever the caret stands,
    // and every byte value is shown as it came.
    QCOMPARE(form.sock->State(), short(sckConnected));
    // The caret is moved to the start to show that new data is added at the end anyway.
    QTextCursor cursor = form.txtFromClient->textCursor();
    cursor.setPosition(0);
    form.txtFromClient->setTextCursor(cursor);
    const QByteArray display("ai;\xb1\xff;");
    client->write(display);
    QVERIFY(waitUntil([&] { return m_messages->messages.size() == 2; }));
    QCOMPARE(form.txtFromClient->Text(), QStringLiteral("id;") + QString::fromLatin1(display));
    QCOMPARE(form.sock->State(), short(sckConnected));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    // BytesReceived 0 shows the window took every byte out of the socket even though nothing could
    // be sent on.
    QCOMPARE(form.sock->BytesReceived(), 0);
}

void tst_Server::clientCloseListensAgain()
{
    frmMain& form = *m_form;
    const quint16 port = start();
    auto client = connectServed(port);

    // onShow runs when the box is shown, so it records the socket state at that moment. The -1
    // start value would fail the comparison if the box never appeared.
    short stateDuringBox = -1;
    m_messages->onShow = [&](const MessageRecorder::Message&) {
        stateDuringBox = form.sock->State();
    };
    client->disconnectFromHost();
    QVERIFY(waitUntil([&] { return m_messages->messages.size() == 1; }));
    QCOMPARE(m_messages->messages[0].text, kClientClosed);
    QCOMPARE(m_messages->messages[0].style, 0);
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("Disconnected"));
    // Already listening again while the operator reads the box.
    QCOMPARE(stateDuringBox, short(sckListening));
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QCOMPARE(form.sock->LocalPort(), int(port));

    auto next = connectServed(port);
    QCOMPARE(next->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(form.txtServerStatus->Text(), connectedLine(*next));
    next->write("ai;");
    QVERIFY(waitUntil([&] { return form.txtFromClient->Text() == QLatin1String("ai;"); }));
    QCOMPARE(m_messages->messages.size(), 2);
}

void tst_Server::restartDropsClientOnSamePort()
{
    frmMain& form = *m_form;
    const quint16 port = start();
    auto client = connectServed(port);
    form.txtPortNumber->setText(QString::number(freeTcpPort()));

    // Stop Server acts as a restart: it listens again on the old port and ignores the new number
    // in the box. The client is dropped without any box.
    form.cmdStopServer->click();
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.sock->LocalPort(), int(port));
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    // The pause gives a late box time to show up before the empty check.
    QTest::qWait(50);
    QVERIFY(m_messages->messages.isEmpty());

    auto next = connectServed(port);
    QCOMPARE(next->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(form.txtServerStatus->Text(), connectedLine(*next));
}

void tst_Server::restartBeforeStartUsesSystemPort()
{
    frmMain& form = *m_form;
    form.txtFromK3->setText(QStringLiteral("ID017;"));
    // With no start before it, the restart listens on a port the system chooses. It still sets
    // bServerStarted but leaves Data from K3 and RThreshold alone.
    form.cmdStopServer->click();
    QCOMPARE(form.sock->State(), short(sckListening));
    const int port = form.sock->LocalPort();
    QVERIFY(port > 0);
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QVERIFY(form.bServerStarted);
    // Restart leaves the serial receive settings to Start Server.
    QCOMPARE(form.txtFromK3->Text(), QStringLiteral("ID017;"));
    QCOMPARE(form.MSComm1->RThreshold(), short(0));

    // Start Server no longer reads the box: not even a bad number is noticed.
    form.txtPortNumber->setText(QStringLiteral("abc"));
    form.cmdStartServer->click();
    QVERIFY(m_messages->messages.isEmpty());
    QCOMPARE(form.sock->LocalPort(), port);
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.txtFromK3->Text(), QString());
    QCOMPARE(form.MSComm1->RThreshold(), short(1));

    auto client = connectServed(static_cast<quint16>(port));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void tst_Server::socketErrorDropsClientAndListens()
{
    frmMain& form = *m_form;
    const quint16 port = start();
    auto client = connectServed(port);

    // The error is emitted directly, as the socket would emit it. The box text must carry the code
    // as 10050 along with the description.
    emit form.sock->Error(kSckNetworkDown, QStringLiteral("Network dropped connection on reset"));
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages[0].text,
             QStringLiteral("Socket Error 10050: Network dropped connection on reset"));
    QCOMPARE(m_messages->messages[0].style, 0);
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("QuarrowServer"));
    QCOMPARE(form.sock->State(), short(sckListening));
    QCOMPARE(form.sock->LocalPort(), int(port));
    // The dropped client's line gives way to the truth: the server listens again.
    QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));

    auto next = connectServed(port);
    QCOMPARE(next->state(), QAbstractSocket::ConnectedState);
}

void tst_Server::quickCommandsReachRadioInOrder()
{
    sim::SimRadio radio;
    // Same steps as openSimulatedRadio, written inline.
    qputenv("QUARROW_COM7", radio.devicePath().toLocal8Bit());
    frmMain& form = *m_form;
    form.MSComm1->setCommPort(7);
    form.MSComm1->setPortOpen(true);
    qunsetenv("QUARROW_COM7");
    auto client = connectServed(start());

    // The two writes may arrive as one chunk or as two. Waiting for at least 6 bytes covers both
    // cases, and the exact comparison then proves their order.
    client->write("id;");
    client->write("ai;");
    QVERIFY(waitUntil([&] { return radio.received().size() >= 6; }));
    QCOMPARE(radio.received(), QByteArray("id;ai;"));
    QCOMPARE(form.txtFromClient->Text(), QStringLiteral("id;ai;"));
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::busyRadioSlowsClientDown()
{
    StalledRadio radio;
    frmMain& form = *m_form;
    form.MSComm1->setCommPort(7);
    form.MSComm1->setPortOpen(true);
    // StalledRadio keeps the serial output from draining, since nothing reads the master side
    // until the test does.
    auto client = connectServed(start());
    const QByteArray bulk = megabyte();
    client->write(bulk);

    // The radio takes nothing: the window holds back at its limit and the rest stays with the
    // system and the client, instead of piling up in memory.
    QVERIFY(waitUntil([&] { return form.MSComm1->OutBufferCount() > 64 * 1024; }));
    QTest::qWait(300);
    const int queued = form.MSComm1->OutBufferCount();
    QVERIFY2(queued <= 128 * 1024, qPrintable(QString::number(queued)));
    QVERIFY(form.sock->BytesReceived() <= kSockReadBufferSize);
    QVERIFY(form.txtFromClient->Text().size() < 256 * 1024);

    // As the radio takes its bytes, every byte follows, in order.
    QByteArray atRadio;
    // Sampled on every poll, so a brief rise above the limit while draining is also caught.
    int mostQueued = 0;
    QVERIFY(waitUntil(
        [&] {
            mostQueued = qMax(mostQueued, form.MSComm1->OutBufferCount());
            // Each poll drains whatever the terminal holds, which frees room for the window to
            // send more.
            atRadio += radio.read();
            return atRadio.size() >= bulk.size();
        },
        30000));
    QVERIFY(atRadio == bulk);
    QVERIFY2(mostQueued <= 128 * 1024, qPrintable(QString::number(mostQueued)));
    QCOMPARE(form.txtFromClient->Text().size(), bulk.size());
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::heldBackDataMeetsClosedPort()
{
    // The operator closes the port while client data waits for the busy radio: the data meets
    // the closed port as any other would, and the client stays connected.
    StalledRadio radio;
    frmMain& form = *m_form;
    form.MSComm1->setCommPort(7);
    form.MSComm1->setPortOpen(true);
    auto client = connectServed(start());
    client->write(megabyte());
    // Waits until data is both queued for the radio and held back in the socket, so that closing
    // the port meets data still waiting.
    QVERIFY(waitUntil([&] {
        return form.MSComm1->OutBufferCount() > 64 * 1024 && form.sock->BytesReceived() > 0;
    }));

    form.MSComm1->setPortOpen(false);
    QVERIFY(waitUntil([&] { return !m_messages->messages.isEmpty(); }));
    QCOMPARE(m_messages->messages[0].text, kPortClosed);
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("Serial Port Error"));
    QCOMPARE(form.txtServerStatus->Text(), kNotConnectedToK3);
    // All 1048576 bytes must still appear in the From Client box after the port closes.
    QVERIFY(waitUntil([&] { return form.txtFromClient->Text().size() == 1 << 20; }, 30000));
    QCOMPARE(form.sock->State(), short(sckConnected));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void tst_Server::halfClosedClientGetsItsReply()
{
    // A script sends its command and ends its sending side: the reply still comes, then the
    // connection ends the way a client's close does, box included. Ten times running.
    sim::SimRadio radio;
    // Every round uses the same server and the same simulated radio, which answers id; with
    // ID017;.
    openSimulatedRadio(radio);
    frmMain& form = *m_form;
    const quint16 port = start();
    for (int run = 1; run <= 10; ++run) {
        auto client = connectServed(port);
        client->write("id;");
        QVERIFY(client->waitForBytesWritten(2000));
        // Shuts down only the client's sending side on its raw descriptor; the client can still
        // read the reply.
        QCOMPARE(::shutdown(int(client->socketDescriptor()), SHUT_WR), 0);
        QCOMPARE(readUntil(*client, 6), QByteArray("ID017;"));
        QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
        // One Disconnected box per round, so after round n exactly n boxes have been recorded.
        QVERIFY(waitUntil([&] { return m_messages->messages.size() == run; }));
        QCOMPARE(m_messages->messages.last().text, kClientClosed);
        QCOMPARE(m_messages->messages.last().title, QStringLiteral("Disconnected"));
        QCOMPARE(form.sock->State(), short(sckListening));
        QCOMPARE(form.txtServerStatus->Text(), listeningLine(form, port));
    }
    // Each round's reply is appended to Data from K3, giving ten copies joined with no separator.
    QCOMPARE(form.txtFromK3->Text(), QStringLiteral("ID017;").repeated(10));
}

void tst_Server::ncGetsItsReply()
{
    const QString nc = QStandardPaths::findExecutable(QStringLiteral("nc"));
    // The test needs nc with -N, which closes the connection once its input ends; it is skipped
    // when nc is missing.
    if (nc.isEmpty()) QSKIP("nc (netcat-openbsd) is not installed");
    sim::SimRadio radio;
    openSimulatedRadio(radio);
    const quint16 port = start();
    for (int run = 1; run <= 10; ++run) {
        QProcess process;
        // printf sends id; with no newline. The shell process ends once nc has received the reply
        // and closed.
        process.start(QStringLiteral("sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("printf 'id;' | %1 -N 127.0.0.1 %2").arg(nc).arg(port)});
        QVERIFY(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000));
        QCOMPARE(process.readAllStandardOutput(), QByteArray("ID017;"));
        QVERIFY(waitUntil([&] { return m_messages->messages.size() == run; }));
        QCOMPARE(m_messages->messages.last().text, kClientClosed);
    }
}

void tst_Server::returningPhoneReplacesIdleClient()
{
    sim::SimRadio radio;
    openSimulatedRadio(radio);
    frmMain& form = *m_form;
    const quint16 port = start();
    auto first = connectServed(port);
    // Kept so the replacement line can name the first client's port.
    const quint16 firstPort = first->localPort();
    first->write("id;");
    QCOMPARE(readUntil(*first, 6), QByteArray("ID017;"));
    // The phone drops off WiFi: its connection stays, silent.
    QTest::qWait(3200);

    QElapsedTimer clock;
    clock.start();
    // A new connection from the same address must be served within 1 s and take over the window's
    // socket, and the idle first client is closed.
    auto second = connectFrom(QHostAddress::LocalHost, port);
    second->write("id;");
    QCOMPARE(readUntil(*second, 6, 1000), QByteArray("ID017;"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(form.sock->RemotePort(), int(second->localPort()));
    QVERIFY(waitUntil([&] { return first->state() == QAbstractSocket::UnconnectedState; }));
    QVERIFY(form.txtServerStatus->Text().startsWith(connectedLine(*second)));
    QVERIFY2(
        form.txtServerStatus->Text().contains(
            QStringLiteral("Client 127.0.0.1:%1 disconnected (0 of 1 clients): a new connection "
                           "from its address replaced it")
                .arg(firstPort)),
        qPrintable(form.txtServerStatus->Text()));
    QTest::qWait(100);
    // The replacement is reported in the status box only; after a 100 ms pause no box must have
    // appeared.
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::activeClientKeepsItsPlace()
{
    // A client that polls every 200 ms keeps its connection: a second program on the same
    // computer, or another address at any time, gets nothing and disturbs nothing.
    sim::SimRadio radio;
    openSimulatedRadio(radio);
    frmMain& form = *m_form;
    const quint16 port = start();
    auto first = connectServed(port);
    const QString connected = connectedLine(*first);
    int replies = 0;
    QByteArray fromRadio;
    QTimer poll;
    // Writes fa; every 200 ms through the whole test, so the first client is never idle.
    connect(&poll, &QTimer::timeout, this, [&] { first->write("fa;"); });
    connect(first.get(), &QTcpSocket::readyRead, this, [&] {
        fromRadio += first->readAll();
        // Every reply ends in a semicolon, so counting them gives the number of replies received
        // so far.
        replies = int(fromRadio.count(';'));
    });
    poll.start(200);
    // 3.5 s of polling, longer than the 3.2 s idle gap in the replacement test, before the other
    // clients try.
    QTest::qWait(3500);
    // Same address and a different loopback address: both must be closed with nothing received.
    for (const QHostAddress& from :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QStringLiteral("127.0.0.2"))}) {
        const Knock other = knock(port, from, "id;");
        QVERIFY(other.ended);
        QCOMPARE(other.received, QByteArray());
    }
    const int before = replies;
    QTest::qWait(600);
    poll.stop();
    // At 200 ms intervals, 600 ms should bring about three more replies; at least two proves the
    // client was served throughout.
    QVERIFY2(replies >= before + 2, qPrintable(QString::number(replies)));
    // Every reply must be the radio's full frequency answer, with no bytes lost or mixed in.
    QCOMPARE(fromRadio, QByteArray("FA00014060000;").repeated(replies));
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(form.sock->RemotePort(), int(first->localPort()));
    // One line for the episode, not one for each refusal.
    QCOMPARE(withoutRefusedPort(form.txtServerStatus->Text()),
             connected + QStringLiteral("Refused a connection from 127.0.0.1: 1 of 1 clients are "
                                        "connected.\r\n"));
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::addressOutsideAllowListRefused()
{
    // 127.0.0.2 is outside a list of one host; it is turned away even with nobody served.
    frmMain& form = *m_form;
    form.station->setAllowList(*core::AllowList::parse(QStringLiteral("127.0.0.1")));
    const quint16 port = start();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Knock outsider = knock(port, QHostAddress(QStringLiteral("127.0.0.2")), "id;");
        QVERIFY(outsider.ended);
        QCOMPARE(outsider.received, QByteArray());
        QCOMPARE(form.sock->State(), short(sckListening));
    }
    // Three refusals give a single refusal line after the listening line.
    QCOMPARE(withoutRefusedPort(form.txtServerStatus->Text()),
             listeningLine(form, port) +
                 QStringLiteral("Refused a connection from 127.0.0.2: the address is not among "
                                "those allowed to connect.\r\n"));
    auto allowed = connectServed(port);
    QCOMPARE(form.txtServerStatus->Text(), connectedLine(*allowed));
    QVERIFY(m_messages->messages.isEmpty());
}

void tst_Server::allowedAddressesDialogIsRemembered()
{
    frmMain& form = *m_form;
    QCOMPARE(form.station->settings().allow.text(), QStringLiteral("local"));
    QVERIFY(form.mnuServer->actions().contains(form.mnuAllowedAddresses));
    form.mnuAllowedAddresses->trigger();
    QVERIFY(form.allowedAddresses);
    QVERIFY(form.allowedAddresses->isVisible());
    QCOMPARE(form.allowedAddresses->txtAllowed->toPlainText(), QStringLiteral("local"));

    // A mistake is told and changes nothing.
    form.allowedAddresses->txtAllowed->setPlainText(QStringLiteral("local\n10.0.0.0/33"));
    form.allowedAddresses->cmdOK->click();
    QCOMPARE(m_messages->messages.size(), 1);
    QVERIFY2(m_messages->messages[0].text.contains(QStringLiteral("10.0.0.0/33")),
             qPrintable(m_messages->messages[0].text));
    QVERIFY(form.allowedAddresses->isVisible());
    QCOMPARE(form.station->settings().allow.text(), QStringLiteral("local"));

    // A public address is taken only when the operator says so.
    form.allowedAddresses->txtAllowed->setPlainText(QStringLiteral("local\n198.51.100.7/32\n"));
    // The recorder answers No to the confirmation box, so the public address must not be taken.
    m_messages->answer = platform::vbNo;
    form.allowedAddresses->cmdOK->click();
    QCOMPARE(m_messages->messages.size(), 2);
    // The confirmation uses Yes and No buttons with the exclamation icon.
    QCOMPARE(m_messages->messages[1].style, platform::vbYesNo | platform::vbExclamation);
    QVERIFY(form.allowedAddresses->isVisible());
    QCOMPARE(form.station->settings().allow.text(), QStringLiteral("local"));
    m_messages->answer = platform::vbYes;
    form.allowedAddresses->cmdOK->click();
    QVERIFY(
        waitUntil([&] { return !form.allowedAddresses || !form.allowedAddresses->isVisible(); }));
    QCOMPARE(form.station->settings().allow.text(), QStringLiteral("local,198.51.100.7/32"));
    QVERIFY(form.station->settings().allow.allows(QHostAddress(QStringLiteral("198.51.100.7"))));

    // The next run starts with it.
    m_form.reset();
    // A new window reads the setting back from the private settings folder.
    m_form = std::make_unique<frmMain>();
    QCOMPARE(m_form->station->settings().allow.text(), QStringLiteral("local,198.51.100.7/32"));
    // Clears the saved settings so later tests start from the default allow list of local.
    QSettings(QStringLiteral("quarrow-server"), QStringLiteral("quarrow-server")).clear();
}

QTEST_MAIN(tst_Server)
#include "tst_server.moc"
