#include "remote_client.h"

#include <algorithm>

#include "number_format.h"
#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

// SCPI's "not a number", the answer to a value that is not known.
constexpr char kNotANumber[] = "9.91E+37";

// The parser gives a level in its long form, upper case: "MEDIAN".
std::optional<SpeedLevel> level_named(const std::string& scpi_level) {
    for (const SpeedLevelRow& row : kSpeedLevels) {
        if (QString::fromUtf8(row.scpi).toUpper().toStdString() == scpi_level) return row.level;
    }
    return std::nullopt;
}

// A level's short form: its capitals ("MED").
QString scpi_level(SpeedLevel level) {
    QString short_form;
    for (const char c : speed_level_row(level).scpi) {
        if (c >= 'A' && c <= 'Z') short_form += c;
    }
    return short_form;
}

std::optional<ScpiError> error_of(const Outcome& outcome) {
    const std::string why = outcome.text.toStdString();
    switch (outcome.kind) {
        case Outcome::Kind::Done:
        case Outcome::Kind::NoEffect: return std::nullopt;
        case Outcome::Kind::NotANumber: return make_error(error_code::data_type_error, why);
        case Outcome::Kind::NotConnected: return make_error(error_code::settings_conflict, why);
        case Outcome::Kind::Interlocked:
            return make_error(error_code::settings_conflict, "a motion is under way");
        case Outcome::Kind::Refused: return make_error(error_code::settings_conflict, why);
        case Outcome::Kind::OutOfRange: return make_error(error_code::data_out_of_range, why);
        case Outcome::Kind::UnknownLevel: return make_error(error_code::illegal_parameter_value, why);
        case Outcome::Kind::Failed:
        case Outcome::Kind::Closing: return make_error(error_code::execution_error, why);
    }
    return make_error(error_code::execution_error, why);
}

bool holds_later_commands(Op op) { return op == Op::OperationCompleteQuery || op == Op::Wait; }

}  // namespace

RemoteClient::RemoteClient(std::unique_ptr<QTcpSocket> socket, Session& session, ClientSettings settings,
                           QObject* parent)
    : QObject(parent), socket_(std::move(socket)), session_(session), settings_(std::move(settings)) {
    name_ = socket_->peerAddress().toString() + ":" + QString::number(socket_->peerPort());
    // Qt reads no further ahead than this; past it the sender waits.
    socket_->setReadBufferSize(4096);
    connect(socket_.get(), &QTcpSocket::readyRead, this, &RemoteClient::read_input);
    connect(socket_.get(), &QTcpSocket::disconnected, this, [this] { emit gone(this); });
    connect(socket_.get(), &QTcpSocket::errorOccurred, this, [this] {
        if (socket_->state() != QAbstractSocket::ConnectedState) emit gone(this);
    });
}

RemoteClient::~RemoteClient() { socket_->abort(); }

void RemoteClient::read_input() {
    char buffer[512];
    while (lines_.size() < kMaxQueuedLines && socket_->bytesAvailable() > 0) {
        const qint64 got = socket_->read(buffer, sizeof buffer);
        if (got <= 0) break;
        for (qint64 i = 0; i < got; ++i) {
            const char byte = buffer[i];
            if (byte == '\n') {
                if (!discarding_) take_line(partial_);
                discarding_ = false;
                partial_.clear();
            } else if (!discarding_) {
                partial_.append(byte);
                if (partial_.size() > kMaxLineBytes) {
                    // Refused once, and dropped up to its newline.
                    Line refused;
                    refused.error = make_error(error_code::input_buffer_overrun, "line longer than 1024 bytes");
                    lines_.push_back(std::move(refused));
                    partial_.clear();
                    discarding_ = true;
                }
            }
        }
    }
    run();
}

