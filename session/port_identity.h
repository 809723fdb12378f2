#pragma once
// Which controller a port reaches, as a name that stays the same whatever
// the port is called: the same adapter through /dev/ttyUSB0 or through its
// /dev/serial/by-id link is one controller, and two adapters that swap
// ttyUSB numbers after a reboot keep their own names. Soft limits are kept
// under this name.
#include <string>

#include "serial_port.h"

namespace kvtrn5 {

// The identity of the controller on `port`:
//   "by-id:<link name>" when a link in the by-id folder leads to the same device
//     (or `port` is such a link, even while its adapter is unplugged);
//   "usb:<vendor>:<product>:<serial>" when the system knows the USB serial number;
//   "path:<resolved path>" otherwise ("path:<port>" when it does not resolve).
// "" for no port.
std::string port_identity(const std::string& port, const PortFolders& folders = {});

}  // namespace kvtrn5
