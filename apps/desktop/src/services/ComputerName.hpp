#pragma once

#include <QString>

// The computer's user-visible name as the system reports it; empty when it reports none.
// macOS: the Sharing name (scutil --get ComputerName). Elsewhere: PRETTY_HOSTNAME from
// /etc/machine-info, else the host name.
namespace ComputerName {

QString system();

}  // namespace ComputerName