void RemoteClient::take_line(const QByteArray& bytes) {
    ParsedLine parsed = parse_line(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    Line line;
    line.commands = std::move(parsed.commands);
    line.error = std::move(parsed.error);
    lines_.push_back(std::move(line));
}

void RemoteClient::run() {
    if (running_) return;  // a request's outcome came back while a command ran
    running_ = true;
    while (!lines_.empty()) {
        Line& line = lines_.front();
        while (line.next < line.commands.size()) {
            const Command& command = line.commands[line.next];
            if (holds_later_commands(command.op) && pending_ > 0) {
                running_ = false;
                return;  // resumed when the last pending request finishes
            }
            ++line.next;
            execute(command, line.responses);
        }
        if (line.error) errors_.push(*line.error);
        if (!line.responses.isEmpty()) {
            socket_->write((line.responses.join(';') + '\n').toUtf8());
            socket_->flush();  // now, not on the event loop's next turn
        }
        lines_.pop_front();
    }
    running_ = false;
    // Room again for lines the socket still holds.
    if (socket_->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &RemoteClient::read_input, Qt::QueuedConnection);
}

void RemoteClient::request(const std::function<void(Completion)>& make) {
    ++pending_;
    make([client = QPointer<RemoteClient>(this)](const Outcome& outcome) {
        // A client that left meanwhile changes nothing: its request ran all the same.
        if (client) client->finished(outcome);
    });
}

void RemoteClient::finished(const Outcome& outcome) {
    --pending_;
    if (const auto error = error_of(outcome)) errors_.push(*error);
    if (pending_ == 0) run();
}

void RemoteClient::execute(const Command& command, QStringList& responses) {
    const int i = command.channel - 1;
    const QString text = QString::fromStdString(command.text);
    switch (command.op) {
        case Op::ClearStatus: errors_.clear(); return;
        case Op::OperationComplete:
        case Op::Wait: return;
        case Op::Connect: return connect_to(command.text);
        case Op::Disconnect: return request([this](Completion done) { session_.serial_disconnect(done); });
        case Op::Position: return request([=, this](Completion done) { session_.pos_run(i, text, done); });
        case Op::Move: return request([=, this](Completion done) { session_.move_run(i, text, done); });
        case Op::Reset: return request([=, this](Completion done) { session_.reset(i, done); });
        case Op::Jog:
            return request([=, this](Completion done) { session_.run_continue(i, command.direction, done); });
        case Op::Stop: return request([=, this](Completion done) { session_.run_continue(i, 0, done); });
        case Op::SetType: return set_type(i, command.text);
        case Op::SetSpeedLevel: {
            const auto level = level_named(command.text);
            if (level) session_.choose_speed_level(*level);
            return request([=, this](Completion done) { session_.set_speed(level, done); });
        }
        case Op::Save: return request([this](Completion done) { session_.save_all(done); });
        case Op::Clear: return request([this](Completion done) { session_.clear_all(done); });
        default: return run_query(command, responses);
    }
}

void RemoteClient::run_query(const Command& command, QStringList& responses) {
    const int i = command.channel - 1;
    switch (command.op) {
        case Op::Identify: responses << "KAVRO,KV-TRN5,0," + settings_.version; return;
        case Op::OperationCompleteQuery: responses << "1"; return;
        case Op::NextError: responses << QString::fromStdString(format_error(errors_.pop())); return;
        case Op::Version: responses << "1999.0"; return;
        case Op::ConnectionState: responses << QString::number(session_.connect_flag()); return;
        case Op::Ports: {
            QStringList ports;
            for (const std::string& port : session_.offered_ports()) {
                ports << QString::fromStdString(quoted_string(port));
            }
            responses << (ports.isEmpty() ? QString("\"\"") : ports.join(','));
            return;
        }
        case Op::AngleQuery:
            answer_when_connected(responses,
                                  QString::fromStdString(format_shortest(session_.motor_angle().at(i))));
            return;
        case Op::StepsQuery:
            answer_when_connected(responses, QString::number(session_.motor_pos().at(i)));
            return;
        case Op::TypeQuery:
            responses << QString::fromStdString(quoted_string(std::string(motor_type_name(session_.types().at(i)))));
            return;
        case Op::SpeedLevelQuery: responses << scpi_level(session_.speed_level()); return;
        case Op::PulseQuery: responses << QString::number(session_.speed()); return;
        default: errors_.push(make_error(error_code::undefined_header, format_command(command))); return;
    }
}

// A position is only known while connected; otherwise the answer is SCPI's
// not-a-number and the reason goes to the error queue.
bool RemoteClient::answer_when_connected(QStringList& responses, const QString& value) {
    if (session_.connect_flag() == 1) {
        responses << value;
        return true;
    }
    responses << kNotANumber;
    errors_.push(make_error(error_code::settings_conflict, "No Device Connect!"));
    return false;
}

// A remote client never names an arbitrary file: only a port on offer.
void RemoteClient::connect_to(const std::string& port) {
    const auto offered = session_.offered_ports();
    if (!port.empty() && std::find(offered.begin(), offered.end(), port) == offered.end()) {
        errors_.push(make_error(error_code::illegal_parameter_value, "port not on offer: " + port));
        return;
    }
    std::string chosen = port.empty() ? session_.port() : port;
    if (chosen.empty()) chosen = settings_.default_port;
    request([=, this](Completion done) { session_.serial_connect(chosen, session_.types(), done); });
}

void RemoteClient::set_type(int channel, const std::string& type) {
    if (session_.connect_flag() == 1) {
        errors_.push(make_error(error_code::settings_conflict, "types are fixed while connected"));
        return;
    }
    const auto chosen = motor_type_named(type);
    if (!chosen) {
        errors_.push(make_error(error_code::illegal_parameter_value, "unknown motor type " + type));
        return;
    }
    MotorTypes types = session_.types();
    types.at(channel) = *chosen;
    session_.choose_types(types);
}

}  // namespace kvtrn5::remote
