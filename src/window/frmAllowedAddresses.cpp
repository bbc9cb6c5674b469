#include "window/frmAllowedAddresses.h"

#include "core/relay/AllowList.h"
#include "core/station/Station.h"
#include "platform/MessageBox.h"
#include "window/WindowSettings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const char kTitle[] = "Allowed Addresses";
const char kExplanation[] =
    "Addresses that may connect, one a line: an address, or ADDRESS/PREFIX for a range. "
    "\"local\" stands for this computer, home networks and VPNs. Anyone else is turned away: "
    "whoever connects can key the transmitter.";
const char kBadList[] = "The list was not changed: %1.";
const char kAllowKey[] = "server/allow";
} // namespace

frmAllowedAddresses::frmAllowedAddresses(core::Station& station, QWidget* parent)
    : QDialog(parent), m_station(station)
{
    setObjectName(QStringLiteral("frmAllowedAddresses"));
    setWindowTitle(QString::fromLatin1(kTitle));
    auto* explanation = new QLabel(QString::fromLatin1(kExplanation), this);
    explanation->setWordWrap(true);
    txtAllowed = new QPlainTextEdit(this);
    txtAllowed->setObjectName(QStringLiteral("txtAllowed"));
    txtAllowed->setAccessibleName(QString::fromLatin1(kTitle));
    txtAllowed->setPlainText(station.settings().allow.text().split(QLatin1Char(',')).join(u'\n'));
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(explanation);
    layout->addWidget(txtAllowed);
    layout->addLayout(buttons);

    connect(cmdOK, &QPushButton::clicked, this, &frmAllowedAddresses::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString frmAllowedAddresses::remembered()
{
    const QString text = windowSettings().value(QString::fromLatin1(kAllowKey)).toString();
    // A file edited by hand into something unreadable falls back to the safe default.
    if (const std::optional<core::AllowList> list = core::AllowList::parse(text))
        return list->text();
    return core::AllowList().text();
}

void frmAllowedAddresses::cmdOK_Click()
{
    QStringList entries;
    for (const QString& line : txtAllowed->toPlainText().split(QLatin1Char('\n')))
        for (const QString& entry : line.split(QLatin1Char(',')))
            if (!entry.trimmed().isEmpty()) entries << entry.trimmed();
    QString error;
    const std::optional<core::AllowList> list =
        core::AllowList::parse(entries.join(QLatin1Char(',')), &error);
    if (!list) {
        platform::MsgBox(QString::fromLatin1(kBadList).arg(error), platform::vbCritical,
                         QString::fromLatin1(kTitle));
        return;
    }
    m_station.setAllowList(*list);
    windowSettings().setValue(QString::fromLatin1(kAllowKey), list->text());
    accept();
}
