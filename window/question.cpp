#include "question.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kvtrn5 {

bool ask_in_message_box(QWidget* parent, const Question& question) {
    QMessageBox box(QMessageBox::Warning, question.title, question.text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(question.yes, QMessageBox::DestructiveRole);
    QPushButton* no = box.addButton(question.no, QMessageBox::RejectRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    // With no window manager to pass it on, the keyboard would go nowhere
    // once the box is answered: it goes back where it was.
    const QPointer<QWidget> had_keyboard = QApplication::activeWindow();
    box.exec();
    if (had_keyboard && had_keyboard->isVisible()) had_keyboard->activateWindow();
    return box.clickedButton() == yes;
}

}  // namespace kvtrn5
