// Shared mode in the window: chosen under the Server menu, remembered, and used by Start Server,
// with the clients in the server status; real TCP clients on loopback, the simulated radio.
#include "Recorders.h"
#include "Station.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "window/frmSharedMode.h"
#include "window/widgets/TextBox.h"

#include <QAction>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

class SharedModeTest : public QObject, private StationFixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void chosenUnderTheServerMenuAndRemembered();
    void mistakesAreToldAndNothingIsRemembered_data();
    void mistakesAreToldAndNothingIsRemembered();
    void startServerSharesTheRadio();
    void withoutSharedModeOneClientIsServedAsBefore();
    void commandTesterIsOneMoreClient();
    void dialogTakesThePortItServes();

private:
    frmSharedMode* openBox();
    std::unique_ptr<QTcpSocket> connectClient(int count);

    QTemporaryDir m_dir;
    std::unique_ptr<PrivateSettings> m_settings;
    quint16 m_port = 0;
};

void SharedModeTest::initTestCase()
{
    // Created once for the whole run and kept until the test case ends.
    m_settings = std::make_unique<PrivateSettings>();
}

void SharedModeTest::init()
{
    // Clears the remembered shared mode, so each test starts with one client and no local ports
    // unless it saves its own.
    frmSharedMode::save({});
    makeStation();
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    m_radio->clearReceived();
    m_messages->messages.clear();
    // Each test serves on a TCP port found free, written where Start Server reads it.
    m_port = freeTcpPort();
    m_window->txtPortNumber->setText(QString::number(m_port));
}

void SharedModeTest::cleanup()
{
    dropStation();
    // Clears the saved choice again, so nothing a test remembered reaches the next test.
    frmSharedMode::save({});
}

frmSharedMode* SharedModeTest::openBox()
{
    m_window->mnuSharedMode->trigger();
    // The menu action creates the box as a child of the window; it is found by its object name.
    return m_window->findChild<frmSharedMode*>(QStringLiteral("frmSharedMode"));
}

std::unique_ptr<QTcpSocket> SharedModeTest::connectClient(int count)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    // Returns null when the station's client count does not reach count, so the caller's QVERIFY
    // fails instead of using a socket that was never counted.
    if (!waitUntil([&] { return m_window->station->clientCount() == count; })) return nullptr;
    return client;
}

void SharedModeTest::chosenUnderTheServerMenuAndRemembered()
{
    QVERIFY(m_window->mnuServer->actions().contains(m_window->mnuSharedMode));
    QPointer<frmSharedMode> box = openBox();
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->spnClients->value(), 1);
    box->spnClients->setValue(3);
    const QString path = m_dir.filePath(QStringLiteral("k3"));
    // Two spaces between the paths still give two ports; the next box shows them joined by one
    // space.
    box->txtLocalPorts->setText(path + QStringLiteral("  /tmp/logger"));
    box->cmdOK->click();
    // OK closes and destroys the box; the QPointer turns null once it is gone.
    QVERIFY(waitUntil([&] { return !box; }));
    const frmSharedMode::Settings settings = frmSharedMode::load();
    QCOMPARE(settings.clients, 3);
    QCOMPARE(settings.localPorts, (QStringList{path, QStringLiteral("/tmp/logger")}));
    // The next box shows what was remembered.
    box = openBox();
    QCOMPARE(box->spnClients->value(), 3);
    QCOMPARE(box->txtLocalPorts->text(), path + QStringLiteral(" /tmp/logger"));
    QVERIFY(m_messages->messages.isEmpty());
}

void SharedModeTest::mistakesAreToldAndNothingIsRemembered_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<QString>("ports");
    // Each row has one mistake; the box must show exactly one message, stay open and remember
    // nothing.
    QTest::newRow("more than 8") << 8 << "/tmp/a";
    QTest::newRow("relative path") << 1 << "k3";
    QTest::newRow("twice") << 2 << "/tmp/a /tmp/a";
}

void SharedModeTest::mistakesAreToldAndNothingIsRemembered()
{
    QFETCH(int, clients);
    QFETCH(QString, ports);
    frmSharedMode* box = openBox();
    box->spnClients->setValue(clients);
    box->txtLocalPorts->setText(ports);
    box->cmdOK->click();
    QCOMPARE(m_messages->messages.size(), 1);
    QVERIFY(box->isVisible());
    QVERIFY(!frmSharedMode::load().shared());
}

