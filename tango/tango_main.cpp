// kvtrn5-tango: the controller on one serial port as Tango devices, for a
// facility's control system. One Kvtrn5Controller device and a Kvtrn5Motor
// device per channel, all clients of one session. Tango's ORB threads make
// the requests; the session runs on a thread of its own.
#include <QCoreApplication>
#include <QDateTime>
#include <iostream>
#include <memory>

#include "device_classes.h"
#include "journal.h"
#include "settings.h"
#include "tango_program.h"

namespace {

using namespace kvtrn5::tango_server;

constexpr char kProgram[] = "kvtrn5-tango";

// What the window's log would show, one line each, with the time; and the
// journal, when kept.
std::function<void(const QString&)> log_lines(kvtrn5::Journal* journal) {
    return [journal](const QString& line) {
        std::cout << QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString() << ' ' << line.toStdString()
                  << std::endl;
        if (journal) journal->write(line.toStdString());
    };
}

std::unique_ptr<kvtrn5::Journal> open_journal(const kvtrn5::ProgramOptions& options) {
    if (!options.journal) return nullptr;
    kvtrn5::JournalOptions journal_options;
    if (!options.journal_file.empty()) journal_options.file = options.journal_file;
    return std::make_unique<kvtrn5::Journal>(std::move(journal_options));
}

int serve(const kvtrn5::ProgramOptions& options, std::vector<std::string> tango_args, char* program) {
    // The soft limits, named positions and learned speeds the window and the
    // SCPI server keep: a move beyond a limit set there is refused here too.
    // Read first, so that a path that cannot hold them ends the program before Tango starts.
    std::shared_ptr<kvtrn5::Settings> settings = kvtrn5::settings_from_file(options.settings_file, kProgram);
    std::vector<char*> tango_argv;
    for (std::string& arg : tango_args) tango_argv.push_back(arg.data());
    int tango_argc = static_cast<int>(tango_argv.size());
    // Tango reads its arguments, and blocks the stop signals in this thread to
    // wait for them on one of its own: threads started after this inherit that.
    Tango::Util* tango = Tango::Util::init(tango_argc, tango_argv.data());

    int qt_argc = 1;
    QCoreApplication app(qt_argc, &program);
    const std::unique_ptr<kvtrn5::Journal> journal = open_journal(options);
    EventPublisher publisher;
    SessionHostOptions host_options;
    host_options.session.settings = std::move(settings);
    if (journal && options.trace) {
        host_options.session.trace = [sink = journal.get()](const kvtrn5::ExchangeRecord& record) {
            sink->trace(record);
        };
    }
    host_options.on_view = [&publisher](const ControllerView& view) { publisher.publish(view); };
    host_options.on_message = log_lines(journal.get());
    SessionHost host(std::move(host_options));

    ServerContext context{host,
                          publisher,
                          options.port,
                          options.types.value_or(kvtrn5::MotorTypes{kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq,
                                                                    kvtrn5::MotorType::TsHlq}),
                          {},
                          {}};
    set_server_context(context);
    tango->server_init();
    std::cout << kProgram << ": serving " << context.controller_name << " for "
              << (context.controller_port.empty() ? std::string("no port yet (set its Port property)")
                                                  : context.controller_port)
              << std::endl;
    // Until SIGTERM, SIGINT or the admin device's Kill: Tango then deletes
    // the devices and returns here.
    tango->server_run();
    // A move under way ends first; then the positions are stored in EEPROM.
    host.close();
    tango->server_cleanup();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const TangoCommandLine line = read_tango_command_line(argc, argv, std::cout, std::cerr);
    if (!line.options) return line.exit_status;
    try {
        return serve(*line.options, line.tango_args, argv[0]);
    } catch (const kvtrn5::SettingsError& error) {
        std::cerr << kProgram << ": " << error.what() << std::endl;
        return 2;
    } catch (const CORBA::Exception& error) {
        std::cerr << kProgram << ": Tango could not start the server:" << std::endl;
        Tango::Except::print_exception(error);
        return 1;
    }
}
