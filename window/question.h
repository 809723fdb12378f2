#pragma once
// A yes-or-no question to the operator, and who answers it: a message box
// in the program, the test's own answers in a test.
#include <QString>
#include <functional>

class QWidget;

namespace kvtrn5 {

// "no" is the safe answer and the default.
struct Question {
    QString title;
    QString text;
    QString yes;  // the button that does the unsafe thing
    QString no;
};

// True for "yes".
using Ask = std::function<bool(const Question&)>;

// The program's own answerer: a warning box over `parent`, "no" the
// default and the escape, that waits for the operator.
bool ask_in_message_box(QWidget* parent, const Question& question);

}  // namespace kvtrn5
