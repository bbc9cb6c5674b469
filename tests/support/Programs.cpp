/*
 * Runs a built program under QProcess with a trimmed environment and collects its standard error
 * through the readyRead signal. The wait helpers poll through waitUntil, which processes events,
 * so that signal can fire. start() applies the environment held at that moment, so any change made
 * through environment() must come before it.
 */
#include "Programs.h"

#include "Recorders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <csignal>

QString programPath(const char* name)
{
    // Resolved from the test binary's folder, for example <build>/tests/../src/quarrow-serverd.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../src/") + QLatin1String(name));
}

Program::Program(const char* name) : m_path(programPath(name))
{
    m_env = QProcessEnvironment::systemEnvironment();
    // Removed so the program inherits no display or journal stream from the test's own session.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM"})
        m_env.remove(QString::fromLatin1(variable));
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_stderr += m_process.readAllStandardError(); });
}

Program::~Program()
{
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (m_process.waitForFinished(5000)) return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

void Program::start(const QStringList& arguments)
{
    m_process.setProcessEnvironment(m_env);
    m_process.start(m_path, arguments);
}

bool Program::waitForError(const QString& text, int timeoutMs, int count)
{
    const auto seen = [&] { return errorText().count(text) >= count; };
    // The program's end also stops the wait, so seen() is checked again: text that came in during
    // the last pass still counts.
    return waitUntil([&] { return seen() || m_process.state() == QProcess::NotRunning; },
                     timeoutMs) &&
           seen();
}

int Program::waitForExit(int timeoutMs)
{
    if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs)) return -1;
    // Drains standard error that arrived after the last signal, so errorText() is complete once
    // the program has exited.
    m_stderr += m_process.readAllStandardError();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

int Program::stop(int timeoutMs)
{
    m_process.terminate();
    return waitForExit(timeoutMs);
}

void Program::signal(int number)
{
    ::kill(pid_t(m_process.processId()), number);
}

int Program::residentKiB()
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toInt();
    return -1;
}
