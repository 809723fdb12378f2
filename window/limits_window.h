#pragma once
// The Limits window (Motion > Limits...): the soft limits of the three
// channels on the chosen port, the lowest and highest angle each may be sent
// to. The session keeps them per port and channel and refuses any move that
// would end outside; this window only shows and sets them.
#include <QDialog>
#include <array>
#include <optional>

#include "settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kvtrn5 {

class Session;

class LimitsWindow : public QDialog {
public:
    LimitsWindow(QWidget* parent, Session& session);

    // Applies what the rows say, all or nothing; a row that cannot be
    // applied is named in the window and nothing changes.
    void apply();

private:
    struct Row {
        QLineEdit* low = nullptr;
        QLineEdit* high = nullptr;
        QCheckBox* on = nullptr;
    };
    // What row `motor_num` asks for: limits, none (both angles empty), or
    // the line that says why it cannot be applied.
    struct Wanted {
        std::optional<Limits> limits;
        QString problem;
    };

    void load();
    Wanted wanted(int motor_num) const;

    Session& session_;
    QLabel* port_ = nullptr;
    std::array<Row, 3> rows_{};
    QLabel* note_ = nullptr;
    QPushButton* apply_ = nullptr;
};

}  // namespace kvtrn5
