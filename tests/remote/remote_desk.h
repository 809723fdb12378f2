#pragma once
// The window against the simulator, and a remote server beside it on a free
// loopback port.
#include <memory>

#include "remote_server.h"
#include "window_harness.h"

namespace kvtrn5::test {

struct RemoteDesk {
    WindowHarness w;
    std::unique_ptr<remote::RemoteServer> server;

    explicit RemoteDesk(remote::RemoteSettings settings = {}, WindowOptions window = {})
        : w(fast_simulator(), std::move(window)) {
        settings.version = "0.1.0";
        settings.default_port = w.sim.port_path();
        server = std::make_unique<remote::RemoteServer>(
            w.gui->session(), remote::ListenPolicy::from_text("127.0.0.1:0", ""), std::move(settings));
        server->start();
    }
    quint16 port() const { return server->port(); }
};

}  // namespace kvtrn5::test
