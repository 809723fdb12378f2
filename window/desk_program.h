#pragma once
// The control window as kvtrn5 starts it from its command line: the port and
// the types chosen, the journal opened before the window and closed after it.
#include <QMainWindow>
#include <memory>

#include "journal.h"
#include "main_window.h"
#include "program_options.h"
#include "remote_server.h"

namespace kvtrn5 {

class DeskProgram {
public:
    // `window` and `journal` give what the command line does not (the port
    // source, the motor factory, the journal's clock and where it reports).
    // With --remote, throws std::runtime_error when it cannot listen.
    explicit DeskProgram(const ProgramOptions& options, WindowOptions window = {}, JournalOptions journal = {});
    ~DeskProgram();

    DeskProgram(const DeskProgram&) = delete;
    DeskProgram& operator=(const DeskProgram&) = delete;

    QMainWindow& root() { return root_; }
    // As the window's close button, for a logout or a stop signal: what was
    // clicked runs, a sequence under way stops after its move without asking,
    // the positions are stored, then the window closes.
    void close();
    MyGUI& gui() { return *gui_; }
    Journal* journal() { return journal_.get(); }             // none with --no-journal
    remote::RemoteServer* remote() { return remote_.get(); }  // none without --remote

private:
    // First in, last out: the window's link thread traces into it until it stops.
    std::unique_ptr<Journal> journal_;
    QMainWindow root_;
    std::unique_ptr<MyGUI> gui_;
    std::unique_ptr<remote::RemoteServer> remote_;  // a second client of the window's session
};

}  // namespace kvtrn5
