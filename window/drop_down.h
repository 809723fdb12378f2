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

    // Read each time the list opens, before it shows.
    void set_item_source(std::function<QStringList()> source);
    // Replaces the items. What is chosen stays chosen while it is among them;
    // otherwise nothing is chosen.
    void replace_items(const QStringList& items);

    void showPopup() override;

protected:
    void initStyleOption(QStyleOptionComboBox* option) const override;

private:
    std::function<QStringList()> item_source_;
};

}  // namespace kvtrn5
