#pragma once

#include <QString>
#include <QStringList>

// The addresses that one modify run hands to its devices. In start-address mode the first device
// gets the typed address and each following one the next host address of the subnet, counted up
// in the last part; the subnet's network and broadcast addresses are never handed out.
class ModifyIPPlan {
public:
    enum class Result { Ok, BadAddress, BadMask, ReservedAddress, TooManyDevices };

    // address: typed start address (empty: every device keeps its own); mask: the mask the
    // devices will have; count: devices of the run. On Ok, addresses() holds count entries.
    Result plan(const QString& address, const QString& mask, int count);
    const QStringList& addresses() const { return addresses_; }

private:
    QStringList addresses_;
};

// The host address after address in its subnet (last part counted up, wrapping inside the part
// and the subnet, network and broadcast address skipped); empty when address or mask does not
// parse or the subnet has no other host.
QString nextIPAddress(const QString& address, const QString& mask);
