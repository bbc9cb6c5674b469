// Who may connect: the default ranges at their edges, mapped IPv4, IPv6, lists an operator writes.
#include "core/relay/AllowList.h"

#include <QTest>

// Qt Test runs each private slot as a test; every slot with a _data partner runs once per row that
// partner adds, and QFETCH reads that row's columns by name.
class AllowListTest : public QObject
{
    Q_OBJECT
private slots:
    void defaultRanges_data();
    void defaultRanges();
    void operatorLists_data();
    void operatorLists();
    void badLists_data();
    void badLists();
    void entriesBeyondLocalAndIPv6_data();
    void entriesBeyondLocalAndIPv6();
};

void AllowListTest::defaultRanges_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");
    // Row names come from the address text itself through addRow("%s"), so a failing row names the
    // address it checked.
    const struct {
        const char* first;
        const char* last;
        const char* below;
        const char* above;
    } ranges[] = {
        {"127.0.0.0", "127.255.255.255", "126.255.255.255", "128.0.0.0"},
        {"10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0"},
        {"172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0"},
        {"192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0"},
        {"169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0"},
        {"100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0"},
        {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe00::"},
        {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fec0::"},
    };
    for (const auto& range : ranges) {
        QTest::addRow("%s", range.first) << range.first << true;
        QTest::addRow("%s", range.last) << range.last << true;
        QTest::addRow("%s", range.below) << range.below << false;
        QTest::addRow("%s", range.above) << range.above << false;
        // An IPv4 peer on a dual-stack socket.
        if (!QByteArray(range.first).contains(':')) {
            // IPv6 ranges are skipped by the ':' test above. For IPv4, the mapped form of the
            // first address must pass and the mapped form of the address above must fail, so the
            // range is checked on both sides when the peer arrives as ::ffff:a.b.c.d.
            QTest::addRow("::ffff:%s", range.first)
                << QStringLiteral("::ffff:") + range.first << true;
            QTest::addRow("::ffff:%s", range.above)
                << QStringLiteral("::ffff:") + range.above << false;
        }
    }
    // Only ::1 is loopback in IPv6: ::2 one step away and the unspecified :: must both fail.
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("::") << "::" << false;
    // The "%lo" scope id is parsed by QHostAddress; the row expects a scoped link-local peer to
    // match fe80::/10 all the same.
    QTest::newRow("link-local with scope") << "fe80::1%lo" << true;
    QTest::newRow("documentation IPv4") << "198.51.100.7" << false;
    QTest::newRow("documentation IPv6") << "2001:db8::7" << false;
    QTest::newRow("public IPv4") << "8.8.8.8" << false;
    // An empty string gives a null QHostAddress, which must be refused rather than matched by any
    // range.
    QTest::newRow("null") << "" << false;
}

// Each row is checked twice: against a default-constructed list and against parse("local"). The
// keyword must therefore stand for exactly the default ranges.
void AllowListTest::defaultRanges()
{
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    QCOMPARE(core::AllowList().allows(QHostAddress(address)), allowed);
    QCOMPARE(core::AllowList::parse(QStringLiteral("local"))->allows(QHostAddress(address)),
             allowed);
}

// Each row gives the operator's text, what text() must print after parsing, one peer and the
// verdict expected for it.
void AllowListTest::operatorLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("tidied");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("one host allowed") << "198.51.100.7/32"
                                      << "198.51.100.7/32"
                                      << "198.51.100.7" << true;
    QTest::newRow("one host, next refused") << "198.51.100.7/32"
                                            << "198.51.100.7/32"
                                            << "198.51.100.8" << false;
    // Naming any range replaces the defaults rather than adding to them, so loopback is refused
    // unless "local" is listed too.
    QTest::newRow("one host drops the defaults") << "198.51.100.7/32"
                                                 << "198.51.100.7/32"
                                                 << "127.0.0.1" << false;
    // A bare address is kept as written; text() adds no /32.
    QTest::newRow("bare address") << "198.51.100.7"
                                  << "198.51.100.7"
                                  << "198.51.100.7" << true;
    QTest::newRow("local added to") << " LOCAL , 198.51.100.0/24"
                                    << "local,198.51.100.0/24"
                                    << "198.51.100.255" << true;
    QTest::newRow("local kept") << "local,198.51.100.0/24"
                                << "local,198.51.100.0/24"
                                << "10.1.2.3" << true;
    QTest::newRow("mapped peer, IPv4 range") << "198.51.100.0/24"
                                             << "198.51.100.0/24"
                                             << "::ffff:198.51.100.9" << true;
    QTest::newRow("mapped range, IPv4 peer") << "::ffff:198.51.100.0/120"
                                             << "::ffff:198.51.100.0/120"
                                             << "198.51.100.9" << true;
    QTest::newRow("IPv6 range") << "2001:db8::/32"
                                << "2001:db8::/32"
                                << "2001:db8:ffff::1" << true;
    QTest::newRow("IPv6 range, outside") << "2001:db8::/32"
                                         << "2001:db8::/32"
                                         << "2001:db9::1" << false;
    QTest::newRow("IPv4 range, IPv6 peer") << "0.0.0.0/0"
                                           << "0.0.0.0/0"
                                           << "2001:db8::1" << false;
    QTest::newRow("everyone IPv4") << "0.0.0.0/0"
                                   << "0.0.0.0/0"
                                   << "198.51.100.1" << true;
}

