#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace platform
{

// The interface that carries the default route, from the kernel's routing tables as
// /proc/net/route and /proc/net/ipv6_route show them: of the default routes that are up, the one
// with the lowest metric. Empty when there is none.
QString defaultRouteInterface(const QByteArray& procNetRoute);
QString defaultRouteInterfaceIpv6(const QByteArray& procNetIpv6Route);

// This machine's addresses for a phone on the local network, best first: the address of the
// interface that carries the default route (IPv4, or IPv6 when there is no IPv4 default route),
// then the other addresses of interfaces that are up, loopback left out. IPv6 addresses (no
// link-local ones) only when `withIpv6`. Without a default route the first is the first IPv4
// address of the first interface.
QList<QHostAddress> phoneAddresses(bool withIpv6 = false);

} // namespace platform
