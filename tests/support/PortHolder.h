#pragma once

#include <QProcess>
#include <QString>

// Another program holding a device (or a lock file for it), in a process of its own: see
// port-holder.cpp. It holds until release() or destruction; nothing outlives the test.
class PortHolder
{
public:
    enum Mode { Plain, Flock, Exclusive, LockFile };

    PortHolder(Mode mode, const QString& path);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // "ready" while it holds; "busy: ..." when it could not take hold.
    QString answer() const { return m_answer; }
    bool holds() const { return m_answer == QLatin1String("ready"); }
    qint64 pid() const { return m_process.processId(); }
    // Lets go and waits until the process has ended.
    void release();
    // Ends it at once (SIGKILL), as a program killed by the operator or by systemd ends: it lets
    // go of nothing itself. Waits until the process has ended.
    void kill();

    // The pid of a process that has just ended: what a lock file left by a crash names.
    static qint64 endedProcessId();

private:
    QProcess m_process;
    QString m_answer;
};
