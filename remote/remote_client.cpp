#include "remote_client.h"

namespace kvtrn5::remote {
namespace {

// Commands that hold the client's later ones until its earlier requests have finished.
// Saving a position waits too: it keeps the angles the client's own moves
// lead to.
// A run starts from where the client's own moves leave the channels.
bool waits_for_earlier(Op op) {
    switch (op) {
        case Op::OperationCompleteQuery:
        case Op::Wait:
        case Op::SavePreset:
        case Op::SequenceRun:
        case Op::SequenceResume:
        case Op::SequenceResumeForce: return true;
        default: return false;
    }
}

// Requests that hold the client's next command until they have finished;
// only the motion commands let it go once accepted. A Stop holds it: where
// the channel stopped is read back first, and a move after it is measured
// from there.
bool is_sequential(Op op) {
    switch (op) {
        case Op::Position:
        case Op::Move:
        case Op::Reset:
        case Op::Jog:
        case Op::RecallPreset: return false;
        default: return true;
    }
}

QString seconds(std::chrono::milliseconds time) { return QString::number(static_cast<double>(time.count()) / 1000.0); }

// Counts a call into the client while it runs.
class InUse {
public:
    explicit InUse(int& depth) : depth_(depth) { ++depth_; }
    ~InUse() { --depth_; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    int& depth_;
};

}  // namespace

RemoteClient::RemoteClient(std::unique_ptr<ClientSocket> socket, Session& session, sequence::SequenceRunner& sequence,
                           const RemoteSettings& settings, QObject* parent)
    : QObject(parent),
      socket_(std::move(socket)),
      session_(session),
      sequence_(sequence),
      settings_(settings),
      identity_("KAVRO,KV-TRN5,0," + settings.version.toStdString()) {
    socket_->keep_alive(settings_.keep_alive);
    unread_timer_.setSingleShot(true);
    unread_timer_.setInterval(settings_.unread_limit);
    connect(socket_.get(), &ClientSocket::received, this, &RemoteClient::pump);
    connect(socket_.get(), &ClientSocket::drained, this, [this] {
        active();
        unread_timer_.stop();  // it reads: the time runs again from now
        pump();
    });
    connect(socket_.get(), &ClientSocket::closed, this,
            [this](const QString& error) { leave(error.isEmpty() ? QString() : "connection lost (" + error + ")"); });
    connect(&unread_timer_, &QTimer::timeout, this,
            [this] { leave("it has not read its answers for " + seconds(settings_.unread_limit) + " s"); });
    // The socket may have read before it was handed over.
    if (!socket_->input().empty()) QMetaObject::invokeMethod(this, &RemoteClient::pump, Qt::QueuedConnection);
}

RemoteClient::~RemoteClient() = default;

// Once only: the server drops the client on the event loop's next turn.
void RemoteClient::leave(const QString& why) {
    if (leaving_) return;
    leaving_ = true;
    unread_timer_.stop();
    emit gone(this, why);
}

void RemoteClient::close() {
    leaving_ = true;
    unread_timer_.stop();
    socket_->close();
}

bool RemoteClient::idle() const {
    // A channel it set running runs until someone stops it: its Stop may be
    // a long while coming, and must find the client still there.
    for (int i = 0; i < Session::kChannels; ++i) {
        if (jogged_[i] && session_.channel_state(i) == ChannelState::Jogging) return false;
    }
    return lines_.empty() && pending_ == 0 && socket_->unsent() == 0;
}

// Takes the lines that have come, runs what may run, and sends the answers
// in one write.
void RemoteClient::pump() {
    if (pumping_) return;  // a request's outcome came back while a command ran
    const InUse in_use(depth_);
    pumping_ = true;
    do {
        take_input();
    } while (run_lines() && !socket_->input().empty());
    socket_->send(reply_);
    reply_.clear();
    pumping_ = false;
    watch_unread_answers();
}

void RemoteClient::take_input() {
    std::string_view input = socket_->input();
    const std::size_t before = input.size();
    while (lines_.size() < kMaxQueuedLines) {
        std::optional<SplitLine> got = splitter_.next(input);
        if (!got) break;
        active();
        Line line;
        if (got->overrun) {
            line.error = make_error(error_code::input_buffer_overrun, "line longer than 1024 bytes");
        } else {
            line.text = std::move(got->text);
        }
        lines_.push_back(std::move(line));
    }
    socket_->consume(before - input.size());
}

// Runs lines until one has to wait; true when none is left.
bool RemoteClient::run_lines() {
    while (!lines_.empty()) {
        Line& line = lines_.front();
        if (!line.started) {
            if (!may_start_line()) return false;
            start(line);
        }
        while (line.next < line.commands.size()) {
            const Command& command = line.commands[line.next];
            if ((holding_ || waits_for_earlier(command.op)) && pending_ > 0) return false;  // resumed by finished()
            ++line.next;
            const bool requested = execute(command, line.answers);
            holding_ = requested && is_sequential(command.op);
        }
        finish_line(line);
        lines_.pop_front();
    }
    return true;
}

void RemoteClient::start(Line& line) {
    line.started = true;
    if (line.error) return;  // refused whole
    ParsedLine parsed = parse_line(line.text);
    line.commands = std::move(parsed.commands);
    line.error = std::move(parsed.error);
    line.text = {};
}

bool RemoteClient::may_start_line() const { return socket_->unsent() + reply_.size() <= kMaxUnsentBytes; }

void RemoteClient::finish_line(Line& line) {
    if (line.error) errors_.push(*line.error);
    if (line.answers.count == 0) return;
    reply_ += line.answers.text;
    reply_ += '\n';
    active();
}

// A client over the bound has unread_limit to read some of its answers.
void RemoteClient::watch_unread_answers() {
    if (socket_->unsent() <= kMaxUnsentBytes) {
        unread_timer_.stop();
    } else if (!unread_timer_.isActive()) {
        unread_timer_.start();
    }
}

bool RemoteClient::request(const std::function<void(Completion)>& make, int refused_code) {
    ++pending_;
    make([client = QPointer<RemoteClient>(this), refused_code](const Outcome& outcome) {
        // A client that left meanwhile changes nothing: its request ran all the same.
        if (client) client->finished(outcome, refused_code);
    });
    return true;
}

}  // namespace kvtrn5::remote
