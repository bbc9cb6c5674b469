// The About box as the operator meets it from the Help menu.
#include "AppInfo.h"
#include "Recorders.h"
#include "window/desktop/Launcher.h"
#include "window/desktop/Registry.h"
#include "window/frmAbout.h"
#include "window/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

namespace
{
const QString kDescription = QStringLiteral(
    "QuarrowServer hosts communication between a client iDevice, via WiFi, and an Elecraft K3 "
    "connected to the PC. The client can control operation of the K3 by commands sent to and "
    "responses received from the K3.");
const QString kDisclaimerStart = QStringLiteral(
    "Disclaimer: This software is provided as is without warranty or promises that it will "
    "function as intended in the user's environment. Please report problems to ");

// Collects every top-level widget that is an frmAbout, so tests can count open About boxes whether
// or not frmMain still points at one. Cleanup also deletes whatever this finds.
QList<frmAbout*> aboutBoxes()
{
    QList<frmAbout*> boxes;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<frmAbout*>(window)) boxes << box;
    return boxes;
}

// Runs the deferred deletions that unloading a window leaves behind.
void flushDeletes()
{
    // Widgets queued for deletion are destroyed only when their DeferredDelete event is processed.
    // Sending those events here destroys them at once, so a QPointer to such a box reads null in
    // the next assertion without running the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace

class AboutTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void showsTitleVersionAndTexts();
    void everyTextFits();
    void textIsAtLeastEightPoints();
    void isAnOwnerlessModelessWindow();
    void choosingTheEntryTwiceShowsOneBox();
    void okUnloadsAndTheNextChoiceLoadsAfresh();
    void titleBarCloseAndEscapeUnloadToo();
    void mainWindowUnloadTakesTheBoxWithIt();
    void systemInfoButtonStartsTheRegisteredTool();

private:
    // A fresh main window for each test, made in init and destroyed in cleanup, so no About box or
    // menu state carries over from one test into the next.
    std::unique_ptr<frmMain> m_main;
};

void AboutTest::init()
{
    m_main = std::make_unique<frmMain>();
}

void AboutTest::cleanup()
{
    // The main window goes first. Then any About box still standing, such as one left by a failed
    // check, is deleted. Finally pending deferred deletes are run, so no widget outlives the test.
    m_main.reset();
    qDeleteAll(aboutBoxes());
    flushDeletes();
}

void AboutTest::showsTitleVersionAndTexts()
{
    // Constructed directly, without frmMain, so only the box's own content is checked here.
    frmAbout box;
    QCOMPARE(box.windowTitle(), QStringLiteral("About QuarrowServer"));
    QCOMPARE(box.lblTitle->text(), QStringLiteral("QuarrowServer"));
    QCOMPARE(box.lblVersion->text(), QStringLiteral("Version 1.0.1"));
    QCOMPARE(box.lblDescription->text(), kDescription);
    QCOMPARE(box.lblDisclaimer->text(),
             kDisclaimerStart + QString::fromUtf8(appinfo::kContactEmail) + u'.');
    // The disclaimer comparison above accepts whatever the constant holds; this adds that the
    // constant at least looks like an address.
    QVERIFY(QString::fromUtf8(appinfo::kContactEmail).contains(u'@'));
    QCOMPARE(box.cmdOK->text(), QStringLiteral("OK"));
    QCOMPARE(box.cmdSysInfo->text(), QStringLiteral("&System Info..."));
    QCOMPARE(box.cmdSysInfo->shortcut(), QKeySequence(QStringLiteral("Alt+S")));
    // As the default button, OK is what Enter presses in the box.
    QVERIFY(box.cmdOK->isDefault());
    QCOMPARE(box.picIcon->pixmap().size(), QSize(32, 32));
    QVERIFY(!box.windowIcon().isNull());

    // Each control must also carry its object name, which the failure messages in the other tests
    // print.
    const QStringList names{"picIcon",       "lblTitle", "lblVersion", "lblDescription",
                            "lblDisclaimer", "cmdOK",    "cmdSysInfo"};
    for (const QString& name : names)
        QVERIFY2(box.findChild<QWidget*>(name), qPrintable(name));
}

