#pragma once

#include <QDialog>
#include <QStringList>

class QLineEdit;
class QPushButton;
class QSpinBox;

// Shared mode, from the Server menu: how many TCP clients may use the radio at once and the
// local ports for programs on this computer. Remembered (QSettings); Start Server uses them.
// Modal to the main window.
class frmSharedMode : public QDialog
{
    Q_OBJECT
public:
    struct Settings {
        int clients = 1;
        QStringList localPorts;
        bool shared() const { return clients > 1 || !localPorts.isEmpty(); }
    };
    static Settings load();
    static void save(const Settings& settings);

    explicit frmSharedMode(QWidget* parent = nullptr);

    QSpinBox* spnClients;
    QLineEdit* txtLocalPorts;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

    // Checks and remembers what is entered, then closes; a mistake is told and the box stays.
    void cmdOK_Click();

private:
    bool m_inOK = false;
};
