#pragma once
// The failures of the controller link. Each names what happened: the port,
// the command, or the offending reply text.
#include <stdexcept>
#include <string>

namespace kvtrn5 {

// The serial port cannot be opened, fails in use, or the controller does not answer.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The port works but the controller never closed its reply with "END" in time.
class NoReplyError : public IoError {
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
