#pragma once
// The control window's visible widgets rebuilt as plain Qt widgets: the
// reference its start-up is measured against.
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace kvtrn5::bench {

// Shows `root` and waits until it is exposed and no event is pending.
inline void show_and_settle(QMainWindow& root) {
    root.show();
    if (!QTest::qWaitForWindowExposed(&root)) throw std::runtime_error("window never shown");
    QCoreApplication::processEvents();
}

// The window's visible widgets as plain Qt widgets of the same classes, texts
// and places (its menu bar with the same menus, empty), with nothing behind
// them: what Qt itself needs to build and show as much.
class PlainCopy {
public:
    explicit PlainCopy(QMainWindow& window) : size_(window.size()) {
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&window) || inside_compound(w)) continue;
            Plain p;
            p.geometry = QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
            if (auto* box = qobject_cast<QGroupBox*>(w)) {
                p.kind = Plain::GroupBox;
                p.text = box->title();
            } else if (auto* label = qobject_cast<QLabel*>(w)) {
                p.kind = Plain::Label;
                p.text = label->text();
            } else if (auto* button = qobject_cast<QPushButton*>(w)) {
                p.kind = Plain::Button;
                p.text = button->text();
            } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
                p.kind = Plain::LineEdit;
                p.text = line->text();
            } else if (auto* list = qobject_cast<QComboBox*>(w)) {
                p.kind = Plain::ComboBox;
                for (int i = 0; i < list->count(); ++i) p.items << list->itemText(i);
            } else if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
                p.kind = Plain::TextEdit;
                p.text = text->toPlainText();
            } else if (auto* menus = qobject_cast<QMenuBar*>(w)) {
                p.kind = Plain::MenuBar;
                for (const QAction* menu : menus->actions()) p.items << menu->text();
            } else if (qobject_cast<QStatusBar*>(w)) {
                p.kind = Plain::StatusBar;
            } else {
                continue;  // layout containers: the copy places its widgets itself
            }
            widgets_.push_back(p);
        }
    }
    std::size_t count() const { return widgets_.size(); }

    // Milliseconds from nothing to the copy shown and no event pending.
    double start_ms() const {
        const auto start = std::chrono::steady_clock::now();
        QMainWindow root;
        auto* central = new QWidget(&root);
        root.setCentralWidget(central);
        for (const Plain& p : widgets_) make(p, central)->setGeometry(p.geometry);
        root.setFixedSize(size_);
        show_and_settle(root);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

private:
    struct Plain {
        enum Kind { GroupBox, Label, Button, LineEdit, ComboBox, TextEdit, MenuBar, StatusBar } kind = Label;
        QString text;
        QStringList items;
        QRect geometry;  // in the main window's coordinates
    };

    // The parts Qt makes inside a list, a text edit or a menu bar of its own
    // accord (the status bar's labels are the window's own).
    static bool inside_compound(const QWidget* w) {
        for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractScrollArea*>(p) ||
                qobject_cast<const QMenuBar*>(p)) {
                return true;
            }
        }
        return false;
    }

    static QWidget* make(const Plain& p, QWidget* parent) {
        switch (p.kind) {
            case Plain::GroupBox: return new QGroupBox(p.text, parent);
            case Plain::Label: return new QLabel(p.text, parent);
            case Plain::Button: return new QPushButton(p.text, parent);
            case Plain::LineEdit: return new QLineEdit(p.text, parent);
            case Plain::ComboBox: {
                auto* list = new QComboBox(parent);
                list->addItems(p.items);
                return list;
            }
            case Plain::TextEdit: return new QPlainTextEdit(p.text, parent);
            case Plain::MenuBar: {
                auto* menus = new QMenuBar(parent);
                for (const QString& title : p.items) menus->addMenu(title);
                return menus;
            }
            case Plain::StatusBar: return new QStatusBar(parent);
        }
        return nullptr;
    }

    QSize size_;
    std::vector<Plain> widgets_;
};

}  // namespace kvtrn5::bench
