// kvtrn5-server: the controller on a serial port, driven by remote clients
// over the network (SCPI on a raw TCP socket), without a window. Connects at
// start; on SIGTERM or SIGINT stores the positions, closes the port and exits 0.
#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "listen_policy.h"
#include "port_list.h"
#include "remote_server.h"
#include "session.h"
#include "signal_watch.h"

namespace {

constexpr char kProgram[] = "kvtrn5-server";
constexpr int kExitUsage = 2;

struct ServerArgs {
    std::string port;
    std::vector<std::string> types{"TS-HLQ", "TS-HLQ", "TS-HLQ"};
    QString listen;
    QString allow;
};

void print_help() {
    std::cout << "Usage: kvtrn5-server --port PATH [--types T1,T2,T3] [--remote-listen ADDR[:PORT]]\n"
                 "                     [--remote-allow CIDR,...]\n"
                 "Drives the KV-TRN5 controller on the serial port PATH for remote clients\n"
                 "(SCPI commands, one per line, on a raw TCP socket), without a window.\n"
                 "Connects at start; SIGTERM or SIGINT stores the positions in the\n"
                 "controller's EEPROM, closes the port and exits 0 (a second signal ends\n"
                 "at once without storing).\n"
                 "\n"
                 "  --port PATH                 the controller's serial port, e.g. /dev/ttyUSB0\n"
                 "  --types T1,T2,T3            the units on channels 1 to 3, each TS-HLQ or\n"
                 "                              RBX-ONK; default TS-HLQ,TS-HLQ,TS-HLQ\n"
                 "  --remote-listen ADDR[:PORT] where to listen; default 127.0.0.1:5025.\n"
                 "                              Another address than loopback needs\n"
                 "                              --remote-allow\n"
                 "  --remote-allow CIDR,...     the clients allowed besides this machine,\n"
                 "                              e.g. 10.0.0.0/8,192.168.1.20/32\n"
                 "  --help, --version\n"
                 "\n"
                 "Options take their value as the next argument or after '='.\n"
                 "Exit status: 0 when stopped by a signal, 1 when it cannot listen,\n"
                 "2 on bad options.\n";
}

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << kProgram << ": " << message << "\nTry 'kvtrn5-server --help'.\n";
    std::exit(kExitUsage);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

ServerArgs parse_args(int argc, char* argv[]) {
    ServerArgs args;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        const bool takes_value = option.rfind("--port", 0) == 0 || option.rfind("--types", 0) == 0 ||
                                 option.rfind("--remote-listen", 0) == 0 || option.rfind("--remote-allow", 0) == 0;
        if (takes_value) {
            const auto equals = option.find('=');
            if (equals != std::string::npos) {
                value = option.substr(equals + 1);
                option = option.substr(0, equals);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                usage_error("option " + option + " needs a value");
            }
        }
        if (option == "--help" || option == "-h") {
            print_help();
            std::exit(0);
        } else if (option == "--version") {
            std::cout << kProgram << " " << KVTRN5_VERSION << '\n';
            std::exit(0);
        } else if (option == "--port") {
            args.port = value;
        } else if (option == "--types") {
            args.types = split(value);
            if (args.types.size() != 3) usage_error("--types needs three types separated by commas");
            for (const std::string& type : args.types) {
                if (!kvtrn5::Session::motor_types().contains(QString::fromStdString(type))) {
                    usage_error("unknown motor type '" + type + "' (known: TS-HLQ, RBX-ONK)");
                }
            }
        } else if (option == "--remote-listen") {
            args.listen = QString::fromStdString(value);
        } else if (option == "--remote-allow") {
            args.allow = QString::fromStdString(value);
        } else {
            usage_error("unknown option '" + option + "'");
        }
    }
    if (args.port.empty()) usage_error("which serial port? give --port PATH");
    return args;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const ServerArgs args = parse_args(argc, argv);
    kvtrn5::remote::ListenPolicy policy;
    try {
        policy = kvtrn5::remote::ListenPolicy::from_text(args.listen, args.allow);
    } catch (const kvtrn5::remote::PolicyError& error) {
        usage_error(error.what());
    }

    kvtrn5::SessionOptions options;
    options.port_source = [port = args.port] {
        std::vector<std::string> ports = kvtrn5::serial_get();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.insert(ports.begin(), port);
        return ports;
    };
    kvtrn5::Session session(std::move(options));
    // What the window's log would show, one line each, with the time.
    QObject::connect(&session, &kvtrn5::Session::message, [](const QString& line) {
        std::cout << QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString() << ' '
                  << line.toStdString() << std::endl;
    });

    kvtrn5::remote::RemoteServer server(session, policy, {KVTRN5_VERSION, args.port});
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << std::endl;
        return 1;
    }
    std::cout << kProgram << ": listening on " << policy.address().toString().toStdString() << ":" << server.port() << " for "
              << args.port << std::endl;

    kvtrn5::SignalWatch stop_signals;
    QObject::connect(&stop_signals, &kvtrn5::SignalWatch::stop_requested, [&session](int count) {
        if (count == 1) {
            session.close([] { QCoreApplication::exit(0); });
            return;
        }
        std::cerr << kProgram << ": stopped again; ending without storing the positions in EEPROM" << std::endl;
        std::_Exit(EXIT_FAILURE);
    });

    session.choose_port(args.port);
    session.choose_types(args.types);
    session.serial_connect(args.port, args.types);
    return QCoreApplication::exec();
}
