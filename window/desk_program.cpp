/*
 * Builds the desk program from its command line, from the inside out: the options and the
 * journal's hooks go into the window's options, the window is made from those, and the remote
 * server joins the window's session last. Teardown runs the other way, since each part uses the
 * ones made before it.
 */
#include "desk_program.h"

namespace kvtrn5 {

DeskProgram::DeskProgram(const ProgramOptions& options, WindowOptions window, JournalOptions journal) {
    // Settings already supplied by the caller win, and the file is then not read.
    if (!window.settings) window.settings = settings_from_file(options.settings_file, "kvtrn5");
    window.port = options.port;
    window.types = options.types;
    if (options.journal) {
        if (!options.journal_file.empty()) journal.file = options.journal_file;
        journal_ = std::make_unique<Journal>(std::move(journal));
        // The hooks hold a plain pointer, so journal_ must outlive the window that calls them.
        Journal* sink = journal_.get();
        window.log_copy = [sink](const QString& line) { sink->write(line.toStdString()); };
        if (options.trace) window.trace = [sink](const ExchangeRecord& record) { sink->trace(record); };
    }
    gui_ = std::make_unique<MyGUI>(&root_, std::move(window));
    if (options.remote) {
        remote::RemoteSettings settings(KVTRN5_VERSION, options.port);
        settings.max_clients = options.remote_max_clients;
        // The window's runner: a remote client sees and steers the window's run.
        remote_ = std::make_unique<remote::RemoteServer>(
            gui_->session(), gui_->sequence_runner(),
            remote::ListenPolicy::from_text(options.remote_listen, options.remote_allow), std::move(settings));
        remote_->start();
    }
}

void DeskProgram::close() {
    // Already closing: the close under way goes on.
    if (!gui_->session().closing()) gui_->close_without_asking();
}

DeskProgram::~DeskProgram() {
    // The server was given the window's session and runner, so it goes first; journal_ is left to
    // member destruction, after the window.
    remote_.reset();
    gui_.reset();
}

}  // namespace kvtrn5
