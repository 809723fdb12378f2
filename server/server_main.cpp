// kvtrn5-server: the controller on a serial port, driven by remote clients
// over the network (SCPI on a raw TCP socket), without a window. Connects at
// start; on SIGTERM, SIGINT or SIGHUP stops a sequence run after its move,
// lets what was asked finish, stores the positions, closes the port and exits 0.
#include <QCoreApplication>
#include <QDateTime>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "journal.h"
#include "port_list.h"
#include "programs.h"
#include "remote_server.h"
#include "sequence_runner.h"
#include "session.h"
#include "stop_signals.h"
#include "unblocked_output.h"

namespace {

constexpr char kProgram[] = "kvtrn5-server";

}  // namespace

int main(int argc, char* argv[]) {
    const kvtrn5::CommandLine command_line = kvtrn5::read_command_line(kvtrn5::server_program(), argc, argv, std::cout,
                                                                       std::cerr);
    if (!command_line.options) return command_line.exit_status;
    const kvtrn5::ProgramOptions& options = *command_line.options;
    QCoreApplication app(argc, argv);
    // A full pipe on standard output never holds the server up.
    kvtrn5::UnblockedOutput output(kProgram);

    std::unique_ptr<kvtrn5::Journal> journal;
    kvtrn5::SessionOptions session_options;
    // The ports a client may connect to: the one given, then the machine's USB ports.
    session_options.fixed_port = options.port;
    try {
        session_options.settings = kvtrn5::settings_from_file(options.settings_file, kProgram);
    } catch (const kvtrn5::SettingsError& error) {
        std::cerr << kProgram << ": " << error.what() << std::endl;
        return 2;
    }
    if (options.journal) {
        kvtrn5::JournalOptions journal_options;
        if (!options.journal_file.empty()) journal_options.file = options.journal_file;
        journal = std::make_unique<kvtrn5::Journal>(std::move(journal_options));
        if (options.trace) {
            session_options.trace = [sink = journal.get()](const kvtrn5::ExchangeRecord& record) {
                sink->trace(record);
            };
        }
    }
    kvtrn5::Session session(std::move(session_options));
    session.ports().refresh();
    // What the window's log would show, one line each, with the time.
    QObject::connect(&session, &kvtrn5::Session::message, [&journal](const QString& line) {
        std::cout << QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString() << ' ' << line.toStdString()
                  << std::endl;
        if (journal) journal->write(line.toStdString());
    });

    // Checked with the command line already.
    const auto policy = kvtrn5::remote::ListenPolicy::from_text(options.remote_listen, options.remote_allow);
    kvtrn5::remote::RemoteSettings settings(KVTRN5_VERSION, options.port);
    settings.max_clients = options.remote_max_clients;
    // The sequence clients run, and the run cut short that a restart finds.
    kvtrn5::sequence::SequenceRunner sequence(session);
    kvtrn5::remote::RemoteServer server(session, sequence, policy, std::move(settings));
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << std::endl;
        return 1;
    }
    std::cout << kProgram << ": listening on " << policy.address().text() << ":" << server.port() << " for "
              << options.port << std::endl;

    // A run under way stops after its move (its log says so); then what was
    // asked runs, the positions are stored and the port closed.
    const kvtrn5::StopSignals stop_signals(kProgram, [&session, &sequence] {
        sequence.stop_for_closing([&session] { session.close([] { QCoreApplication::exit(0); }); });
    });

    const kvtrn5::MotorTypes types = options.types.value_or(session.types());
    session.choose_port(options.port);
    session.choose_types(types);
    session.serial_connect(options.port, types);
    return QCoreApplication::exec();
}
