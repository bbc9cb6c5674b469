#pragma once

#include "core/settings/modK3Settings.h"

#include <QByteArray>
#include <QWidget>

class QLabel;
class QPushButton;
class ListBox;

namespace core
{
class RadioExchange;
class RadioLink;
} // namespace core

// The settings window: the radio's main menu and configuration menu, each entry's current value
// beside its factory default. Modeless and without an owner; it reaches the radio through the
// radio link, and goes with it. Closing it through the window system discards it.
class frmConfigSettings : public QWidget
{
    Q_OBJECT
public:
    // Runs Form_Load, which prepares the radio, before returning.
    explicit frmConfigSettings(core::RadioLink& link);
    ~frmConfigSettings() override;

    // Controls, in keyboard tab order.
    ListBox* lstMain;
    QPushButton* cmdMainMenu;
    QPushButton* cmdClose;
    QLabel* lblMainMenu;
    ListBox* lstConfig;
    QPushButton* cmdConfigMenu;
    QLabel* lblConfigMenu;

    void Form_Load();
    void cmdClose_Click();
    void cmdMainMenu_Click();
    void cmdConfigMenu_Click();

signals:
    // Closed: the window is discarded, and the next opening creates it anew.
    void discarded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    using Walk = void (*)(core::RadioExchange& radio, const modK3Settings::LineSink& appendLine);
    void buildControls();
    void runListing(ListBox* list, Walk walk);

    core::RadioLink& m_link;
    // The listings while they run (see Busy).
    bool m_listingMain = false;
    bool m_listingConfig = false;
};
