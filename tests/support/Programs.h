#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The built program `name` ("quarrow-serverd", "quarrow-server"): the build tree keeps the tests
// in <build>/tests and the programs in <build>/src.
QString programPath(const char* name);

// One run of a program, without a display; its standard error is collected as it comes. Ended
// at the end of the test if it is still running, so that no process is left behind: asked
// first, so that it removes what it made (the simulated radio's folder), killed if it hangs.
class Program
{
public:
    explicit Program(const char* name = "quarrow-serverd");
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void start(const QStringList& arguments);
    QProcessEnvironment& environment() { return m_env; }
    QProcess& process() { return m_process; }
    QString errorText() const { return QString::fromLocal8Bit(m_stderr); }
    int lines() const { return int(errorText().count(QLatin1Char('\n'))); }

    // True once the standard error holds `text` `count` times; false when the time passes or the
    // program ends first.
    bool waitForError(const QString& text, int timeoutMs = 10000, int count = 1);
    // Exit code, or -1 when it crashed or did not end in time.
    int waitForExit(int timeoutMs);
    // Asks it to end (SIGTERM) and waits: its exit code, or -1.
    int stop(int timeoutMs = 5000);
    void signal(int number);
    // Resident memory in KiB, from the kernel's view of the process.
    int residentKiB();

private:
    QString m_path;
    QProcessEnvironment m_env;
    QProcess m_process;
    QByteArray m_stderr;
};
