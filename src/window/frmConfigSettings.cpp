#include "window/frmConfigSettings.h"

#include "core/radio/RadioLink.h"
#include "core/settings/modK3Settings.h"
#include "platform/Error.h"
#include "window/Busy.h"
#include "window/widgets/Controls.h"
#include "window/widgets/ListBox.h"
#include "window/widgets/Place.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

using widgets::button;
using widgets::label;
using widgets::place;
using widgets::twips;
using widgets::twipsRect;

namespace
{

const char kWindowTitle[] = "K3 Configuration Settings";
constexpr int kClientWidth = 9195;
constexpr int kClientHeight = 7155;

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

frmConfigSettings::frmConfigSettings(core::RadioLink& link) : QWidget(nullptr), m_link(link)
{
    setObjectName(QStringLiteral("frmConfigSettings"));
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/quarrow.png")));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(twips(kClientWidth), twips(kClientHeight));
    buildControls();
    // The lists take the same font, and their tab stops follow it.
    setFont(widgets::fontFittingCaptions(this));
    // Without an owner the window would outlive the port it reads; it goes with it.
    connect(&m_link, &QObject::destroyed, this, [this] { delete this; });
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
        modK3Settings::EnableTechMode(m_link.exchange());
    } catch (const platform::Error& error) {
        m_link.ShowSerialError(error);
    }
}

void frmConfigSettings::cmdClose_Click()
{
    hide();
}

void frmConfigSettings::cmdMainMenu_Click()
{
    const Busy busy(this, m_listingMain);
    if (!busy.entered()) return;
    runListing(lstMain, &modK3Settings::ListMainMenu);
}

void frmConfigSettings::cmdConfigMenu_Click()
{
    const Busy busy(this, m_listingConfig);
    if (!busy.entered()) return;
    runListing(lstConfig, &modK3Settings::ListConfigMenu);
}

void frmConfigSettings::runListing(ListBox* list, Walk walk)
{
    list->Clear();
    try {
        BusyCursor busy;
        walk(m_link.exchange(), [list](const QByteArray& line) {
            list->AddItem(line);
            list->showLatestNow();
        });
    } catch (const platform::Error& error) {
        // The port failed under the walk (closed from the main window, device gone): stop here
        // and keep what was listed so far.
        m_link.ShowSerialError(error);
    }
}

void frmConfigSettings::closeEvent(QCloseEvent* event)
{
    emit discarded();
    QWidget::closeEvent(event);
}
