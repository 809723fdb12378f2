#pragma once
// What a remote server is told by its program: who it is, its limits and
// how long it lets clients be.
#include <QString>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "client_socket.h"

namespace kvtrn5::remote {

struct RemoteSettings {
    RemoteSettings() = default;
    RemoteSettings(QString version, std::string default_port)
        : version(std::move(version)), default_port(std::move(default_port)) {}

    QString version;           // the program's, as *IDN? gives it
    std::string default_port;  // a Connect without a port, when none is chosen: the --port given
    // Clients served at once. When all slots are taken, a newcomer gets the
    // slot of the client idle longest if that one has sent nothing and had
    // nothing under way for idle_slot; otherwise it is told so and closed.
    std::size_t max_clients = 8;
    std::chrono::milliseconds idle_slot{std::chrono::minutes{1}};
    // A client whose unsent answers are over the bound and that reads none of
    // them for this long is closed.
    std::chrono::milliseconds unread_limit{std::chrono::minutes{1}};
    KeepAlive keep_alive;
};

}  // namespace kvtrn5::remote
