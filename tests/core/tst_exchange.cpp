// Write, pause, read: the one exchange the check on opening, the command tester and the settings
// readout share, against the simulated radio on a pseudo-terminal and without a window.
#include "Recorders.h"
#include "core/radio/RadioExchange.h"
#include "platform/MSComm.h"
#include "sim/SimRadio.h"

#include <QTest>
#include <memory>

class ExchangeTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void askWritesPausesAndReadsTheAnswer();
    void askReturnsWhatWasWaitingFirst();
    void tellPausesOnlyWhenAsked_data();
    void tellPausesOnlyWhenAsked();
    void closedPortRaisesBeforeAnyPause_data();
    void closedPortRaisesBeforeAnyPause();

private:
    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<PauseRecorder> m_pauses;
    std::unique_ptr<platform::MSComm> m_port;
};

void ExchangeTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    // Real pauses: the radio answers on its own thread while the exchange waits.
    m_pauses = std::make_unique<PauseRecorder>();
    m_port = std::make_unique<platform::MSComm>();
    m_port->setDevicePath(m_radio->devicePath());
    m_port->setSettings(QStringLiteral("38400,N,8,1"));
    m_port->setPortOpen(true);
}

void ExchangeTest::cleanup()
{
    m_port.reset();
    m_pauses.reset();
    m_radio.reset();
}

void ExchangeTest::askWritesPausesAndReadsTheAnswer()
{
    core::RadioExchange radio(*m_port);
    QCOMPARE(radio.ask("id;", 200), QByteArray("ID017;"));
    QCOMPARE(m_radio->received(), QByteArray("id;"));
    QCOMPARE(m_pauses->pauses, QList<int>{200});
}

void ExchangeTest::askReturnsWhatWasWaitingFirst()
{
    // A report the radio sent by itself, bit 7 set in one byte as on its display, stands in front
    // of the answer: the exchange reads everything and keeps every byte.
    const QByteArray report("DS\xb3"
                            "14.060;",
                            11);
    m_radio->send(report);
    QTRY_COMPARE(m_port->InBufferCount(), report.size());
    core::RadioExchange radio(*m_port);
    QCOMPARE(radio.ask("k3;", 150), report + "K30;");
}

void ExchangeTest::tellPausesOnlyWhenAsked_data()
{
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QList<int>>("pauses");
    QTest::newRow("no pause") << 0 << QList<int>{};
    QTest::newRow("the settings readout's") << 100 << QList<int>{100};
}

void ExchangeTest::tellPausesOnlyWhenAsked()
{
    QFETCH(int, pauseMs);
    QFETCH(QList<int>, pauses);
    core::RadioExchange radio(*m_port);
    radio.tell("ai0;", pauseMs);
    QVERIFY(m_radio->waitForCommands(1));
    QCOMPARE(m_radio->received(), QByteArray("ai0;"));
    QCOMPARE(m_pauses->pauses, pauses);
    // A setting is not answered, and tell reads nothing.
    QTest::qWait(50);
    QCOMPARE(m_port->InBufferCount(), 0);
}

void ExchangeTest::closedPortRaisesBeforeAnyPause_data()
{
    QTest::addColumn<bool>("ask");
    QTest::newRow("ask") << true;
    QTest::newRow("tell") << false;
}

void ExchangeTest::closedPortRaisesBeforeAnyPause()
{
    QFETCH(bool, ask);
    m_port->setPortOpen(false);
    core::RadioExchange radio(*m_port);
    try {
        if (ask)
            radio.ask("id;", 400);
        else
            radio.tell("id;", 400);
        QFAIL("a closed port must raise");
    } catch (const platform::Error& error) {
        QCOMPARE(error.number, platform::kErrPortNotOpen);
    }
    QVERIFY(m_pauses->pauses.isEmpty());
}

QTEST_GUILESS_MAIN(ExchangeTest)
#include "tst_exchange.moc"