// QVERIFY returns from the test on failure, so a list that fails to parse stops the row before the
// empty optional is dereferenced.
void AllowListTest::operatorLists()
{
    QFETCH(QString, list);
    QFETCH(QString, tidied);
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    const std::optional<core::AllowList> parsed = core::AllowList::parse(list);
    QVERIFY(parsed);
    QCOMPARE(parsed->text(), tidied);
    QCOMPARE(parsed->allows(QHostAddress(address)), allowed);
}

// Each row must reject the whole list. An empty entry anywhere, a prefix above 32 for IPv4 or 128
// for IPv6, a sign, an empty or netmask-style prefix, a short dotted form, a host name, an octet
// over 255, a second slash or a scope id with a prefix all count as errors.
void AllowListTest::badLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::newRow("empty") << "";
    QTest::newRow("empty entry") << "local,,10.0.0.0/8";
    QTest::newRow("trailing comma") << "local,";
    QTest::newRow("prefix too long IPv4") << "10.0.0.0/33";
    QTest::newRow("prefix too long IPv6") << "fc00::/129";
    QTest::newRow("negative prefix") << "10.0.0.0/-1";
    QTest::newRow("plus prefix") << "10.0.0.0/+8";
    QTest::newRow("empty prefix") << "10.0.0.0/";
    QTest::newRow("netmask") << "10.0.0.0/255.0.0.0";
    QTest::newRow("partial address") << "10/8";
    QTest::newRow("host name") << "localhost";
    QTest::newRow("octet too big") << "10.0.0.256/32";
    QTest::newRow("two slashes") << "10.0.0.0/8/8";
    QTest::newRow("scope") << "fe80::1%eth0/128";
}

// A rejection must also fill the error text passed in, so the operator is always told why.
void AllowListTest::badLists()
{
    QFETCH(QString, list);
    QString error;
    QVERIFY(!core::AllowList::parse(list, &error));
    QVERIFY(!error.isEmpty());
}

// entriesBeyondLocal() must list the entries not wholly inside the default ranges, and
// ipv6Entries() the IPv6 ones, each as written and in list order.
void AllowListTest::entriesBeyondLocalAndIPv6_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("beyond");
    QTest::addColumn<QStringList>("ipv6");
    QTest::newRow("local") << "local" << QStringList() << QStringList();
    QTest::newRow("everyone IPv4") << "0.0.0.0/0" << QStringList{"0.0.0.0/0"} << QStringList();
    QTest::newRow("everyone IPv6") << "::/0" << QStringList{"::/0"} << QStringList{"::/0"};
    QTest::newRow("public range") << "198.51.100.0/24" << QStringList{"198.51.100.0/24"}
                                  << QStringList();
    QTest::newRow("inside private") << "10.1.0.0/16,192.168.1.7" << QStringList() << QStringList();
    QTest::newRow("private edge") << "172.16.0.0/12" << QStringList() << QStringList();
    // Wider than a local range, though it starts in one.
    QTest::newRow("wider than private")
        << "10.0.0.0/7" << QStringList{"10.0.0.0/7"} << QStringList();
    QTest::newRow("VPN range") << "100.64.0.0/10" << QStringList() << QStringList();
    QTest::newRow("IPv6 unique local") << "fd00::/8" << QStringList() << QStringList{"fd00::/8"};
    QTest::newRow("mapped IPv4 is IPv4") << "::ffff:10.0.0.0/104" << QStringList() << QStringList();
    QTest::newRow("mixed") << "local, 10.1.0.0/16, 198.51.100.7, 2001:db8::/32"
                           << QStringList{"198.51.100.7", "2001:db8::/32"}
                           << QStringList{"2001:db8::/32"};
}

void AllowListTest::entriesBeyondLocalAndIPv6()
{
    QFETCH(QString, list);
    QFETCH(QStringList, beyond);
    QFETCH(QStringList, ipv6);
    const std::optional<core::AllowList> parsed = core::AllowList::parse(list);
    QVERIFY(parsed);
    QCOMPARE(parsed->entriesBeyondLocal(), beyond);
    QCOMPARE(parsed->ipv6Entries(), ipv6);
}

// QTEST_GUILESS_MAIN gives a main() with a QCoreApplication. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(AllowListTest)
#include "tst_allowlist.moc"
