#pragma once

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;

// The About box: title, version, what the program does, a disclaimer with the contact address,
// and a button that starts the system-information tool. A window of its own without an owner
// and not modal; closing it (OK or the title bar) unloads it.
class frmAbout : public QWidget
{
    Q_OBJECT
public:
    explicit frmAbout(QWidget* parent = nullptr);

    QLabel* picIcon;
    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblDescription;
    QFrame* linSeparator;
    QLabel* lblDisclaimer;
    QPushButton* cmdOK;
    QPushButton* cmdSysInfo;

    // Fills the window title and the four labels from the program's own settings.
    void Form_Load();
    void cmdOK_Click();
    void cmdSysInfo_Click();
};
