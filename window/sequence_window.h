#pragma once
// The sequence editor (Sequence > Edit...), a tool window beside the control
// window: the points in a table, the generators, the run's settings, the
// check and its estimate, the buttons that run, pause, continue, abort and
// give the go-ahead, and the targets drawn with the points done marked. It
// edits and runs the program's one runner, the one a remote client sees;
// a control that cannot act in the runner's state is greyed. Resume goes on
// with a run cut short, as the control window's offer on connecting does.
//
// The editor keeps the last sequence in a CSV file beside the settings
// file: written soon after each change and when the editor closes, read
// when it opens on an empty sequence.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "question.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;

namespace kvtrn5 {

class PointCommandLine;
class SequenceGenerators;
class SequencePlot;
class SequenceTableModel;
class Session;
namespace sequence {
class SequenceRunner;
struct EndBehaviour;
}  // namespace sequence

class SequenceWindow : public QDialog {
public:
    // `last_sequence` is where the last sequence is kept; empty: nowhere.
    // `ask` puts the control window's questions to the operator.
    SequenceWindow(QWidget* parent, Session& session, sequence::SequenceRunner& runner,
                   std::filesystem::path last_sequence, Ask ask);
    ~SequenceWindow() override;

    // What Load... and Save... do with the file chosen; false, with the
    // reason shown, when it could not be done.
    bool load_file(const QString& file);
    bool save_file(const QString& file);
    // Writes the last sequence now, if it changed since it was last written.
    void keep_last_sequence();

    SequenceTableModel* model() const { return model_; }
    SequencePlot* plot() const { return plot_; }

    // Closes the editor; the last sequence is kept and the keyboard goes
    // back to the control window.
    void done(int result) override;

private:
    static QPushButton* make_button(QWidget* parent, const QString& text, const QString& name, const QString& hint);
    // Building (sequence_window.cpp).
    QWidget* build_table();
    QWidget* build_settings();
    QWidget* build_run_controls();
    QComboBox* end_choice(const QString& name);
    void fill_end_choices();
    void show_settings();
    void take_settings();
    void add_point();
    void remove_points();
    void move_point(int direction);
    void open_file();
    void save_file_as();
    void report(const QString& text);

    // Running (sequence_window_run.cpp).
    void wire_runner();
    void check();
    void run();
    void resume();
    void pause();
    void continue_run();
    void abort();
    void next();
    void update_controls();
    void show_progress();
    void sequence_changed();

    Session& session_;
    sequence::SequenceRunner& runner_;
    std::filesystem::path last_sequence_;
    Ask ask_;
    bool last_sequence_dirty_ = false;
    QTimer keep_timer_;
    bool showing_ = false;  // the settings' fields are being filled, not edited

    SequenceTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    SequencePlot* plot_ = nullptr;
    SequenceGenerators* generators_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* down_ = nullptr;
    QPushButton* load_ = nullptr;
    QPushButton* save_ = nullptr;
    QSpinBox* repeat_ = nullptr;
    QDoubleSpinBox* dwell_ = nullptr;
    QComboBox* at_end_ = nullptr;
    QComboBox* on_abort_ = nullptr;
    QCheckBox* go_ahead_ = nullptr;
    QDoubleSpinBox* go_ahead_timeout_ = nullptr;
    QLineEdit* command_ = nullptr;
    QLabel* note_ = nullptr;    // what the last edit or file did
    QLabel* check_ = nullptr;   // the check's result and the estimate
    QLabel* status_ = nullptr;  // the run, as the status bar says it
    QPushButton* check_button_ = nullptr;
    QPushButton* run_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* continue_ = nullptr;
    QPushButton* abort_ = nullptr;
    QPushButton* next_ = nullptr;
    std::unique_ptr<PointCommandLine> point_command_;
    QTimer tick_;  // the time left while a run is under way
};

}  // namespace kvtrn5
