// kvtrn5-tango: KV-TRN5 controllers as Tango devices, for a facility's
// control system. One Kvtrn5Controller device per controller (serial port)
// and a Kvtrn5Motor device per channel; each controller has a session of its
// own on a thread of its own. Tango's ORB threads make the requests.
#include <QCoreApplication>
#include <QDateTime>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>

#include "device_classes.h"
#include "journal.h"
#include "port_identity.h"
#include "settings.h"
#include "stop_on_signal.h"
#include "tango_program.h"
#include "unblocked_output.h"

namespace {

using namespace kvtrn5::tango_server;

constexpr char kProgram[] = "kvtrn5-tango";

// What the window's log would show, one line each, with the time and the
// controller's device; and the journal, when kept. Lines come from every
// controller's thread.
class LogLines {
public:
    explicit LogLines(kvtrn5::Journal* journal) : journal_(journal) {}

    std::function<void(const QString&)> of(const std::string& controller) {
        return [this, controller](const QString& line) {
            const std::string text = controller + ": " + line.toStdString();
            {
                std::lock_guard lock(mutex_);
                std::cout << QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString() << ' ' << text
                          << std::endl;
            }
            if (journal_) journal_->write(text);
        };
    }

private:
    kvtrn5::Journal* journal_;
    std::mutex mutex_;
};

std::unique_ptr<kvtrn5::Journal> open_journal(const kvtrn5::ProgramOptions& options) {
    if (!options.journal) return nullptr;
    kvtrn5::JournalOptions journal_options;
    if (!options.journal_file.empty()) journal_options.file = options.journal_file;
    return std::make_unique<kvtrn5::Journal>(std::move(journal_options));
}

// The settings file keeps named positions and learned speeds for this
// server too; soft limits are Position's min_value and max_value, kept by
// Tango. Limits the file holds for a port are said once, as not used.
class FileLimits {
public:
    explicit FileLimits(std::shared_ptr<kvtrn5::Settings> settings) : settings_(std::move(settings)) {}

    void note(const std::string& controller, const std::string& port) {
        std::lock_guard lock(mutex_);
        if (!noted_.insert(port).second) return;
        const std::string identity = kvtrn5::port_identity(port);
        // Limits an earlier version kept under the port's name count too.
        settings_->adopt_legacy_limits(identity, port);
        std::string held;
        for (int i = 0; i < kvtrn5::Session::kChannels; ++i) {
            if (const auto limits = settings_->limits(identity, i); limits && limits->enabled) {
                held += (held.empty() ? "" : ", ") + std::string("motor ") + std::to_string(i + 1);
            }
        }
        if (held.empty()) return;
        std::cout << kProgram << ": " << controller << ": the settings file holds soft limits for " << port << " ("
                  << held << "); this server uses Position's min_value and max_value instead, from the Tango "
                  << "database" << std::endl;
    }

private:
    std::shared_ptr<kvtrn5::Settings> settings_;
    std::mutex mutex_;
    std::set<std::string> noted_;
};

// "lab/kvtrn5-1/ctrl on /dev/ttyUSB0, ..."
std::string serving(ServedControllers& controllers) {
    std::string text;
    for (const std::string& name : controllers.names()) {
        const std::string& port = controllers.find(name)->target.port;
        text += (text.empty() ? "" : ", ") + name + " on " +
                (port.empty() ? std::string("no port yet (set its Port property)") : port);
    }
    return text.empty() ? "no controller" : text;
}

int serve(const kvtrn5::ProgramOptions& options, std::vector<std::string> tango_args, char* program) {
    // The named positions and learned speeds the window and the SCPI server
    // keep, one store for every controller served. Read first, so that a
    // path that cannot hold them ends the program before Tango starts.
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
    LogLines log(journal.get());
    FileLimits file_limits(settings);
    ServedControllers controllers([&](const std::string& name) {
        SessionHostOptions host_options;
        // Named positions and learned speeds, as the window and the SCPI
        // server keep them; the soft limits are Tango's.
        host_options.session.settings = settings;
        host_options.session.limits_kept_elsewhere = true;
        if (journal && options.trace) {
            host_options.session.trace = [sink = journal.get()](const kvtrn5::ExchangeRecord& record) {
                sink->trace(record);
            };
        }
        host_options.on_message = log.of(name);
        return host_options;
    });
    ServerContext context{
        controllers, options.port, options.types,
        [&](const std::string& controller, const std::string& port) { file_limits.note(controller, port); }};
    set_server_context(context);
    StopOnSignal stop_on_signal(controllers, kProgram);
    tango->server_init();
    context.started = true;
    controllers.connect_kept();
    std::cout << kProgram << ": serving " << serving(controllers) << std::endl;
    // Until a stop signal or the admin device's Kill: Tango then deletes the
    // devices and returns here.
    tango->server_run();
    // After a Kill: the moves under way end first; then the positions are stored.
    controllers.close();
    tango->server_cleanup();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const TangoCommandLine line = read_tango_command_line(argc, argv, std::cout, std::cerr);
    if (!line.options) return line.exit_status;
    // A server started with its output going to a pipe nobody reads must not
    // stall: a full pipe would hold up every controller's log line, and with
    // it its session.
    kvtrn5::UnblockedOutput output(kProgram);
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