void AboutTest::textIsAtLeastEightPoints()
{
    frmAbout box;
    // Every child widget is checked, labels and buttons alike. QFontInfo reports the font actually
    // resolved, so a requested size the system cannot supply is caught as well.
    for (QWidget* widget : box.findChildren<QWidget*>())
        QVERIFY2(QFontInfo(widget->font()).pointSizeF() >= 8.0, qPrintable(widget->objectName()));
}

void AboutTest::everyTextFits()
{
    frmAbout box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The box's own coordinates, which are the same coordinates that a direct child's geometry()
    // uses.
    const QRect client = box.rect();
    for (QLabel* label : box.findChildren<QLabel*>()) {
        QVERIFY2(client.contains(label->geometry()), qPrintable(label->objectName()));
        // An empty label, such as one showing only a pixmap, must still lie inside the box but has
        // no text to measure.
        if (label->text().isEmpty()) continue;
        const QFontMetrics metrics(label->font());
        // Wrapped text is measured at the label's current width; single-line text is measured by
        // its bounding rectangle. For example, a 40 px label whose wrapped text needs three 15 px
        // lines fails with "needs 45 px, has 40".
        const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                             : metrics.boundingRect(label->text()).height();
        QVERIFY2(needed <= label->height(), qPrintable(QStringLiteral("%1 needs %2 px, has %3")
                                                           .arg(label->objectName())
                                                           .arg(needed)
                                                           .arg(label->height())));
        // Only unwrapped text can run past the right edge; wrapped text grows in height instead,
        // which the check above covers.
        if (!label->wordWrap())
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->objectName()));
    }
    for (QPushButton* button : box.findChildren<QPushButton*>()) {
        QVERIFY2(client.contains(button->geometry()), qPrintable(button->objectName()));
        // sizeHint is the size the style needs for the caption and frame, so a button smaller than
        // that clips its text.
        QVERIFY2(button->sizeHint().width() <= button->width(), qPrintable(button->objectName()));
        QVERIFY2(button->sizeHint().height() <= button->height(), qPrintable(button->objectName()));
    }
    // Nothing overlaps: the controls stand in separate places.
    QList<QWidget*> controls;
    // Direct children only, because a nested widget's geometry is relative to its own parent and
    // would give false overlaps.
    for (QWidget* child : box.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        controls << child;
    // Each unordered pair is checked once, since j starts after i. So n controls take n(n-1)/2
    // checks, for example 21 checks for 7 controls.
    for (int i = 0; i < controls.size(); ++i)
        for (int j = i + 1; j < controls.size(); ++j)
            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                     qPrintable(controls[i]->objectName() + u'/' + controls[j]->objectName()));
}

void AboutTest::isAnOwnerlessModelessWindow()
{
    m_main->show();
    m_main->mnuAbout->trigger();
    // QPointer turns null when the box is destroyed, which lets later checks tell a deleted box
    // from a live one.
    QPointer<frmAbout> box = m_main->aboutBox;
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QVERIFY(box->isWindow());
    // No parent widget: the box is a top-level window of its own, outside the main window's widget
    // tree.
    QCOMPARE(box->parentWidget(), nullptr);
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // The main window keeps working while the box is open.
    QTabBar* bar = m_main->tabStripMain->tabBar();
    // A real mouse click, not a direct call, shows that input still reaches the main window while
    // the box is open. Index 3 needs at least four tabs.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(3).center());
    QCOMPARE(m_main->topPageIndex(), 3);
    QVERIFY(box->isVisible());
}

