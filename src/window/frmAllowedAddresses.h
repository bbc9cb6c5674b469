#pragma once

#include <QDialog>
#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace core
{
class AllowList;
}

// Server > Allowed Addresses: the addresses that may connect, one entry per line, kept between
// runs. Modal to the main window; the relay goes on serving while it is open.
class frmAllowedAddresses : public QDialog
{
    Q_OBJECT
public:
    // `currentList` is the list in force ("local,198.51.100.7/32"); `apply` puts a new one in
    // force.
    frmAllowedAddresses(const QString& currentList,
                        std::function<void(const core::AllowList&)> apply,
                        QWidget* parent = nullptr);

    // The list remembered from the last run, or the local ranges.
    static QString remembered();

    QPlainTextEdit* txtAllowed;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

    // Applies and remembers the list; a mistake is told and the dialog stays open, and a list
    // that lets in addresses beyond the local ranges is taken only when the operator says so.
    void cmdOK_Click();

private:
    std::function<void(const core::AllowList&)> m_apply;
    bool m_inOK = false;
};
