/*
 * Runs the port-holder helper in a child process and keeps the first line it prints as the answer.
 * release() closes the child's standard input so that it lets go in order. kill() ends it without
 * any cleanup. endedProcessId() starts the helper with no arguments and returns the pid of that
 * child once it has ended.
 */
#include "PortHolder.h"

#include <QDeadlineTimer>

PortHolder::PortHolder(Mode mode, const QString& path)
{
    // Indexed by Mode, so this order must match the enum: Plain, Flock, Exclusive, LockFile.
    static const char* const kModes[] = {"plain", "flock", "excl", "lockfile"};
    m_process.start(QString::fromLocal8Bit(QUARROW_PORT_HOLDER),
                    {QString::fromLatin1(kModes[mode]), path});
    QDeadlineTimer deadline(5000);
    // The wait lasts at most 5 s for one whole line. A child that exits first or stays silent
    // leaves the answer empty, so holds() is false. qMax keeps each wait at 1 ms or more.
    while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning &&
           !deadline.hasExpired())
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    m_answer = QString::fromLocal8Bit(m_process.readLine()).trimmed();
}

PortHolder::~PortHolder()
{
    release();
}

void PortHolder::release()
{
    if (m_process.state() == QProcess::NotRunning) return;
    // The helper holds until its standard input closes. SIGKILL follows only if it has not ended
    // after 5 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void PortHolder::kill()
{
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

qint64 PortHolder::endedProcessId()
{
    QProcess process;
    process.start(QString::fromLocal8Bit(QUARROW_PORT_HOLDER), {}); // a usage error: ends at once
    if (!process.waitForStarted(5000)) return 0;
    const qint64 pid = process.processId();
    process.waitForFinished(5000);
    // Zero when the child did not start, or had not ended within 5 s.
    return process.state() == QProcess::NotRunning ? pid : 0;
}