void SharedModeTest::startServerSharesTheRadio()
{
    const QString path = m_dir.filePath(QStringLiteral("k3"));
    // Two TCP clients plus one local port give the "of 3" in the status.
    frmSharedMode::save({2, {path}});
    m_window->cmdStartServer_Click();
    QVERIFY(m_window->station->isShared());
    // Start Server makes the local port as a symbolic link at the chosen path.
    QVERIFY(QFileInfo(path).isSymLink());
    auto first = connectClient(1);
    auto second = connectClient(2);
    QVERIFY(first && second);
    // A local port counts once a program has it open.
    QVERIFY(m_window->txtServerStatus->Text().contains(QStringLiteral("2 of 3 clients")));
    // Opening the link as a program would counts it as the third client; closing it drops the
    // count back to 2.
    const int program = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(program >= 0);
    QVERIFY(waitUntil([&] { return m_window->station->clientCount() == 3; }));
    const QString status = m_window->txtServerStatus->Text();
    QVERIFY2(status.contains(QStringLiteral("Shared mode: 3 of 3 clients connected\r\n")),
             qPrintable(status));
    QVERIFY(status.contains(path));
    QVERIFY(status.contains(QStringLiteral("127.0.0.1:%1").arg(first->localPort())));
    QVERIFY(status.contains(QStringLiteral("127.0.0.1:%1").arg(second->localPort())));
    ::close(program);
    QVERIFY(waitUntil([&] { return m_window->station->clientCount() == 2; }));

    // Each client must get the reply to its own command: FA for the first, MD for the second.
    first->write("fa;");
    second->write("md;");
    QByteArray a, b;
    QVERIFY(waitUntil([&] {
        a += first->readAll();
        b += second->readAll();
        return a.endsWith(';') && b.endsWith(';');
    }));
    QVERIFY(a.startsWith("FA"));
    QVERIFY(b.startsWith("MD"));
    // The monitor shows the commands as written to the radio, and the radio's bytes once.
    QVERIFY(m_window->txtFromClient->Text().contains(QStringLiteral("fa;")));
    // The radio's reply bytes, as the first client received them, appear in the monitor.
    QVERIFY(m_window->txtFromK3->Text().contains(QString::fromLatin1(a)));

    // The command tester's reply is its own: no client gets it.
    m_window->txtK3Command->setText(QStringLiteral("k3"));
    m_window->cmdSendCommand_Click();
    // Reads the command tester's reply, then waits 100 ms to show the radio's answer was not
    // forwarded to the client.
    QVERIFY(m_window->txtK3Response->Text().contains(QStringLiteral("k3; K30;")));
    QTest::qWait(100);
    QCOMPARE(first->readAll(), QByteArray());

    // Dropping a client updates the status to 1 of 3.
    second.reset();
    QVERIFY(waitUntil([&] {
        return m_window->txtServerStatus->Text().contains(QStringLiteral("1 of 3 clients"));
    }));
    // Unloading the form removes the link.
    m_window->Form_Unload();
    QVERIFY(!QFileInfo(path).isSymLink());
    QVERIFY(m_messages->messages.isEmpty());
}

void SharedModeTest::withoutSharedModeOneClientIsServedAsBefore()
{
    m_window->cmdStartServer_Click();
    QVERIFY(!m_window->station->isShared());
    QVERIFY(m_window->txtServerStatus->Text().startsWith(QStringLiteral("Listening on ")));
}

// The tester's command goes in turn with the clients' and its reply is its own; its pause holds
// only itself: a client polling all the while loses no reply and never waits long.
void SharedModeTest::commandTesterIsOneMoreClient()
{
    // Shared mode with two clients and no local port.
    frmSharedMode::save({2, {}});
    m_window->cmdStartServer_Click();
    QVERIFY(m_window->station->isShared());
    auto client = connectClient(1);
    QVERIFY(client);
    int asked = 0;
    int answered = 0;
    qint64 longestMs = 0;
    QByteArray foreign;
    QByteArray pending;
    QElapsedTimer since;
    QTimer poll;
    // A new "fa;" goes out only when every earlier one is answered, so asked - answered is at most
    // 1 and since times the newest request.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (answered < asked) return;
        client->write("fa;");
        client->flush();
        since.start();
        ++asked;
    });
    // Replies are split at each ';', since one read can hold several or part of one; any reply not
    // starting with FA went to the wrong reader.
    connect(client.get(), &QTcpSocket::readyRead, this, [&] {
        pending += client->readAll();
        for (qsizetype end = pending.indexOf(';'); end >= 0; end = pending.indexOf(';')) {
            const QByteArray reply = pending.left(end + 1);
            pending.remove(0, end + 1);
            if (!reply.startsWith("FA")) foreign += reply;
            ++answered;
            longestMs = qMax(longestMs, since.elapsed());
        }
    });
    poll.start(50);
    for (int click = 0; click < 5; ++click) {
        // An empty command box sends "id;", as the expected "id; ID017;" lines show.
        m_window->txtK3Command->clear();
        m_window->cmdSendCommand_Click();
        QTest::qWait(600);
    }
    poll.stop();
    QVERIFY(waitUntil([&] { return answered == asked; }));
    QCOMPARE(m_window->txtK3Response->Text(), QStringLiteral("id; ID017;\r\n").repeated(5));
    QCOMPARE(foreign, QByteArray());
    // Five clicks with 600 ms waits give about 3000 ms, room for up to 60 polls at 50 ms; at least
    // 30 polls and no reply slower than 300 ms show the tester's pauses did not hold the client.
    QVERIFY2(asked >= 30, qPrintable(QString::number(asked)));
    QVERIFY2(longestMs < 300, qPrintable(QString::number(longestMs)));
    QVERIFY(m_messages->messages.isEmpty());
}

// The link of a local port that this program serves is its own, not something in the way.
void SharedModeTest::dialogTakesThePortItServes()
{
    const QString path = m_dir.filePath(QStringLiteral("k3"));
    frmSharedMode::save({2, {path}});
    m_window->cmdStartServer_Click();
    // The link exists before the box opens; the box lists that same path and accepts it with no
    // message.
    QVERIFY(QFileInfo(path).isSymLink());
    QPointer<frmSharedMode> box = openBox();
    QVERIFY(box);
    QCOMPARE(box->txtLocalPorts->text(), path);
    box->cmdOK->click();
    QVERIFY(waitUntil([&] { return !box; }));
    QVERIFY(m_messages->messages.isEmpty());
    m_window->Form_Unload();
    // The link goes with the form, as in startServerSharesTheRadio.
    QVERIFY(!QFileInfo(path).isSymLink());
}

QTEST_MAIN(SharedModeTest)
#include "tst_sharedmode.moc"
