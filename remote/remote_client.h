#pragma once
// One remote client's connection: its lines, its error queue, and the order
// of its commands. Commands run in the order sent. A motion command lets the
// next one go once the session has accepted it; every other command that
// asks the session for something holds the client's next command until it
// has finished; *OPC? and *WAI hold the next until every earlier request of
// the client has finished.
//
// What a client may make the program hold is bounded: 64 lines waiting, and
// 64 KiB of answers it has not read. Over that, its next line waits (and so,
// in the end, its sending), and a client that reads none of its answers for
// a minute while over it is closed.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_socket.h"
#include "error_queue.h"
#include "line_splitter.h"
#include "remote_settings.h"
#include "scpi_parser.h"
#include "sequence_runner.h"
#include "session.h"

namespace kvtrn5::remote {

class RemoteClient : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxQueuedLines = 64;         // then the socket is not read until they drain
    static constexpr std::size_t kMaxUnsentBytes = 64 * 1024;  // then no further line is run until some are read

    RemoteClient(std::unique_ptr<ClientSocket> socket, Session& session, sequence::SequenceRunner& sequence,
                 const RemoteSettings& settings, QObject* parent = nullptr);
    ~RemoteClient() override;

    // "127.0.0.1:41234", for the log.
    const QString& name() const { return socket_->name(); }
    // Nothing under way: no line waiting, no request of its own unfinished,
    // no answer unsent, no channel it set running still running.
    bool idle() const;
    // When it last sent a line, had an answer sent or a request finished.
    Clock::time_point last_active() const { return last_active_; }
    // It has asked to be dropped (gone has been emitted).
    bool leaving() const { return leaving_; }
    // Closes the connection now; requests already made run all the same.
    void close();
    // Its code is running (the session may turn the event loop meanwhile,
    // to show a log line): it is not to be destroyed now.
    bool in_use() const { return depth_ > 0; }

signals:
    // The client is to be dropped: it left (`why` empty), its connection
    // failed, or it did not read its answers (`why` says so).
    void gone(RemoteClient* client, const QString& why);

private:
    // A line's answers as they are sent: separated by ';'.
    struct Answers {
        std::string text;
        int count = 0;
        void add(std::string_view answer) {
            if (count++ > 0) text += ';';
            text += answer;
        }
    };

    struct Line {
        std::string text;  // as received, parsed when the line starts: a waiting line holds its bytes only
        std::vector<Command> commands;
        std::optional<ScpiError> error;
        std::size_t next = 0;  // the command to run next
        bool started = false;
        Answers answers;
    };

    void pump();
    void take_input();
    bool run_lines();
    bool may_start_line() const;
    void start(Line& line);
    void finish_line(Line& line);
    void watch_unread_answers();
    void active() { last_active_ = Clock::now(); }
    void leave(const QString& why);

    // What each command does (client_commands.cpp). True when it made a
    // session request.
    bool execute(const Command& command, Answers& answers);
    void run_query(const Command& command, Answers& answers);
    // Makes one session request; its outcome reaches the error queue, a
    // refusal (Outcome::Kind::Refused) as `refused_code`.
    bool request(const std::function<void(Completion)>& make, int refused_code = error_code::settings_conflict);
    void finished(const Outcome& outcome, int refused_code);
    bool connect_to(const std::string& port);
    void set_type(int channel, MotorType type);
    void answer_when_connected(Answers& answers, const std::string& value);

    // Soft limits, named positions and a move's progress (guard_commands.cpp).
    void run_guard_query(const Command& command, Answers& answers);
    std::string time_left(int channel) const;
    std::string progress(int channel) const;
    std::string limits_answer(int channel) const;
    void set_limits(const Command& command);
    void set_limit_state(const Command& command);
    bool limits_may_change();
    void tell_limits(int channel);
    void change_limits(int channel, const Limits& limits);
    void save_preset(const std::string& name);
    void delete_preset(const std::string& name);
    void refuse(int code, const std::string& why) { errors_.push(make_error(code, why)); }

    // The sequence's commands (sequence_commands.cpp): they edit, start and
    // watch the program's one runner, and ask the session for nothing
    // themselves.
    void run_sequence_command(const Command& command, Answers& answers);
    void edit_sequence(const Command& command);
    void run_sequence_query(const Command& command, Answers& answers);
    void tell_refusal(const std::optional<sequence::CheckFailure>& refused);

    std::unique_ptr<ClientSocket> socket_;
    Session& session_;
    sequence::SequenceRunner& sequence_;
    const RemoteSettings& settings_;
    const std::string identity_;  // what *IDN? answers
    LineSplitter splitter_;
    std::deque<Line> lines_;
    std::string reply_;  // answers of the lines finished in this turn, not yet given to the socket
    ErrorQueue errors_;
    int pending_ = 0;                                // requests of this client not finished yet
    std::array<bool, Session::kChannels> jogged_{};  // channels it sent Forward or Backward
    bool holding_ = false;  // the last command run is a setting: the next waits until it has finished
    bool pumping_ = false;
    int depth_ = 0;         // calls into it under way
    bool leaving_ = false;  // gone has been emitted
    QTimer unread_timer_;   // runs while the unsent answers are over the bound
    Clock::time_point last_active_ = Clock::now();
};

}  // namespace kvtrn5::remote
