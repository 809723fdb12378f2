#pragma once
// The window's drop-downs: read-only lists whose chosen item is the one shown,
// its text centred in the box and in the opened list. A drop-down may read
// its items again each time it opens (the ports, as adapters come and go).
#include <QComboBox>
#include <QStringList>
#include <functional>

namespace kvtrn5 {

class DropDown : public QComboBox {
    Q_OBJECT

public:
    explicit DropDown(QWidget* parent, const QStringList& items = {});

    // Each time the list opens it asks `refresh` for its items anew (they
    // come with replace_items); while `ready` says no, the list opens only
    // once they have come.
    void set_refresh(std::function<void()> refresh, std::function<bool()> ready);
    // Replaces the items. What is chosen stays chosen while it is among them;
    // otherwise nothing is chosen.
    void replace_items(const QStringList& items);

    void showPopup() override;

protected:
    void initStyleOption(QStyleOptionComboBox* option) const override;

private:
    void open_list();

    std::function<void()> refresh_;
    std::function<bool()> ready_;
    bool opening_ = false;  // the list was opened before its items had come
    bool centred_ = false;  // the opened list's items are drawn centred
};

}  // namespace kvtrn5
