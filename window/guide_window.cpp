/*
 * Shows the user guide in a dialog that works as a small browser. One function finds the guide's
 * file, and the dialog loads it as Markdown and wires its buttons to the text browser's own
 * history, so no page state is kept here.
 */
#include "guide_window.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace kvtrn5 {

// The first candidate that exists wins: the copy installed relative to the program, then the
// source tree, then the system's documentation. The canonical path drops the ".." and resolves
// symbolic links; the result is empty when no candidate exists.
QString user_guide_file() {
    const QStringList candidates{
        QCoreApplication::applicationDirPath() + "/../share/doc/kvtrn5/README.md",
        QStringLiteral(KVTRN5_SOURCE_DIR) + "/README.md",
        "/usr/share/doc/kvtrn5/README.md",
    };
    for (const QString& file : candidates) {
        if (QFileInfo::exists(file)) return QFileInfo(file).canonicalFilePath();
    }
    return {};
}

GuideWindow::GuideWindow(QWidget* parent, const QString& guide_file) : QDialog(parent) {
    setObjectName("user_guide_window");
    setWindowTitle("KV-TRN5 user guide");
    auto* layout = new QVBoxLayout(this);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName("user_guide_text");
    // The other guides are files beside this one, shown here too; a web
    // address goes to the desktop's browser.
    browser_->setOpenLinks(true);
    browser_->setOpenExternalLinks(true);
    browser_->setSource(QUrl::fromLocalFile(guide_file), QTextDocument::MarkdownResource);
    layout->addWidget(browser_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The action role neither accepts nor rejects the dialog, so going back leaves it open.
    QPushButton* back = buttons->addButton("&Back", QDialogButtonBox::ActionRole);
    back->setObjectName("user_guide_back");
    // There is no history yet; backwardAvailable switches the button on and off from here on.
    back->setEnabled(false);
    QPushButton* home = buttons->addButton("&Guide", QDialogButtonBox::ActionRole);
    home->setObjectName("user_guide_home");
    home->setToolTip("Back to the first page of the user guide");
    QObject::connect(back, &QPushButton::clicked, browser_, &QTextBrowser::backward);
    QObject::connect(home, &QPushButton::clicked, browser_, &QTextBrowser::home);
    QObject::connect(browser_, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    // The standard Close button has the reject role, so it arrives as rejected, not accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // About 90 characters of the text a line, most of a laptop's screen high.
    resize(90 * fontMetrics().horizontalAdvance(QLatin1Char('0')), 44 * fontMetrics().lineSpacing());
}

}  // namespace kvtrn5