void AboutTest::choosingTheEntryTwiceShowsOneBox()
{
    m_main->mnuAbout->trigger();
    QPointer<frmAbout> first = m_main->aboutBox;
    m_main->mnuAbout->trigger();
    // Flushing here means a box replaced by the second trigger would already be gone, so the count
    // and identity checks below would catch it.
    flushDeletes();
    QCOMPARE(aboutBoxes().size(), 1);
    QCOMPARE(m_main->aboutBox.data(), first.data());
    QVERIFY(first && first->isVisible());
}

void AboutTest::okUnloadsAndTheNextChoiceLoadsAfresh()
{
    m_main->mnuAbout->trigger();
    QPointer<frmAbout> first = m_main->aboutBox;
    // Marks this instance, so a reused box would show it.
    first->lblTitle->setText(QStringLiteral("stale"));
    QTest::mouseClick(first->cmdOK, Qt::LeftButton);
    // After OK the box must be destroyed, not merely hidden, and frmMain's pointer must be
    // cleared.
    flushDeletes();
    QVERIFY(!first);
    QVERIFY(!m_main->aboutBox);
    QVERIFY(aboutBoxes().isEmpty());

    m_main->mnuAbout->trigger();
    QVERIFY(m_main->aboutBox);
    QVERIFY(m_main->aboutBox->isVisible());
    // The original title rather than "stale" proves this is a new instance.
    QCOMPARE(m_main->aboutBox->lblTitle->text(), QStringLiteral("QuarrowServer"));
    QCOMPARE(aboutBoxes().size(), 1);
}

void AboutTest::titleBarCloseAndEscapeUnloadToo()
{
    m_main->mnuAbout->trigger();
    QPointer<frmAbout> box = m_main->aboutBox;
    // close() sends the same close event that the title bar's close button sends.
    box->close();
    flushDeletes();
    QVERIFY(!box);

    m_main->mnuAbout->trigger();
    box = m_main->aboutBox;
    // Escape only reaches the box once it holds keyboard focus, hence the wait for activation.
    QVERIFY(QTest::qWaitForWindowActive(box));
    QTest::keyClick(box, Qt::Key_Escape);
    flushDeletes();
    QVERIFY(!box);
}

void AboutTest::mainWindowUnloadTakesTheBoxWithIt()
{
    m_main->mnuAbout->trigger();
    QPointer<frmAbout> box = m_main->aboutBox;
    // Form_Unload is called directly instead of destroying m_main, so the box's removal is tied to
    // the unload handler, not to the frmMain destructor.
    m_main->Form_Unload();
    flushDeletes();
    QVERIFY(!box);
}

void AboutTest::systemInfoButtonStartsTheRegisteredTool()
{
    // An in-memory registry and a recording program starter replace the desktop's, so the button's
    // lookup and launch are observed without running any program.
    desktop::MemoryRegistry registry;
    registry.setText(desktop::HKEY_LOCAL_MACHINE, QString::fromLatin1(desktop::kSysInfoPathKey),
                     QStringLiteral("PATH"), QStringLiteral("/opt/tools/sysinfo"));
    desktop::Registry* previous = desktop::setRegistry(&registry);
    QStringList started;
    auto previousStarter = desktop::setProgramStarter([&](const QString& path) {
        started << path;
        return true;
    });
    MessageRecorder messages;

    m_main->mnuAbout->trigger();
    QTest::mouseClick(m_main->aboutBox->cmdSysInfo, Qt::LeftButton);

    // The previous registry and starter are restored before any assertion, because a failing
    // QCOMPARE returns early and would otherwise leave the fakes installed.
    desktop::setProgramStarter(std::move(previousStarter));
    desktop::setRegistry(previous);
    QCOMPARE(started, QStringList{QStringLiteral("/opt/tools/sysinfo")});
    // No message box may appear when the tool starts.
    QVERIFY(messages.messages.isEmpty());
    QVERIFY(m_main->aboutBox && m_main->aboutBox->isVisible());
}

QTEST_MAIN(AboutTest)
#include "tst_about.moc"
