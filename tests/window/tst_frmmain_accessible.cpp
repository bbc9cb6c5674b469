// The main window as a screen reader sees it, through the accessibility tree: every text box is
// named by its label, every drop-down is labelled by its label, buttons by their captions.
#include "Recorders.h"
#include "window/frmAbout.h"
#include "window/frmMain.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace
{

QAccessibleInterface* accessible(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget);
}

// The objects that `interface` is in `relation` to, as the tree reports them.
QList<QAccessibleInterface*> related(QAccessibleInterface* interface,
                                     QAccessible::Relation relation)
{
    QList<QAccessibleInterface*> result;
    for (const auto& [other, kind] : interface->relations(relation))
        if (kind & relation) result << other;
    return result;
}

} // namespace

class FrmMainAccessibleTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void textBoxesAreNamedByTheirLabels_data();
    void textBoxesAreNamedByTheirLabels();
    void dropDownsAreLabelledByTheirLabels_data();
    void dropDownsAreLabelledByTheirLabels();
    void buttonsAreNamedByTheirCaptions();

private:
    std::unique_ptr<frmMain> m_window;
};

void FrmMainAccessibleTest::init()
{
    m_window = std::make_unique<frmMain>();
    m_window->show();
}

void FrmMainAccessibleTest::cleanup()
{
    m_window.reset();
}

void FrmMainAccessibleTest::textBoxesAreNamedByTheirLabels_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::newRow("txtPortNumber") << "txtPortNumber"
                                   << "Enter Port Number (Optional)"
                                   << "lblEnterPortNo";
    QTest::newRow("txtK3Command") << "txtK3Command"
                                  << "K3 Command (w/o Semicolon)"
                                  << "lblK3Command";
    QTest::newRow("txtK3Response") << "txtK3Response"
                                   << "K3 Response"
                                   << "lblK3Response";
    QTest::newRow("txtFromK3") << "txtFromK3"
                               << "Data from K3"
                               << "lblFromK3";
    QTest::newRow("txtFromClient") << "txtFromClient"
                                   << "Data from Client"
                                   << "lblFromClient";
    QTest::newRow("txtToK3") << "txtToK3"
                             << "Command to Send K3 (w/o Semicolon)"
                             << "lblToK3";
    // The status boxes stand without a label on their pages.
    QTest::newRow("txtStatus") << "txtStatus"
                               << "Status"
                               << "";
    QTest::newRow("txtServerStatus") << "txtServerStatus"
                                     << "Server Status"
                                     << "";
}

void FrmMainAccessibleTest::textBoxesAreNamedByTheirLabels()
{
    QFETCH(QString, box);
    QFETCH(QString, name);
    QFETCH(QString, label);
    QAccessibleInterface* control = accessible(m_window->findChild<QWidget*>(box));
    QVERIFY(control);
    QCOMPARE(control->role(), QAccessible::EditableText);
    QCOMPARE(control->text(QAccessible::Name), name);
    if (label.isEmpty()) return;
    QAccessibleInterface* caption = accessible(m_window->findChild<QLabel*>(label));
    // The tree's "label" relation is what the desktop's bridge turns into "labelled by".
    QVERIFY(related(control, QAccessible::Label).contains(caption));
    QCOMPARE(related(caption, QAccessible::Labelled), QList<QAccessibleInterface*>{control});
}

void FrmMainAccessibleTest::dropDownsAreLabelledByTheirLabels_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("caption");
    QTest::newRow("cboComPort") << "cboComPort"
                                << "lblSerialPortList"
                                << "Serial Port Devices List";
    QTest::newRow("cboBaudRate") << "cboBaudRate"
                                 << "lblBaudRate"
                                 << "Baud Rate";
    QTest::newRow("cboBits") << "cboBits"
                             << "lblBits"
                             << "Bits";
    QTest::newRow("cboParity") << "cboParity"
                               << "lblParity"
                               << "Parity";
    QTest::newRow("cboStopBits") << "cboStopBits"
                                 << "lblStopBits"
                                 << "Stop Bits";
}

void FrmMainAccessibleTest::dropDownsAreLabelledByTheirLabels()
{
    QFETCH(QString, box);
    QFETCH(QString, label);
    QFETCH(QString, caption);
    QAccessibleInterface* control = accessible(m_window->findChild<QWidget*>(box));
    QAccessibleInterface* labelInterface = accessible(m_window->findChild<QLabel*>(label));
    QVERIFY(control && labelInterface);
    QCOMPARE(control->role(), QAccessible::ComboBox);
    QCOMPARE(labelInterface->text(QAccessible::Name), caption);
    // Both ends of the relation, as a screen reader may ask either. The tree's "label" relation is
    // what the desktop's bridge announces as "labelled by"; the page frame around the control
    // labels it too, by the page's caption.
    QVERIFY(related(control, QAccessible::Label).contains(labelInterface));
    QCOMPARE(related(labelInterface, QAccessible::Labelled), QList<QAccessibleInterface*>{control});
}

void FrmMainAccessibleTest::buttonsAreNamedByTheirCaptions()
{
    const QList<QPushButton*> buttons = m_window->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 7);
    for (QPushButton* button : buttons) {
        QAccessibleInterface* control = accessible(button);
        QCOMPARE(control->role(), QAccessible::Button);
        QCOMPARE(control->text(QAccessible::Name), button->text());
    }
    frmAbout about;
    QCOMPARE(accessible(about.cmdOK)->text(QAccessible::Name), QStringLiteral("OK"));
    QCOMPARE(accessible(about.cmdSysInfo)->text(QAccessible::Name),
             QStringLiteral("System Info..."));
}

QTEST_MAIN(FrmMainAccessibleTest)
#include "tst_frmmain_accessible.moc"
