/*
 * Opens the radio's serial port, proves a K3 answers, and reports serial errors and port events as
 * message boxes and status lines. open sets the port number, line settings and control lines,
 * opens the port, and asks for the radio's identity through askAlone. The relays then use
 * armReceive, write and the queue counters, while MSComm1_OnComm hands received bytes on through
 * dataReceived. Texts that depend on the face come from the Wording, which holds the window's
 * texts until setWording replaces them.
 */
#include "core/radio/RadioLink.h"

#include "core/radio/CommEventMessages.h"
#include "core/radio/RadioReplies.h"

#include "platform/MSComm.h"
#include "platform/MessageBox.h"

#include <QElapsedTimer>
#include <cmath>
#include <ctime>

namespace core
{

namespace
{
const char kIdentify[] = "id;";
const char kK3Identity[] = "ID017;";
const char kAskAutoInfo[] = "ai;";
const char kAutoInfoOn[] = "AI1;";
const char kAutoInfoOff[] = "ai0;";
// The radio answers "id;" well within this; a later answer counts as no radio.
constexpr int kIdentifyPauseMs = 200;
constexpr int kAutoInfoPauseMs = 100;

const char kK3StatusTitle[] = "K3 Status";
const char kK3Connected[] = "K3 is connected and communicating at: ";
const char kK3NotAnswering[] = "Unable to communicate with K3";
const char kAutoInfoTitle[] = "AutoInf Status";
const char kAutoInfoSetOff[] = "AutoInf has been set to AI0 (AutoInf Off)";

const char kSerialErrorTitle[] = "Serial Port Error";
const char kPortHeld[] = "Port is already open. Close other applications using ";
const char kLockFileOfProcess[] = ". Lock file %1 names process %2";
const char kLockFileOfNobody[] =
    ". Lock file %1 names no process: remove it if no program uses the port";
const char kInvalidPort[] = "Invalid COM port number. Select another COM port";
const char kPortClosed[] = "Port is closed. Be sure you are connected to the K3";
const char kOtherSerialError[] = "Serial port error ";

QString trueFalse(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}
} // namespace

// The window names the port by its number, and every invalid number gets the same fixed text,
// whatever the error holds.
RadioLink::Wording RadioLink::windowWording()
{
    return {
        [](const platform::MSComm& port) { return QStringLiteral("COM %1").arg(port.CommPort()); },
        [](const platform::Error&) { return QString::fromLatin1(kInvalidPort); }};
}

// m_port is declared before m_exchange, so the port exists when the exchange binds to it; the port
// is a child of the link and is destroyed with it.
RadioLink::RadioLink(QObject* parent)
    : QObject(parent), m_port(new platform::MSComm(this)), m_exchange(*m_port),
      m_wording(windowWording())
{
    m_port->setObjectName(QStringLiteral("MSComm1"));
    connect(m_port, &platform::MSComm::OnComm, this, &RadioLink::MSComm1_OnComm);
    connect(m_port, &platform::MSComm::DeviceLost, this, &RadioLink::MSComm1_DeviceLost);
    connect(m_port, &platform::MSComm::OutputDrained, this, &RadioLink::outputDrained);
}

RadioLink::~RadioLink() = default;

void RadioLink::setWording(Wording wording)
{
    m_wording = std::move(wording);
}

void RadioLink::status(const QString& text)
{
    // Every status line gets CRLF appended for the status box.
    emit statusLine(text + QStringLiteral("\r\n"));
}

RadioLink::Outcome RadioLink::open(int portNumber, const std::function<QString()>& settings)
{
    // An open port is not reconfigured: a new number or new settings need close() first.
    if (m_port->PortOpen()) return Outcome::AlreadyOpen;
    try {
        // The number is set before the "Port:" line, so portName reads the new one.
        m_port->setCommPort(static_cast<short>(portNumber));
        status(QStringLiteral("Port: ") + m_wording.portName(*m_port));
        // settings() is called inside the try, so a platform::Error it raises is reported like the
        // port's own.
        m_port->setSettings(settings());
        m_port->setDTREnable(false);
        m_port->setRTSEnable(false);
        status(QStringLiteral("Settings: ") + m_port->Settings());

        m_port->setPortOpen(true);
        status(QStringLiteral("Port Open? ") + trueFalse(m_port->PortOpen()));

        // Reports a radio sent before the question are no answer to it.
        m_port->setInBufferCount(0);
        // If hasReply does not find kK3Identity in what arrived within kIdentifyPauseMs, silence
        // included, the port is closed again and NotAnswering is returned.
        if (!hasReply(m_exchange.askAlone(kIdentify, kIdentifyPauseMs), kK3Identity)) {
            platform::MsgBox(QString::fromLatin1(kK3NotAnswering), platform::vbInformation,
                             QString::fromLatin1(kK3StatusTitle));
            m_port->setPortOpen(false);
            status(QStringLiteral("Port Open? False"));
            return Outcome::NotAnswering;
        }
        platform::MsgBox(QString::fromLatin1(kK3Connected) + m_port->Settings(),
                         platform::vbInformation, QString::fromLatin1(kK3StatusTitle));
        status(QStringLiteral("K3 Connected"));
        // Only when the radio reports auto-info on is the off command sent, without a pause;
        // otherwise nothing is written.
        if (hasReply(m_exchange.askAlone(kAskAutoInfo, kAutoInfoPauseMs), kAutoInfoOn)) {
            m_exchange.tellAlone(kAutoInfoOff);
            platform::MsgBox(QString::fromLatin1(kAutoInfoSetOff), platform::vbInformation,
                             QString::fromLatin1(kAutoInfoTitle));
        }
        return Outcome::Verified;
    } catch (const platform::Error& error) {
        // Any platform::Error from the steps above, the exchanges' included, is shown through the
        // serial error report and gives Failed.
        ShowSerialError(error);
        return Outcome::Failed;
    }
}

void RadioLink::close()
{
    // Closing a closed port does nothing, not even a status line.
    if (!m_port->PortOpen()) return;
    m_port->setPortOpen(false);
    status(QStringLiteral("K3 Disconnected"));
}

void RadioLink::ShowSerialError(const platform::Error& error)
{
    QString text;
    switch (error.number) {
    case platform::kErrPortAlreadyOpen: {
        text = QString::fromLatin1(kPortHeld) + m_wording.portName(*m_port);
        // Only a CommError carries lock-file details; a plain Error with this number gets the
        // first sentence alone.
        const auto* comm = dynamic_cast<const platform::CommError*>(&error);
        if (comm && !comm->lockFile.isEmpty())
            text += comm->lockPid ? QString::fromLatin1(kLockFileOfProcess)
                                        .arg(comm->lockFile)
                                        .arg(*comm->lockPid)
                                  : QString::fromLatin1(kLockFileOfNobody).arg(comm->lockFile);
        break;
    }
    case platform::kErrInvalidPortNumber:
        text = m_wording.invalidPort(error);
        break;
    case platform::kErrPortNotOpen:
        text = QString::fromLatin1(kPortClosed);
        break;
    default:
        text = QString::fromLatin1(kOtherSerialError) + error.description;
        break;
    }
    platform::MsgBox(text, platform::vbCritical, QString::fromLatin1(kSerialErrorTitle));
}

void RadioLink::ShowPortClosed()
{
    // A plain Error with kErrPortNotOpen selects the closed-port text in ShowSerialError.
    ShowSerialError(platform::Error(platform::kErrPortNotOpen, QString()));
}

void RadioLink::setDevicePath(const QString& path)
{
    m_port->setDevicePath(path);
}

void RadioLink::requireOpen() const
{
    // Throws a CommError with the same number that ShowSerialError maps to the closed-port text.
    if (!m_port->PortOpen()) throw platform::CommError(platform::kErrPortNotOpen, QString());
}

bool RadioLink::isOpen() const
{
    return m_port->PortOpen();
}

void RadioLink::armReceive()
{
    // A threshold of 1 raises the receive event once any byte is waiting; an InputLen of 0 makes
    // Input() return all waiting bytes.
    m_port->setRThreshold(1);
    m_port->setInputLen(0);
    m_port->setInputMode(0);
}

QUARROW_HOT void RadioLink::write(const QByteArray& bytes)
{
    m_port->setOutput(bytes);
}

qint64 RadioLink::queued() const
{
    return m_port->PortOpen() ? m_port->OutBufferCount() : 0;
}

qint64 RadioLink::backlog() const
{
    if (!m_port->PortOpen()) return 0;
    // The port's count is widened to qint64 before the system's count is added.
    return qint64(m_port->OutBufferCount()) + m_port->SystemOutBufferCount();
}

int RadioLink::baudRate() const
{
    return m_port->BaudRate();
}

void RadioLink::waitUntilSent(int maxMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const qint64 left = backlog();
        const qint64 remaining = maxMs - waited.elapsed();
        // Returns at once when nothing is left or maxMs is used up, so a maxMs of 0 never sleeps.
        if (left <= 0 || remaining <= 0) return;
        // Ten bits a byte: sleep for as long as the line needs for what is left, then look again.
        const int baud = qMax(1, baudRate());
        // The sleep covers what is left at ten bits a byte: 960 bytes at 9600 baud need
        // 960*10000/9600 = 1000 ms. With 300 ms left, the sleep is cut to 300. The result is at
        // least 1 ms, and qMax keeps a zero baud rate from dividing.
        const qint64 ms = qBound<qint64>(1, qint64(std::ceil(left * 10000.0 / baud)), remaining);
        // 1500 ms splits into 1 s and 500,000,000 ns.
        const timespec pause{time_t(ms / 1000), long(ms % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

QUARROW_HOT void RadioLink::MSComm1_OnComm()
{
    const short event = m_port->CommEvent();
    // Received data goes out through dataReceived. Any other event may show a box, but an empty
    // text from commEventMessage shows none.
    if (event == platform::comEvReceive) {
        // A box shown for an earlier event may have let the port close meanwhile.
        if (m_port->PortOpen()) emit dataReceived(m_port->Input());
        return;
    }
    const QString message = commEventMessage(event);
    if (!message.isEmpty()) platform::MsgBox(message, platform::vbOKOnly);
}

// The operator's box and the status line come first, and deviceLost is emitted last.
void RadioLink::MSComm1_DeviceLost(const QString& description)
{
    platform::MsgBox(description, platform::vbCritical, QString::fromLatin1(kSerialErrorTitle));
    status(QStringLiteral("Port Open? False"));
    emit deviceLost();
}

} // namespace core
