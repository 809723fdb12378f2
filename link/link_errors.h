#pragma once
// The failures of the controller link. Each names what happened: the port,
// the command, or an excerpt of the offending reply text.
#include <stdexcept>
#include <string>

namespace kvtrn5 {

// The serial port cannot be opened, fails in use, or the controller does not answer.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a serial port could not be opened: what the operator can do about it
// differs with each.
enum class PortFailure {
    NotChosen,     // no port name was given
    Missing,       // no such device: the adapter is unplugged, or the name is wrong
    NoPermission,  // this user may not open it (not in the group that owns serial ports)
    InUse,         // another program holds it; the message names it where it can
    Other,         // not a serial line, a line rate it does not take, a lock that cannot be written
};

// The serial port cannot be opened. The message names the port and the reason.
class PortOpenError : public IoError {
public:
    PortOpenError(PortFailure failure, const std::string& what) : IoError(what), failure_(failure) {}
    PortFailure failure() const { return failure_; }

private:
    PortFailure failure_;
};

// The port works but the controller did not close its reply with "END" in
// time. The link then owes that reply and sets it aside before the next
// command, so that it is never taken for the next command's answer.
class NoReplyError : public IoError {
public:
    using IoError::IoError;
};

// The connection cannot be used any more: the port hung up or failed (an
// unplugged adapter), a reply that was owed never came so that replies can no
// longer be matched to commands, or the wait was abandoned. Every later
// operation fails the same way at once; closing stores nothing.
class ConnectionLostError : public IoError {
public:
    using IoError::IoError;
};

// The operator gave up waiting for a reply (a move that never ends).
class AbandonedError : public ConnectionLostError {
public:
    using ConnectionLostError::ConnectionLostError;
};

// The controller closed a move's reply but the channel does not stand where
// the steps sent should have put it (a move it refused, a count that slipped):
// the move was not made as asked. The message says where the channel stands.
class MoveError : public IoError {
public:
    using IoError::IoError;
};

// A reply that cannot be read: a byte outside ASCII, a token that is not a
// number; also an angle that is not a finite number.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply that lacks the token the operation needs.
class MissingTokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kvtrn5
