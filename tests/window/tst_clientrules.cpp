// The rules for TCP clients, one table run against both faces (quarrow-serverd as a program of
// its own, the window in this process), each serving one client byte for byte or two sharing the
// radio. A rule kept in one face or mode only fails the rows of the others.
#include "Clients.h"
#include "Programs.h"
#include "Recorders.h"
#include "Station.h"
#include "core/relay/AllowList.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "sim/SimRadio.h"
#include "window/frmSharedMode.h"
#include "window/widgets/TextBox.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace
{

const QByteArray kIdReply = "ID017;";
const QHostAddress kHome(QStringLiteral("127.0.0.1"));
const QHostAddress kOutsider(QStringLiteral("127.0.0.2"));
const QHostAddress kStranger(QStringLiteral("127.0.0.3"));

// What a face is asked to serve.
struct Setup {
    QString allow; // empty: the default, which lets every loopback address in
    int clients = 1;
    bool radioOpen = true; // the window: Open Port clicked before Start Server
    QString device;        // the service: this radio instead of the simulated one
};

// One face of the station, serving on a loopback port.
class Face
{
public:
    virtual ~Face() = default;
    // Serving, with the radio verified where it answers; false when it did not start.
    virtual bool start(const Setup& setup) = 0;
    virtual quint16 port() const = 0;
    // Everything the operator was told so far, in order.
    virtual QString told() const = 0;
    // What reached the radio, where this process can see it.
    virtual std::optional<QByteArray> radioReceived() const { return std::nullopt; }
    // Ends serving; false when it did not end cleanly.
    virtual bool stop() = 0;
};

class ServiceFace final : public Face
{
public:
    bool start(const Setup& setup) override
    {
        m_port = freeTcpPort();
        QStringList arguments{"--listen", "127.0.0.1", "--tcp-port", QString::number(m_port)};
        if (setup.device.isEmpty())
            arguments << "--simulate-radio";
        else
            arguments << "--port" << setup.device;
        if (setup.clients > 1) arguments << "--clients" << QString::number(setup.clients);
        if (!setup.allow.isEmpty()) arguments << "--allow" << setup.allow;
        m_run.start(arguments);
        // A radio that does not answer yet still leaves the service listening.
        return m_run.waitForError(setup.device.isEmpty() ? QStringLiteral("K3 Connected")
                                                         : QStringLiteral("Listening on"),
                                  20000);
    }
    quint16 port() const override { return m_port; }
    QString told() const override { return m_run.errorText(); }
    bool stop() override { return m_run.stop() == 0; }

private:
    Program m_run;
    quint16 m_port = 0;
};

class WindowFace final : public Face
{
public:
    bool start(const Setup& setup) override
    {
        m_station = std::make_unique<Station>();
        frmMain& window = *m_station->window;
        // The status box keeps only the latest line beneath the status: each text it showed is
        // kept here.
        QObject::connect(window.txtServerStatus, &QPlainTextEdit::textChanged, &window, [this] {
            const QString text = m_station->window->txtServerStatus->Text();
            if (!text.isEmpty() && (m_shown.isEmpty() || m_shown.last() != text)) m_shown << text;
        });
        const auto allow =
            core::AllowList::parse(setup.allow.isEmpty() ? QStringLiteral("local") : setup.allow);
        if (!allow) return false;
        window.station->setAllowList(*allow);
        if (setup.radioOpen) {
            window.cmdOpenPort_Click();
            if (!window.MSComm1->PortOpen()) return false;
        }
        m_station->radio->clearReceived();
        m_station->messages->messages.clear();
        frmSharedMode::save({setup.clients, {}});
        m_port = freeTcpPort();
        window.txtPortNumber->setText(QString::number(m_port));
        window.cmdStartServer_Click();
        frmSharedMode::save({});
        return window.station->serverStarted() && window.station->capacity() == setup.clients;
    }
    quint16 port() const override { return m_port; }
    QString told() const override
    {
        if (!m_station) return m_toldBeforeStop;
        QString text = m_shown.join(QLatin1Char('\n'));
        for (const MessageRecorder::Message& box : m_station->messages->messages)
            text += QStringLiteral("\nBox \"%1\" (style %2): %3")
                        .arg(box.title)
                        .arg(box.style)
                        .arg(box.text);
        return text;
    }
    std::optional<QByteArray> radioReceived() const override
    {
        return m_station->radio->received();
    }
    bool stop() override
    {
        m_station->window->Form_Unload();
        m_toldBeforeStop = told();
        m_station.reset();
        return true;
    }

private:
    std::unique_ptr<Station> m_station;
    QStringList m_shown;
    QString m_toldBeforeStop;
    quint16 m_port = 0;
};

enum class Rule {
    OutsideTheAllowedAddresses,
    HalfClosedGetsItsReply,
    NewcomerTakesASilentPlace,
    ClosedRadioPortIsTold,
    RadioSilentAtStart,
    ConnectAndCloseLogged,
};

// A peer that vanishes without a FIN needs a network namespace (root) and the keepalive's 25 s
// or more: it is not among these rows.
struct RuleName {
    Rule rule;
    const char* name;
};
const RuleName kRules[] = {
    {Rule::OutsideTheAllowedAddresses, "outside the allowed addresses"},
    {Rule::HalfClosedGetsItsReply, "half-closed client gets its reply"},
    {Rule::NewcomerTakesASilentPlace, "newcomer takes a silent client's place"},
    {Rule::ClosedRadioPortIsTold, "closed radio port is told"},
    {Rule::RadioSilentAtStart, "radio silent 25 s at the start"},
    {Rule::ConnectAndCloseLogged, "connect and close logged"},
};

bool applies(Rule rule, bool service, int clients)
{
    switch (rule) {
    case Rule::ClosedRadioPortIsTold:
        // The service has no Open Port: it keeps trying the radio by itself.
        return !service;
    case Rule::RadioSilentAtStart:
        // The window verifies the radio when the operator opens the port, not behind a client.
        return service;
    case Rule::ConnectAndCloseLogged:
        // The window's one-client status keeps the words it always had.
        return service || clients > 1;
    default:
        return true;
    }
}

// Sends `command` and reads until the identity reply is among what came, or the time passes.
QByteArray ask(QTcpSocket& client, const QByteArray& command, int timeoutMs = 5000)
{
    QByteArray reply;
    client.write(command);
    waitUntil(
        [&] {
            reply += client.readAll();
            return reply.contains(kIdReply) || client.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    return reply;
}

QString nameOf(const QTcpSocket& client)
{
    return QStringLiteral("127.0.0.1:%1").arg(client.localPort());
}

} // namespace

class ClientRulesTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void clientRule_data();
    void clientRule();

private:
    void outsideTheAllowedAddresses(Face& face);
    void halfClosedGetsItsReply(Face& face);
    void newcomerTakesASilentPlace(Face& face, int clients);
    void closedRadioPortIsTold(Face& face);
    void radioSilentAtStart(Face& face, sim::SimRadio& radio);
    void connectAndCloseLogged(Face& face, int clients);

    std::unique_ptr<PrivateSettings> m_settings;
    std::unique_ptr<Face> m_face;
};

void ClientRulesTest::initTestCase()
{
    QVERIFY(QFileInfo(programPath("quarrow-serverd")).isExecutable());
    // The window's remembered choices stay in a folder of this run, whatever else runs alongside.
    m_settings = std::make_unique<PrivateSettings>();
    QVERIFY(QSettings(QStringLiteral("quarrow-server"), QStringLiteral("quarrow-server"))
                .fileName()
                .startsWith(m_settings->path()));
}

void ClientRulesTest::cleanup()
{
    m_face.reset();
    frmSharedMode::save({});
}

void ClientRulesTest::clientRule_data()
{
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<bool>("service");
    QTest::addColumn<int>("clients");
    for (const RuleName& rule : kRules)
        for (const bool service : {true, false})
            for (const int clients : {1, 2})
                if (applies(rule.rule, service, clients))
                    QTest::addRow("%s, %s, %d client%s", rule.name, service ? "service" : "window",
                                  clients, clients > 1 ? "s" : "")
                        << rule.rule << service << clients;
}

void ClientRulesTest::clientRule()
{
    QFETCH(Rule, rule);
    QFETCH(bool, service);
    QFETCH(int, clients);
    Setup setup;
    setup.clients = clients;
    std::unique_ptr<sim::SimRadio> silentRadio;
    if (rule == Rule::OutsideTheAllowedAddresses) setup.allow = QStringLiteral("127.0.0.1/32");
    if (rule == Rule::ClosedRadioPortIsTold) setup.radioOpen = false;
    if (rule == Rule::RadioSilentAtStart) {
        silentRadio = std::make_unique<sim::SimRadio>();
        silentRadio->setSilent(true);
        setup.device = silentRadio->devicePath();
    }
    if (service)
        m_face = std::make_unique<ServiceFace>();
    else
        m_face = std::make_unique<WindowFace>();
    QVERIFY2(m_face->start(setup), qPrintable(m_face->told()));

    switch (rule) {
    case Rule::OutsideTheAllowedAddresses:
        outsideTheAllowedAddresses(*m_face);
        break;
    case Rule::HalfClosedGetsItsReply:
        halfClosedGetsItsReply(*m_face);
        break;
    case Rule::NewcomerTakesASilentPlace:
        newcomerTakesASilentPlace(*m_face, clients);
        break;
    case Rule::ClosedRadioPortIsTold:
        closedRadioPortIsTold(*m_face);
        break;
    case Rule::RadioSilentAtStart:
        radioSilentAtStart(*m_face, *silentRadio);
        break;
    case Rule::ConnectAndCloseLogged:
        connectAndCloseLogged(*m_face, clients);
        break;
    }
    if (QTest::currentTestFailed()) return;
    // Ended before the radio it talks to.
    QVERIFY2(m_face->stop(), qPrintable(m_face->told()));
}

void ClientRulesTest::outsideTheAllowedAddresses(Face& face)
{
    const Knock outsider = knock(face.port(), kOutsider, "id;FA;");
    QVERIFY(outsider.ended);
    QCOMPARE(outsider.received, QByteArray());
    const QRegularExpression refused(QStringLiteral(
        "Refused a connection from 127\\.0\\.0\\.2:\\d+: the address is not among those allowed "
        "to connect\\."));
    QVERIFY2(waitUntil([&] { return refused.match(face.told()).hasMatch(); }),
             qPrintable(face.told()));
    // An allowed address is served all along: the refusal was the rule, not a server not up.
    auto insider = connectFrom(kHome, face.port());
    QCOMPARE(ask(*insider, "id;"), kIdReply);
    if (const auto received = face.radioReceived())
        QVERIFY2(!received->contains("FA;"), received->constData());
}

void ClientRulesTest::halfClosedGetsItsReply(Face& face)
{
    // A command and the end of sending, as printf 'id;' | nc -N sends it.
    auto client = connectFrom(kHome, face.port());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    client->write("id;");
    QVERIFY(client->waitForBytesWritten(2000));
    QCOMPARE(::shutdown(int(client->socketDescriptor()), SHUT_WR), 0);
    QCOMPARE(readUntil(*client, kIdReply.size(), 5000), kIdReply);
    // Then the connection ends, as a client's close ends it.
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
}

void ClientRulesTest::newcomerTakesASilentPlace(Face& face, int clients)
{
    std::vector<std::unique_ptr<QTcpSocket>> placed;
    for (int i = 0; i < clients; ++i) {
        placed.push_back(connectFrom(kHome, face.port()));
        QCOMPARE(placed.back()->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(ask(*placed.back(), "id;"), kIdReply);
    }
    // The last one falls silent, in the last place; the others poll as a phone does.
    QTcpSocket& silent = *placed.back();
    const QString silentName = nameOf(silent);
    std::vector<QByteArray> polled(placed.size() - 1);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        for (size_t i = 0; i < polled.size(); ++i) {
            polled[i] += placed[i]->readAll();
            placed[i]->write("fa;");
        }
    });
    poll.start(200);
    QTest::qWait(3500);

    // Another address takes no place, not even a silent client's.
    const Knock stranger = knock(face.port(), kStranger, "id;");
    QVERIFY(stranger.ended);
    QCOMPARE(stranger.received, QByteArray());
    const QRegularExpression turnedAway(
        QStringLiteral("Refused a connection from 127\\.0\\.0\\.3:\\d+: %1 of %1 clients are "
                       "connected\\.")
            .arg(clients));
    QVERIFY2(waitUntil([&] { return turnedAway.match(face.told()).hasMatch(); }),
             qPrintable(face.told()));

    // A newcomer from its address, as a phone back on WiFi.
    QElapsedTimer clock;
    clock.start();
    auto newcomer = connectFrom(kHome, face.port());
    QCOMPARE(newcomer->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(ask(*newcomer, "id;", 1000), kIdReply);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
    const QRegularExpression replaced(
        QStringLiteral("Client %1 disconnected \\(%2 of %3 clients\\): a new connection from its "
                       "address replaced it after \\d+ s of silence")
            .arg(QRegularExpression::escape(silentName))
            .arg(clients - 1)
            .arg(clients));
    QVERIFY2(waitUntil([&] { return replaced.match(face.told()).hasMatch(); }),
             qPrintable(face.told()));
    // Neither a close nor a box is told for it: it did not close, and it returns.
    const QRegularExpression closed(QStringLiteral("Client %1 disconnected \\([^)]*\\): it closed")
                                        .arg(QRegularExpression::escape(silentName)));
    QVERIFY2(!closed.match(face.told()).hasMatch(), qPrintable(face.told()));
    QVERIFY2(!face.told().contains(QStringLiteral("Box \"")), qPrintable(face.told()));

    // The others keep their places and their replies.
    std::vector<qsizetype> before;
    for (const QByteArray& replies : polled)
        before.push_back(replies.size());
    QVERIFY(waitUntil([&] {
        for (size_t i = 0; i < polled.size(); ++i)
            if (polled[i].size() <= before[i] + 1) return false;
        return true;
    }));
    poll.stop();
    for (size_t i = 0; i < polled.size(); ++i) {
        QVERIFY2(polled[i].startsWith("FA"), polled[i].constData());
        QCOMPARE(placed[i]->state(), QAbstractSocket::ConnectedState);
        QVERIFY(ask(*placed[i], "id;").endsWith(kIdReply));
    }
}

void ClientRulesTest::closedRadioPortIsTold(Face& face)
{
    auto client = connectFrom(kHome, face.port());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    client->write("fa;");
    const QString box = QStringLiteral("Box \"Serial Port Error\" (style 16): Port is closed. Be "
                                       "sure you are connected to the K3");
    const QString status = QStringLiteral(
        "Not connected to K3. Restart Server and Open Port. Then tap Connect in Corvane.");
    QVERIFY2(waitUntil([&] { return face.told().contains(box); }), qPrintable(face.told()));
    QVERIFY2(waitUntil([&] { return face.told().contains(status); }), qPrintable(face.told()));
}

void ClientRulesTest::radioSilentAtStart(Face& face, sim::SimRadio& radio)
{
    auto client = connectFrom(kHome, face.port());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    // The silence is what the rule is about: the service backs off meanwhile.
    QTest::qWait(25000);
    QVERIFY2(!face.told().contains(QStringLiteral("K3 Connected")), qPrintable(face.told()));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);

    radio.setSilent(false);
    QElapsedTimer served;
    served.start();
    QByteArray reply;
    QVERIFY2(waitUntil(
                 [&] {
                     client->write("id;");
                     QTest::qWait(100);
                     reply += client->readAll();
                     return reply.contains(kIdReply);
                 },
                 10000),
             qPrintable(face.told()));
    QVERIFY2(served.elapsed() < 5000, qPrintable(QString::number(served.elapsed())));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void ClientRulesTest::connectAndCloseLogged(Face& face, int clients)
{
    for (int cycle = 1; cycle <= 2; ++cycle) {
        auto client = connectFrom(kHome, face.port());
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        const QString came = QStringLiteral("Client %1 connected (1 of %2 clients)")
                                 .arg(nameOf(*client))
                                 .arg(clients);
        QVERIFY2(waitUntil([&] { return face.told().contains(came); }), qPrintable(face.told()));
        const QString left =
            QStringLiteral("Client %1 disconnected (0 of %2 clients): it closed the connection")
                .arg(nameOf(*client))
                .arg(clients);
        client->disconnectFromHost();
        QVERIFY2(waitUntil([&] { return face.told().contains(left); }), qPrintable(face.told()));
        QCOMPARE(face.told().count(came), 1);
        QCOMPARE(face.told().count(left), 1);
    }
}

QTEST_MAIN(ClientRulesTest)
#include "tst_clientrules.moc"
