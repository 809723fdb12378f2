#pragma once
// The Positions window (Positions > Edit positions...): the named positions
// in a table, one row each, the name and a target angle per motor (empty: the
// motor stays where it is). A cell edited is kept at once; Go to and Delete
// act on the selected row.
#include <QDialog>
#include <functional>

class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace kvtrn5 {

class Session;

class PositionsWindow : public QDialog {
public:
    // `confirm_delete` asks the operator before a position goes.
    PositionsWindow(QWidget* parent, Session& session, std::function<bool(const QString& name)> confirm_delete);

private:
    void load();
    void edited(QTableWidgetItem* item);
    void rename(int row, const QString& name, const QString& new_name);
    void retarget(int row, const QString& name, int motor_num, const QString& text);
    void go_to();
    void delete_selected();
    QString selected_name() const;

    Session& session_;
    std::function<bool(const QString&)> confirm_delete_;
    QTableWidget* table_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* go_ = nullptr;
    QPushButton* delete_ = nullptr;
    bool loading_ = false;  // the table is being filled, not edited
};

}  // namespace kvtrn5
