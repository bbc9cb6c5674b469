/*
 * Keeps the Shared Mode choice, the number of TCP clients and a list of local port paths, in the
 * window settings store, and edits it in a window-modal dialog. load reads the stored values and
 * forces them within the station's client limit. The dialog fills its controls from load. OK
 * checks the entries with the core checks, then saves them and closes. Cancel closes without
 * saving.
 */
#include "window/frmSharedMode.h"

#include "core/station/StationSettings.h"
#include "platform/MessageBox.h"
#include "window/Busy.h"
#include "window/WindowSettings.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace
{
const char kTitle[] = "Shared Mode";
const char kClientsLabel[] = "TCP clients at once:";
const char kLocalPortsLabel[] = "Local ports (paths, separated by spaces):";
const char kExplanation[] =
    "With more than one client or a local port, several programs use the radio at once: each "
    "gets the replies to its own commands. A program on this computer opens a local port as the "
    "radio (rigctld -m 2029 -r PATH). Takes effect at the next Start Server.";
const char kTooMany[] = "%1 TCP clients and %2 local ports make %3 clients; at most %4.";

const char kClientsKey[] = "SharedMode/Clients";
const char kLocalPortsKey[] = "SharedMode/LocalPorts";
} // namespace

frmSharedMode::Settings frmSharedMode::load()
{
    QSettings store = windowSettings();
    Settings settings;
    // A missing key reads as 1, and so does a value that is not a number. Any stored value below 1
    // becomes 1, and any above kMaxClients becomes kMaxClients.
    settings.clients = qBound(1, store.value(QString::fromLatin1(kClientsKey), 1).toInt(),
                              core::StationSettings::kMaxClients);
    settings.localPorts = store.value(QString::fromLatin1(kLocalPortsKey)).toStringList();
    // Only the paths are trimmed, never the client count. With clients at kMaxClients - 1 and
    // three stored paths, mid keeps just the first path; with clients at kMaxClients, it keeps
    // none.
    if (settings.clients + settings.localPorts.size() > core::StationSettings::kMaxClients)
        settings.localPorts =
            settings.localPorts.mid(0, core::StationSettings::kMaxClients - settings.clients);
    return settings;
}

void frmSharedMode::save(const Settings& settings)
{
    QSettings store = windowSettings();
    store.setValue(QString::fromLatin1(kClientsKey), settings.clients);
    // Stored as a string list, which load reads back with toStringList.
    store.setValue(QString::fromLatin1(kLocalPortsKey), settings.localPorts);
}

frmSharedMode::frmSharedMode(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmSharedMode"));
    setWindowTitle(QString::fromLatin1(kTitle));
    // Deleted on close, so frmMain's guarded pointer clears and the next Shared Mode click builds
    // a new dialog that reads load again.
    setAttribute(Qt::WA_DeleteOnClose);
    // Start Server behind it would start under the old choice.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* explanation = new QLabel(QString::fromLatin1(kExplanation), this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    auto* form = new QFormLayout;
    spnClients = new QSpinBox(this);
    spnClients->setObjectName(QStringLiteral("spnClients"));
    spnClients->setRange(1, core::StationSettings::kMaxClients);
    form->addRow(QString::fromLatin1(kClientsLabel), spnClients);
    txtLocalPorts = new QLineEdit(this);
    txtLocalPorts->setObjectName(QStringLiteral("txtLocalPorts"));
    form->addRow(QString::fromLatin1(kLocalPortsLabel), txtLocalPorts);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    layout->addLayout(buttons);
    connect(cmdOK, &QPushButton::clicked, this, &frmSharedMode::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::close);

    // The controls show the clamped and trimmed values from load, which can differ from what the
    // store holds.
    const Settings settings = load();
    spnClients->setValue(settings.clients);
    txtLocalPorts->setText(settings.localPorts.join(QLatin1Char(' ')));
}

void frmSharedMode::cmdOK_Click()
{
    const Busy busy(this, m_inOK);
    if (!busy.entered()) return;
    Settings settings;
    settings.clients = spnClients->value();
    // Paths are split on single spaces, and empty pieces from runs of spaces are dropped, so a
    // path cannot contain a space. An empty box gives no local ports.
    settings.localPorts = txtLocalPorts->text().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The count check runs first, and the path check runs only if the count passes, so the box
    // names one mistake at a time.
    std::optional<QString> mistake =
        core::checkClients(settings.clients, settings.localPorts.size());
    if (!mistake) mistake = core::checkLocalPorts(settings.localPorts);
    if (mistake) {
        platform::MsgBox(*mistake, platform::vbCritical, QString::fromLatin1(kTitle));
        return;
    }
    // save only writes the store; nothing here tells the station.
    save(settings);
    close();
}
