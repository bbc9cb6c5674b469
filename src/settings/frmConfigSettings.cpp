#include "settings/frmConfigSettings.h"

#include "app/frmMain.h"
#include "platform/Controls.h"
#include "platform/Error.h"
#include "platform/MSComm.h"
#include "settings/ListBox.h"
#include "settings/modK3Settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

using platform::twips;
using platform::twipsRect;

namespace
{

const char kWindowTitle[] = "K3 Configuration Settings";
constexpr int kClientWidth = 9195;
constexpr int kClientHeight = 7155;

template <typename T> T* place(T* widget, const char* name, const QRect& rect)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(rect);
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    return place(new QPushButton(QString::fromLatin1(text), parent), name, rect);
}

QLabel* label(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    return place(new QLabel(QString::fromLatin1(text), parent), name, rect);
}

// The walks block the program by design (the replies are read after fixed pauses); the cursor
// tells the operator it is working.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

frmConfigSettings::frmConfigSettings(frmMain& main) : QWidget(nullptr), m_main(main)
{
    setObjectName(QStringLiteral("frmConfigSettings"));
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/quarrow.png")));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(twips(kClientWidth), twips(kClientHeight));
    buildControls();
    // The lists take the same font, and their tab stops follow it.
    setFont(platform::fontFittingCaptions(this));
    // Without an owner the window would outlive the main window's port; it goes with it.
    connect(&m_main, &QObject::destroyed, this, [this] { delete this; });
    Form_Load();
}

frmConfigSettings::~frmConfigSettings() = default;

void frmConfigSettings::buildControls()
{
    lstMain = place(new ListBox(this), "lstMain", twipsRect(240, 600, 4100, 5130));
    cmdMainMenu =
        button(this, "cmdMainMenu", "Main Menu Settings", twipsRect(1560, 6000, 1575, 375));
    cmdClose = button(this, "cmdClose", "Close", twipsRect(7440, 6600, 1215, 375));
    lblMainMenu =
        label(this, "lblMainMenu", "K3 Main Menu Settings", twipsRect(240, 240, 2175, 270));
    lstConfig = place(new ListBox(this), "lstConfig", twipsRect(4560, 600, 4335, 5130));
    cmdConfigMenu =
        button(this, "cmdConfigMenu", "Config Menu Settings", twipsRect(5880, 6000, 1695, 375));
    lblConfigMenu = label(this, "lblConfigMenu", "K3 Configuration Menu Settings",
                          twipsRect(4560, 240, 2775, 270));

    // Each list is named after its label, for a screen reader, and labelled by it.
    for (auto [caption, list] : {std::pair{lblMainMenu, lstMain}, {lblConfigMenu, lstConfig}}) {
        caption->setBuddy(list);
        list->setAccessibleName(caption->text());
    }

    const QWidget* order[] = {lstMain,   cmdMainMenu,   cmdClose,     lblMainMenu,
                              lstConfig, cmdConfigMenu, lblConfigMenu};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));

    connect(cmdClose, &QPushButton::clicked, this, &frmConfigSettings::cmdClose_Click);
    connect(cmdMainMenu, &QPushButton::clicked, this, &frmConfigSettings::cmdMainMenu_Click);
    connect(cmdConfigMenu, &QPushButton::clicked, this, &frmConfigSettings::cmdConfigMenu_Click);
}

void frmConfigSettings::Form_Load()
{
    try {
        BusyCursor busy;
        modK3Settings::EnableTechMode(*m_main.MSComm1);
    } catch (const platform::Error& error) {
        m_main.ShowSerialError(error);
    }
}

void frmConfigSettings::cmdClose_Click()
{
    hide();
}

void frmConfigSettings::cmdMainMenu_Click()
{
    runListing(lstMain, &modK3Settings::ListMainMenu);
}

void frmConfigSettings::cmdConfigMenu_Click()
{
    runListing(lstConfig, &modK3Settings::ListConfigMenu);
}

void frmConfigSettings::runListing(ListBox* list, Walk walk)
{
    list->Clear();
    try {
        BusyCursor busy;
        walk(*m_main.MSComm1, [list](const QByteArray& line) {
            list->AddItem(line);
            list->showLatestNow();
        });
    } catch (const platform::Error& error) {
        // The port failed under the walk (closed from the main window, device gone): stop here
        // and keep what was listed so far.
        m_main.ShowSerialError(error);
    }
}

void frmConfigSettings::closeEvent(QCloseEvent* event)
{
    // The window is discarded; the next opening creates it anew.
    if (m_main.configSettings == this) m_main.configSettings.clear();
    QWidget::closeEvent(event);
}
