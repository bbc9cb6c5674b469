#pragma once

#include <QObject>

class QSocketNotifier;

namespace platform
{

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop (self-pipe), so that shutting
// down runs the ordinary handlers instead of code inside a signal handler.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace platform
