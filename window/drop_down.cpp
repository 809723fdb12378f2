#include "drop_down.h"

#include <QAbstractItemView>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>

namespace kvtrn5 {
namespace {

// Draws the opened list's items centred, like the text in the closed box.
class CentredItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->displayAlignment = Qt::AlignCenter;
    }
};

}  // namespace

DropDown::DropDown(QWidget* parent, const QStringList& items) : QComboBox(parent) {
    setEditable(false);
    addItems(items);
}

void DropDown::set_refresh(std::function<void()> refresh, std::function<bool()> ready) {
    refresh_ = std::move(refresh);
    ready_ = std::move(ready);
}

void DropDown::replace_items(const QStringList& items) {
    const QString chosen = currentIndex() >= 0 ? currentText() : QString();
    const bool keep = !chosen.isEmpty() && items.contains(chosen);
    // Losing the choice is a change the listeners hear of.
    if (!keep) setCurrentIndex(-1);
    // Refilling is not: the choice is the same before and after, though the
    // box passes through others on the way (the first item added to an empty
    // box becomes its choice).
    const QSignalBlocker quiet(this);
    clear();
    addItems(items);
    setCurrentIndex(keep ? findText(chosen) : -1);
    if (opening_ && (!ready_ || ready_())) {
        opening_ = false;
        open_list();
    }
}

void DropDown::showPopup() {
    if (refresh_) refresh_();
    if (ready_ && !ready_()) {
        opening_ = true;
        return;
    }
    open_list();
}

void DropDown::open_list() {
    // The opened list, with its view, is made the first time it opens: the
    // window comes up sooner without five of them.
    if (!centred_) {
        setItemDelegate(new CentredItemDelegate(this));
        centred_ = true;
    }
    // The opened list is as wide as its longest item (a port's stable name),
    // though the box is narrower.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 2 * view()->frameWidth());
    QComboBox::showPopup();
}

void DropDown::initStyleOption(QStyleOptionComboBox* option) const {
    QComboBox::initStyleOption(option);
    option->textAlignment = Qt::AlignCenter;
}

}  // namespace kvtrn5
