/*
 * Builds the About window by hand, with every control at a fixed position given in twips, and then
 * fills its texts from the program's build information. The constructor creates each control with
 * placeholder design text, wires OK, Escape and System Info, and ends by calling Form_Load, which
 * overwrites those placeholders; the labels must therefore exist before Form_Load runs. OK and
 * Escape both close the window, and because it is deleted on close, each opening needs a new
 * frmAbout.
 */
#include "window/frmAbout.h"

#include "AppInfo.h"
#include "window/SysInfo.h"
#include "window/widgets/Controls.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>

using widgets::twips;
using widgets::twipsRect;

namespace
{
const char kDescription[] =
    "QuarrowServer hosts communication between a client iDevice, via WiFi, and an Elecraft K3 "
    "connected to the PC. The client can control operation of the K3 by commands sent to and "
    "responses received from the K3.";
// This text has no closing full stop because Form_Load appends the contact address and the stop.
const char kDisclaimer[] =
    "Disclaimer: This software is provided as is without warranty or promises that it will "
    "function as intended in the user's environment. Please report problems to";

// Client area in twips; the texts are laid out for the platform's default font.
constexpr int kWidth = 6720;
// The window gets a fixed size from these values, so the hand-placed rectangles below always fit
// inside it.
constexpr int kHeight = 3990;

// Every label shows plain text, so nothing set on it later is read as markup; top-left alignment
// makes wrapped text start at the corner of its rectangle.
QLabel* label(QWidget* parent, const char* name, const char* designText, const QRect& rect,
              bool wrap)
{
    auto* control = new QLabel(QString::fromLatin1(designText), parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(rect);
    control->setTextFormat(Qt::PlainText);
    control->setWordWrap(wrap);
    control->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return control;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, const QRect& rect)
{
    auto* control = new QPushButton(QString::fromLatin1(caption), parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(rect);
    return control;
}
} // namespace

frmAbout::frmAbout(QWidget* parent) : QWidget(parent, Qt::Dialog)
{
    setObjectName(QStringLiteral("frmAbout"));
    // Closing frees the window and all its child controls, so any pointer kept to the window
    // dangles afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    // A placeholder title; Form_Load replaces it with the program's own title.
    setWindowTitle(QStringLiteral("About MyApp"));
    setWindowIcon(QIcon(QStringLiteral(":/quarrow.png")));
    setFixedSize(twips(kWidth), twips(kHeight));

    picIcon = new QLabel(this);
    picIcon->setObjectName(QStringLiteral("picIcon"));
    picIcon->setGeometry(twipsRect(240, 240, 540, 540));
    picIcon->setAlignment(Qt::AlignCenter);
    picIcon->setPixmap(QPixmap(QStringLiteral(":/quarrow.png")));

    lblTitle = label(this, "lblTitle", "Application Title", twipsRect(1050, 240, 5430, 480), false);
    QFont titleFont = lblTitle->font();
    // The title is 1.5 times the inherited point size, using integer division: 9 pt becomes 13 pt.
    titleFont.setPointSize(titleFont.pointSize() * 3 / 2);
    titleFont.setBold(true);
    lblTitle->setFont(titleFont);
    lblVersion = label(this, "lblVersion", "Version", twipsRect(1050, 780, 5430, 255), false);
    lblDescription =
        label(this, "lblDescription", "App Description", twipsRect(1050, 1125, 5430, 1020), true);

    linSeparator = new QFrame(this);
    linSeparator->setObjectName(QStringLiteral("linSeparator"));
    linSeparator->setFrameShape(QFrame::HLine);
    linSeparator->setFrameShadow(QFrame::Sunken);
    linSeparator->setGeometry(twipsRect(240, 2310, 6240, 30));

    lblDisclaimer =
        label(this, "lblDisclaimer", "Warning: ...", twipsRect(240, 2490, 4380, 1260), true);
    cmdOK = button(this, "cmdOK", "OK", twipsRect(4920, 2490, 1560, 375));
    // As the default button, OK is the one that Enter presses.
    cmdOK->setDefault(true);
    cmdSysInfo = button(this, "cmdSysInfo", "&System Info...", twipsRect(4920, 2970, 1560, 375));

    connect(cmdOK, &QPushButton::clicked, this, &frmAbout::cmdOK_Click);
    connect(cmdSysInfo, &QPushButton::clicked, this, &frmAbout::cmdSysInfo_Click);
    // Escape answers like OK, as in any box of this kind.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &frmAbout::cmdOK_Click);

    // Called last because it writes into labels that the lines above create.
    Form_Load();
}

void frmAbout::Form_Load()
{
    const QString title = QString::fromLatin1(appinfo::kTitle);
    setWindowTitle(QStringLiteral("About ") + title);
    lblTitle->setText(title);
    // With a major of 1, a minor of 2 and a revision of 3, this reads "Version 1.2.3".
    lblVersion->setText(QStringLiteral("Version %1.%2.%3")
                            .arg(appinfo::kMajor)
                            .arg(appinfo::kMinor)
                            .arg(appinfo::kRevision));
    lblDescription->setText(QString::fromLatin1(kDescription));
    // Joins the disclaimer, a space, the contact address and a closing full stop.
    lblDisclaimer->setText(QString::fromLatin1(kDisclaimer) + u' ' +
                           QString::fromUtf8(appinfo::kContactEmail) + u'.');
}

void frmAbout::cmdOK_Click()
{
    // Because of WA_DeleteOnClose, this also deletes the window.
    close();
}

void frmAbout::cmdSysInfo_Click()
{
    // Nothing here closes the About window.
    StartSysInfo();
}
