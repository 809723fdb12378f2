#pragma once
// The user guide inside the program: the README as installed, and the guides
// it links to, shown as the formatted text they are written as (Markdown),
// with their pictures. Links between the guides stay in the window (Back
// returns); links out of them go to the desktop's web browser.
#include <QDialog>
#include <QString>

class QTextBrowser;

namespace kvtrn5 {

// Where the user guide (README.md) is: installed beside the program
// (PREFIX/share/doc/kvtrn5), in the source tree this program was built from,
// or installed by the package; empty when nowhere.
QString user_guide_file();

class GuideWindow : public QDialog {
public:
    GuideWindow(QWidget* parent, const QString& guide_file);

    QTextBrowser* browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

}  // namespace kvtrn5
