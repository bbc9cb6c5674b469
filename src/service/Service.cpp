/*
 * Runs the station without a window: it starts the TCP server first, then keeps trying to open and
 * verify the radio, with a doubling back-off that a waiting client shortens. Message boxes, status
 * lines and client events are all turned into single log lines on stderr, with journal priority
 * prefixes when stderr goes to the journal. During an attempt, notes are gathered into one record
 * (m_inAttempt, m_attempt); while the radio is unverified, repeats are dropped (m_episode). A
 * token bucket in log caps the rate of lines and reports how many were left out.
 */
#include "service/Service.h"

#include "core/radio/RadioLink.h"
#include "core/relay/ClientEvent.h"
#include "core/station/Station.h"
#include "platform/DefaultRoute.h"
#include "platform/DeviceNames.h"
#include "platform/JournalStream.h"
#include "platform/MessageBox.h"
#include "platform/SignalWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <cstdio>
#include <unistd.h>

namespace service
{

namespace
{
// Most messages remembered for logging each once while the radio is not verified.
constexpr int kEpisodeMemory = 64;

// Used both as the server's not-connected wording and as the note logged when the station reports
// it is not connected to the K3.
const char kNotVerified[] = "Not connected to K3: the radio has not answered yet. The service "
                            "keeps trying to open its port; the log says why it has not.";

const char kSharedBy[] = ", shared by up to %1 TCP clients and %2 local ports";
const char kNoDevice[] = "device %1 does not exist";
const char kNoDeviceForCom[] = "no device for COM%1 yet";
const char kPhoneAddress[] = ": the phone should connect to %1 port %2";
const char kOtherAddresses[] = "; also %1";
const char kLinesLeftOut[] = "(%1 log lines left out: too many at once)";

// Where udev keeps names that stay with a USB adapter whatever ttyUSB number it gets.
const char kStableNames[] = "/dev/serial/by-id";

// Only whole CRLF pairs are removed or replaced: "A\r\nB\r\n" becomes "A | B".
QString oneLine(QString text)
{
    while (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    text.replace(QLatin1String("\r\n"), QLatin1String(" | "));
    return text.trimmed();
}

// The name that keeps meaning the same device: a by-id link to it where one exists.
QString stableName(const QString& device)
{
    // canonicalFilePath is empty for a path that does not exist, so a missing device never matches
    // a by-id entry whose target is also gone.
    const QString target = QFileInfo(device).canonicalFilePath();
    const QDir names(QString::fromLatin1(kStableNames));
    // QDir::System admits device entries; without the by-id directory the list is empty and the
    // device name is kept.
    for (const QFileInfo& name : names.entryInfoList(QDir::System | QDir::Files))
        if (!target.isEmpty() && name.canonicalFilePath() == target) return name.filePath();
    return device;
}

QString listeningText(const QHostAddress& address, int port)
{
    // QHostAddress::Any listens on both IPv4 and IPv6, so it is shown as [::].
    const bool dualStack = address == QHostAddress::Any;
    QString host = address.toString();
    if (dualStack)
        host = QStringLiteral("[::]");
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString text = QStringLiteral("Listening on %1:%2").arg(host).arg(port);
    if (address == QHostAddress::AnyIPv4) text += QStringLiteral(" (every IPv4 address)");
    if (dualStack) text += QStringLiteral(" (every IPv4 and IPv6 address)");
    if (address == QHostAddress::AnyIPv6) text += QStringLiteral(" (every IPv6 address)");
    // A specific address is reported alone; only the wildcard addresses go on to suggest where a
    // phone should connect.
    if (address != QHostAddress::AnyIPv4 && !dualStack && address != QHostAddress::AnyIPv6)
        return text;
    // Listening everywhere: say which address a phone on the station's network should use.
    const QList<QHostAddress> addresses =
        platform::phoneAddresses(address != QHostAddress::AnyIPv4);
    if (addresses.isEmpty()) return text;
    // The first of the phone addresses is named as the one to use, and any others follow after ";
    // also".
    text += QString::fromLatin1(kPhoneAddress).arg(addresses.first().toString()).arg(port);
    QStringList others;
    for (qsizetype i = 1; i < addresses.size(); ++i)
        others << addresses[i].toString();
    if (!others.isEmpty())
        text += QString::fromLatin1(kOtherAddresses).arg(others.join(QStringLiteral(", ")));
    return text;
}

QString listeningLine(const core::ListenPoint& point)
{
    return listeningText(point.address, point.port);
}
} // namespace

Service::Service(const core::Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_station(new core::Station(this)),
      m_link(&m_station->radio()), m_signals(new platform::SignalWatcher(this))
{
    m_logClock.start();
    m_journal = platform::isJournalStream(qgetenv("JOURNAL_STREAM"), STDERR_FILENO);
    // The second callback replaces the system's error description with a missing-device message
    // whenever the device path is absent.
    m_link->setWording({[this](const platform::MSComm&) { return portName(); },
                        [this](const platform::Error& error) {
                            const QString missing = missingDevice();
                            return missing.isEmpty() ? error.description : missing;
                        }});
    // Clients are told of by their events, not by status texts or boxes.
    core::ServerWording wording;
    wording.listeningLine = listeningLine;
    wording.notConnectedToK3 = QString::fromLatin1(kNotVerified);
    wording.boxPerClient = false;
    m_station->setServerWording(wording);

    // A critical box counts as an Error only before the server has started, when it means a listen
    // failure; after that it is a Warning.
    platform::setMessageBoxHandler([this](const QString& text, int style, const QString& title) {
        Priority priority = Info;
        // A listen failure ends the run; anything else the service rides out by trying again.
        if (style == platform::vbCritical) priority = m_station->serverStarted() ? Warning : Error;
        note(title + QStringLiteral(": ") + text, priority);
    });
    connect(m_link, &core::RadioLink::statusLine, this,
            [this](const QString& text) { note(text, Info); });
    connect(m_station, &core::Station::listening, this, [this](const QString& line) {
        QString text = oneLine(line);
        if (m_options.shared())
            text += QString::fromLatin1(kSharedBy)
                        .arg(m_options.clients)
                        .arg(m_options.localPorts.size());
        log(text, Info);
    });
    // A client's coming and going is logged whatever state the radio is in.
    connect(m_station, &core::Station::clientEvent, this, [this](const core::ClientEvent& event) {
        log(event.line(), Info);
        if (event.kind == core::ClientEvent::Kind::Came) onClientCame();
    });
    connect(m_station, &core::Station::refusalsCounted, this, [this](int more, int seconds) {
        log(core::ClientEvent::refusalsLine(more, seconds), Info);
    });
    connect(m_station, &core::Station::operatorLine, this,
            [this](const QString& line) { log(oneLine(line), Info); });
    connect(m_station, &core::Station::notConnectedToK3, this,
            [this] { note(QString::fromLatin1(kNotVerified), Info); });
    connect(m_station, &core::Station::radioLost, this, &Service::onRadioLost);
    connect(m_signals, &platform::SignalWatcher::terminationRequested, this, &Service::shutDown);

    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &Service::tryRadio);

    // A value starting with '/' is used as a device path; otherwise "COM5" or "5" gives 5, and
    // anything that is not a number gives 0, so pinDevice never resolves it and openRadio gets
    // COM1 through qMax.
    if (m_options.port.startsWith(QLatin1Char('/')))
        m_device = m_options.port;
    else
        m_comNumber =
            QString(m_options.port).remove(QStringLiteral("COM"), Qt::CaseInsensitive).toInt();
}

Service::~Service()
{
    // Deleted here, not left to QObject child cleanup, which runs only after this body when
    // Service's members are already gone; the handler is then cleared so later boxes no longer
    // reach this object.
    delete m_station;
    platform::setMessageBoxHandler({});
}

int Service::start()
{
    m_station->setSettings(m_options.station());
    // The phone can tell a server that is up from a radio that is not: listen first.
    if (!m_station->startServer()) return kExitServerNotStarted;
    tryRadio();
    return 0;
}

void Service::pinDevice()
{
    // An explicit path or an earlier pin is kept; an unusable COM number leaves m_device empty.
    if (!m_device.isEmpty() || m_comNumber < 1) return;
    // The number is resolved once; later the same device is followed by its stable name, not
    // whatever takes the number while it is away.
    const QString path = platform::devicePathForPort(m_comNumber);
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    m_device = stableName(path);
}

QString Service::missingDevice() const
{
    // An empty result means the device exists, so the wording falls back to the system's
    // description.
    if (m_device.isEmpty()) return QString::fromLatin1(kNoDeviceForCom).arg(m_comNumber);
    if (!QFileInfo::exists(m_device)) return QString::fromLatin1(kNoDevice).arg(m_device);
    return {};
}

void Service::onClientCame()
{
    // A client waits: the radio is tried again soon rather than at the end of a long back-off.
    if (!m_verified && m_retry.isActive() && m_retry.remainingTime() > kClientRetryMs)
        m_retry.start(kClientRetryMs);
}

QString Service::portName() const
{
    // Example: "/dev/serial/by-id/x" linked to /dev/ttyUSB0 is shown as "/dev/serial/by-id/x
    // (/dev/ttyUSB0)".
    if (m_device.isEmpty()) return QStringLiteral("COM%1 (no such device yet)").arg(m_comNumber);
    const QString target = QFileInfo(m_device).canonicalFilePath();
    return target.isEmpty() || target == m_device ? m_device
                                                  : QStringLiteral("%1 (%2)").arg(m_device, target);
}

void Service::tryRadio()
{
    if (m_link->isOpen()) return;
    pinDevice();
    m_link->setDevicePath(m_device);
    // Notes raised inside openRadio are collected into m_attempt instead of being logged one by
    // one.
    m_inAttempt = true;
    m_attempt.clear();
    m_attemptPriority = Info;
    const core::RadioLink::Outcome outcome =
        m_station->openRadio(qMax(1, m_comNumber), [this] { return m_options.settings; });
    m_inAttempt = false;
    const QString record = QStringLiteral("Radio: ") + m_attempt.join(QStringLiteral(" | "));

    if (outcome == core::RadioLink::Outcome::Verified) {
        m_verified = true;
        m_episode.clear();
        m_lastFailure.clear();
        m_retryMs = kFirstRetryMs;
        log(record, m_attemptPriority);
        return;
    }
    // One line for each change, not one for each attempt.
    if (record != m_lastFailure)
        log(record +
                QStringLiteral(" (trying again, at least every %1 s)").arg(kLastRetryMs / 1000),
            qMin(m_attemptPriority, Warning));
    m_lastFailure = record;
    // The delay is started before m_retryMs doubles, so the waits run first, double, quadruple and
    // so on up to kLastRetryMs, capped at kClientRetryMs while clients are connected.
    m_retry.start(m_station->clientCount() > 0 ? qMin(m_retryMs, kClientRetryMs) : m_retryMs);
    m_retryMs = qMin(m_retryMs * 2, kLastRetryMs);
}

void Service::onRadioLost()
{
    m_verified = false;
    // Clearing the remembered lines and the last failure makes the new outage log its messages
    // afresh.
    m_episode.clear();
    m_lastFailure.clear();
    m_retryMs = kFirstRetryMs;
    m_retry.start(m_retryMs);
}

void Service::note(const QString& text, Priority priority)
{
    const QString line = oneLine(text);
    if (line.isEmpty()) return;
    if (m_inAttempt) {
        m_attempt << line;
        m_attemptPriority = qMin(m_attemptPriority, priority);
        return;
    }
    if (!m_verified) {
        if (m_episode.contains(line)) return;
        // Once kEpisodeMemory distinct lines are remembered, newer lines are no longer remembered
        // and are logged every time they recur.
        if (m_episode.size() < kEpisodeMemory) m_episode.insert(line);
    }
    log(line, priority);
}

void Service::log(const QString& line, Priority priority)
{
    // Tokens refill at one per elapsed second up to kLogBurst; each printed line costs one, and a
    // line arriving with less than one token is only counted.
    m_logTokens = qMin<double>(kLogBurst, m_logTokens + m_logClock.restart() / 1000.0);
    if (m_logTokens < 1) {
        ++m_logLeftOut;
        return;
    }
    m_logTokens -= 1;
    const auto prefix = [this](Priority level) {
        return m_journal ? QByteArray("<") + QByteArray::number(int(level)) + '>' : QByteArray();
    };
    // The count of dropped lines is printed before the next line that gets through and costs no
    // token of its own.
    if (m_logLeftOut > 0) {
        std::fprintf(stderr, "%s%s\n", prefix(Warning).constData(),
                     qPrintable(QString::fromLatin1(kLinesLeftOut).arg(m_logLeftOut)));
        m_logLeftOut = 0;
    }
    std::fprintf(stderr, "%s%s\n", prefix(priority).constData(), qPrintable(line));
    std::fflush(stderr);
}

void Service::shutDown(int signalNumber)
{
    log(QStringLiteral("Signal %1: shutting down").arg(signalNumber), Info);
    m_retry.stop();
    // Closing the port releases it, its locks included, for whoever comes next; the local ports'
    // links go too.
    m_link->close();
    m_station->stopServer();
    QCoreApplication::quit();
}

} // namespace service
