#pragma once

#include "core/options/Options.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

namespace platform
{
class SignalWatcher;
}
namespace core
{
class RadioLink;
class Station;
} // namespace core

namespace service
{

// The relay without a window, for a machine where nobody watches: the same radio link and
// server as the window's, with messages and status lines as lines on standard error. It listens
// from the start and never gives up on the radio: while the radio is absent, refuses to open or
// does not answer, it tries again, less and less often; when the radio goes away later it starts
// trying again.
class Service : public QObject
{
    Q_OBJECT
public:
    explicit Service(const core::Options& options, QObject* parent = nullptr);
    ~Service() override;

    // Starts listening and the first attempt at the radio. Returns 0 when serving, or the exit
    // code to end with.
    int start();

    static constexpr int kExitServerNotStarted = core::kExitTempFail;
    // Attempts at the radio: the first again after this, doubling up to the last.
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLastRetryMs = 30000;
    // While a client waits for the radio, it is tried at least this often, so that a radio
    // switched on is served within a few seconds however long it was off.
    static constexpr int kClientRetryMs = 3000;

    // Log priorities, as the journal reads them from a line's "<N>" prefix.
    enum Priority { Error = 3, Warning = 4, Info = 6 };
    // Log lines: at most a burst of this many, then one a second, so that a port scan or a
    // flapping line cannot flood the log.
    static constexpr int kLogBurst = 60;

private:
    void tryRadio();
    void onRadioLost();
    void onClientCame();
    void pinDevice();
    QString portName() const;
    QString missingDevice() const;
    // What the link and the server say, boxes included: logged once each while the radio is not
    // verified, every time after. A client's coming and going is logged apart, every time.
    void note(const QString& text, Priority priority);
    void log(const QString& line, Priority priority);
    void shutDown(int signalNumber);

    core::Options m_options;
    core::Station* m_station;
    core::RadioLink* m_link;
    platform::SignalWatcher* m_signals;
    QTimer m_retry;
    int m_retryMs = kFirstRetryMs;

    // The device to open once known: the stable name of what the COM number first resolved to.
    QString m_device;
    int m_comNumber = 0;
    bool m_verified = false;

    // What one attempt at the radio said, logged as one line when it differs from the last.
    bool m_inAttempt = false;
    QStringList m_attempt;
    Priority m_attemptPriority = Info;
    QString m_lastFailure;
    // While the radio is not verified, each message is logged once.
    QSet<QString> m_episode;

    // Standard error is the journal's stream: lines carry their priority.
    bool m_journal = false;
    double m_logTokens = kLogBurst;
    QElapsedTimer m_logClock;
    int m_logLeftOut = 0;
};

} // namespace service
