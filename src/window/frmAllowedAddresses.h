#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace core
{
class Station;
}

// Server > Allowed Addresses: the addresses that may connect, one entry a line, kept between runs.
// Not modal: the relay goes on serving while it is open.
class frmAllowedAddresses : public QDialog
{
    Q_OBJECT
public:
    explicit frmAllowedAddresses(core::Station& station, QWidget* parent = nullptr);

    // The list remembered from the last run, or the local ranges.
    static QString remembered();

    QPlainTextEdit* txtAllowed;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

    // Applies and remembers the list; a mistake is told and the dialog stays open.
    void cmdOK_Click();

private:
    core::Station& m_station;
};
