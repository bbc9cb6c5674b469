/*
 * Lets the operator edit which addresses may connect, and keeps the accepted list in the window
 * settings under kAllowKey. The dialog shows the list in force one entry per line; on OK it checks
 * the entries in a fixed order: empty, unparsable, IPv6, and then entries beyond the local ranges,
 * which need a Yes. Only a list that passes every check is handed to the apply callback, saved and
 * accepted; any refusal leaves the dialog open and the list in force unchanged. remembered() reads
 * the saved list back, and falls back to the AllowList default when it cannot be parsed.
 */
#include "window/frmAllowedAddresses.h"

#include "core/relay/AllowList.h"
#include "platform/MessageBox.h"
#include "window/Busy.h"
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
    "Addresses that may connect, one per line: an IPv4 address, or ADDRESS/PREFIX for a range. "
    "\"local\" stands for this computer, home networks and VPNs. Anyone else is turned away: "
    "whoever connects can key the transmitter.";
// %1 receives the error text reported by AllowList::parse.
const char kBadList[] = "The list was not changed: %1.";
const char kEmptyList[] = "The list was not changed: it is empty, and nobody could connect. "
                          "\"local\" stands for this computer, home networks and VPNs.";
// The window's server listens on IPv4 only; an IPv6 entry would be taken and never apply.
const char kIPv6Refused[] =
    "The list was not changed: the window's server listens on IPv4 only, so an IPv6 entry would "
    "never apply (%1). The service, quarrow-serverd, serves IPv6 too with --listen ::.";
// The help's warning, where the operator is about to do what it warns against.
const char kAskBeyondLocal[] =
    "The list lets in addresses beyond this computer, home networks and VPNs (%1). Everyone "
    "who finds the port could transmit with your radio and your call. Take the list anyway?";
// Read by remembered() and written by cmdOK_Click, so both of them must use this key.
const char kAllowKey[] = "server/allow";
} // namespace

frmAllowedAddresses::frmAllowedAddresses(const QString& currentList,
                                         std::function<void(const core::AllowList&)> apply,
                                         QWidget* parent)
    : QDialog(parent), m_apply(std::move(apply))
{
    setObjectName(QStringLiteral("frmAllowedAddresses"));
    setWindowTitle(QString::fromLatin1(kTitle));
    // Start Server behind it would serve under the old list.
    setWindowModality(Qt::WindowModal);
    auto* explanation = new QLabel(QString::fromLatin1(kExplanation), this);
    explanation->setWordWrap(true);
    txtAllowed = new QPlainTextEdit(this);
    txtAllowed->setObjectName(QStringLiteral("txtAllowed"));
    txtAllowed->setAccessibleName(QString::fromLatin1(kTitle));
    txtAllowed->setPlainText(currentList.split(QLatin1Char(',')).join(u'\n'));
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
    // Cancel closes the dialog with nothing applied and nothing saved.
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString frmAllowedAddresses::remembered()
{
    const QString text = windowSettings().value(QString::fromLatin1(kAllowKey)).toString();
    // A file edited by hand into something unreadable falls back to the safe default.
    if (const std::optional<core::AllowList> list = core::AllowList::parse(text))
        return list->text();
    // The text of a default-constructed AllowList, which the header describes as the local ranges.
    return core::AllowList().text();
}

void frmAllowedAddresses::cmdOK_Click()
{
    // A second call made while this one is still running (the message boxes below wait for an
    // answer) returns at once without acting.
    const Busy busy(this, m_inOK);
    if (!busy.entered()) return;
    const QString title = QString::fromLatin1(kTitle);
    QStringList entries;
    for (const QString& line : txtAllowed->toPlainText().split(QLatin1Char('\n')))
        for (const QString& entry : line.split(QLatin1Char(',')))
            if (!entry.trimmed().isEmpty()) entries << entry.trimmed();
    // Checked before parsing, so the operator gets this specific message rather than a parser
    // error.
    if (entries.isEmpty()) {
        platform::MsgBox(QString::fromLatin1(kEmptyList), platform::vbCritical, title);
        return;
    }
    QString error;
    const std::optional<core::AllowList> list =
        core::AllowList::parse(entries.join(QLatin1Char(',')), &error);
    if (!list) {
        platform::MsgBox(QString::fromLatin1(kBadList).arg(error), platform::vbCritical, title);
        return;
    }
    const QString separator = QStringLiteral(", ");
    // The IPv6 refusal comes before the Yes/No question, so the operator is never asked to confirm
    // a list that would be refused anyway.
    if (const QStringList ipv6 = list->ipv6Entries(); !ipv6.isEmpty()) {
        platform::MsgBox(QString::fromLatin1(kIPv6Refused).arg(ipv6.join(separator)),
                         platform::vbCritical, title);
        return;
    }
    if (const QStringList beyond = list->entriesBeyondLocal(); !beyond.isEmpty()) {
        const int answer =
            platform::MsgBox(QString::fromLatin1(kAskBeyondLocal).arg(beyond.join(separator)),
                             platform::vbYesNo | platform::vbExclamation, title);
        // Any answer other than Yes keeps the dialog open and leaves the list in force unchanged.
        if (answer != platform::vbYes) return;
    }
    // The list is put in force before it is saved; if m_apply throws, nothing is saved and the
    // dialog stays open.
    m_apply(*list);
    windowSettings().setValue(QString::fromLatin1(kAllowKey), list->text());
    // Closes the dialog with the Accepted result only after the list has been applied and saved.
    accept();
}
