// The main window as a screen reader sees it, through the accessibility tree: every text box is
// named by its label, every drop-down is labelled by its label, buttons by their captions.
#include "Recorders.h"
#include "core/station/Station.h"
#include "window/frmAbout.h"
#include "window/frmMain.h"
#include "window/widgets/TextBox.h"

#include <QAccessible>
#include <QLabel>
#include <QPlainTextEdit>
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
    void monitorBoxesReadAsReceived_data();
    void monitorBoxesReadAsReceived();
    void textBoxesGiveTheirTextAttributes_data();
    void textBoxesGiveTheirTextAttributes();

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

void FrmMainAccessibleTest::monitorBoxesReadAsReceived_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("fromRadio");
    QTest::newRow("Data from K3") << "txtFromK3" << true;
    QTest::newRow("Data from Client") << "txtFromClient" << false;
}

void FrmMainAccessibleTest::monitorBoxesReadAsReceived()
{
    QFETCH(QString, box);
    QFETCH(bool, fromRadio);
    // A line longer than a display line, several lines, a line end split between two chunks,
    // a byte with bit 7 set, and a second long run the display breaks twice.
    const QList<QByteArray> chunks{QByteArray(300, 'A') + "\r", "\nFA00014060000;\r\n",
                                   "IF00014060000;\xb0\r\n" + QByteArray(600, 'B'), "DS;"};
    QByteArray sent;
    for (const QByteArray& chunk : chunks) {
        if (fromRadio)
            emit m_window->station->radioData(chunk);
        else
            emit m_window->station->clientData(chunk);
        sent += chunk;
    }
    const QString expected = QString::fromLatin1(sent);
    auto* textBox = m_window->findChild<widgets::TextBox*>(box);
    QVERIFY(textBox);
    // Asked at once, and again once the display has caught up.
    for (int pass = 0; pass < 2; ++pass) {
        QAccessibleInterface* control = accessible(textBox);
        QCOMPARE(control->text(QAccessible::Value), expected);
        QAccessibleTextInterface* text = control->textInterface();
        QVERIFY(text);
        QCOMPARE(text->characterCount(), expected.size());
        QCOMPARE(text->text(0, text->characterCount()), expected);
        // Across the first display break and the split line end.
        QCOMPARE(text->text(250, 310), expected.mid(250, 60));
        QCOMPARE(text->cursorPosition(), expected.size());
        QTest::qWait(3 * widgets::TextBox::kFrameInterval);
    }
    // Offsets count received characters on the way in and out, past the display's breaks.
    QAccessibleTextInterface* text = accessible(textBox)->textInterface();
    const int from = int(expected.indexOf(QLatin1Char('B'))) + 300;
    text->setSelection(0, 290, from);
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 290);
    QCOMPARE(end, from);
    QCOMPARE(text->text(start, end), expected.mid(290, from - 290));
}

void FrmMainAccessibleTest::textBoxesGiveTheirTextAttributes_data()
{
    QTest::addColumn<QString>("box");
    for (const char* box :
         {"txtStatus", "txtServerStatus", "txtK3Response", "txtFromK3", "txtFromClient"})
        QTest::newRow(box) << box;
}

void FrmMainAccessibleTest::textBoxesGiveTheirTextAttributes()
{
    QFETCH(QString, box);
    auto* textBox = m_window->findChild<widgets::TextBox*>(box);
    QVERIFY(textBox);
    const QString shown = QStringLiteral("FA00014060000;\r\nIF00014060000;\xb0\r\n");
    textBox->setText(shown);
    QTest::qWait(3 * widgets::TextBox::kFrameInterval);
    QAccessibleTextInterface* text = accessible(textBox)->textInterface();
    QVERIFY(text);
    // The text stays exactly as shown, "\r\n" and all.
    QCOMPARE(text->text(0, text->characterCount()), shown);

    const QFontInfo font(textBox->font());
    const QString attributes =
        QStringLiteral("font-family:\"%1\";font-size:%2pt;font-weight:normal;font-style:normal;"
                       "text-position:baseline;text-align:left;")
            .arg(font.family())
            .arg(font.pointSizeF());
    for (int offset : {0, 15, int(shown.size()) - 1}) {
        int start = -2;
        int end = -2;
        QCOMPARE(text->attributes(offset, &start, &end), attributes);
        QCOMPARE(start, 0);
        QCOMPARE(end, shown.size());
    }
    int start = -2;
    int end = -2;
    QCOMPARE(text->attributes(int(shown.size()), &start, &end), QString());
    QCOMPARE(start, -1);

    // What Qt's own text box says of the same text in the same font.
    QPlainTextEdit plain(shown);
    plain.setFont(textBox->font());
    QCOMPARE(accessible(&plain)->textInterface()->attributes(0, &start, &end), attributes);
}

QTEST_MAIN(FrmMainAccessibleTest)
#include "tst_frmmain_accessible.moc"
