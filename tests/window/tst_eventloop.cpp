// The programs run Qt's own event loop, and hand on the environment they were given.
#include "window/EventLoop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTest>
#include <QTimer>

class EventLoopTest : public QObject
{
    Q_OBJECT
private slots:
    void qtsOwnLoopRuns();
    void environmentIsHandedOnUnchanged();
};

void EventLoopTest::qtsOwnLoopRuns()
{
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    QVERIFY(loop);
    QVERIFY2(loop->inherits("QEventDispatcherUNIX"), loop->metaObject()->className());
    bool fired = false;
    QTimer::singleShot(1, [&] { fired = true; });
    QTRY_VERIFY(fired);
}

void EventLoopTest::environmentIsHandedOnUnchanged()
{
    QVERIFY(!qEnvironmentVariableIsSet("QT_NO_GLIB"));
}

int main(int argc, char* argv[])
{
    // As the programs start: nothing in the environment chooses the loop.
    qunsetenv("QT_NO_GLIB");
    window::preferQtEventLoop();
    QApplication application(argc, argv);
    EventLoopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eventloop.moc"
