// Draws the window icon: a rotation stage seen from above, a graduated ring
// around a turntable with a pointer, and an arrow for the sense of turning.
// Usage: draw_icon OUTPUT.ico|OUTPUT.png [SIZE]
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// All coordinates are laid out on a 256 by 256 canvas and scaled to the wanted size.
QImage draw(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is cleared before anything is drawn.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: at size 64 the factor is 0.25, and a pen of 6 covers 1.5 pixels.
    p.scale(size / 256.0, size / 256.0);
    const QPointF centre(128, 128);

    // Base plate.
    p.setPen(QPen(QColor("#2F3B48"), 6));
    p.setBrush(QColor("#4A6278"));
    p.drawEllipse(centre, 120, 120);

    // Graduation: a long tick every 30 degrees, a short one every 10.
    for (int degree = 0; degree < 360; degree += 10) {
        const double a = degree * std::numbers::pi / 180.0;
        // Ticks end at radius 112, so the long ones measure 20 and the short ones 10.
        const double inner = degree % 30 == 0 ? 92 : 102;
        p.setPen(QPen(QColor("#E8EEF3"), degree % 30 == 0 ? 6 : 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre + QPointF(inner * std::cos(a), inner * std::sin(a)),
                   centre + QPointF(112 * std::cos(a), 112 * std::sin(a)));
    }

    // Turntable with its pointer.
    p.setPen(QPen(QColor("#2F3B48"), 4));
    p.setBrush(QColor("#C9D6E2"));
    p.drawEllipse(centre, 78, 78);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#D9482B"));
    QPainterPath pointer;
    // The y axis points down, so -74 is the top; the tip stays inside the turntable's radius of
    // 78.
    pointer.moveTo(centre + QPointF(0, -74));
    pointer.lineTo(centre + QPointF(14, -20));
    pointer.lineTo(centre + QPointF(-14, -20));
    pointer.closeSubpath();
    p.drawPath(pointer);
    p.setBrush(QColor("#2F3B48"));
    p.drawEllipse(centre, 16, 16);

    // Direction of rotation.
    p.setPen(QPen(QColor("#D9482B"), 8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF arc(centre.x() - 52, centre.y() - 52, 104, 104);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock: this
    // runs from 200 to 310 degrees.
    p.drawArc(arc, 200 * 16, 110 * 16);
    const double tip = 310 * std::numbers::pi / 180.0;
    // The arrow head sits at the arc's end, 200 + 110 = 310 degrees. The sine is negated because y
    // grows downwards. A change to the arc needs the same change here.
    const QPointF end = centre + QPointF(52 * std::cos(tip), -52 * std::sin(tip));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#D9482B"));
    QPainterPath head;
    head.moveTo(end + QPointF(16, 6));
    head.lineTo(end + QPointF(-8, 14));
    head.lineTo(end + QPointF(-2, -12));
    head.closeSubpath();
    p.drawPath(head);
    return image;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico|OUTPUT.png [SIZE]\n", argv[0]);
        return 2;
    }
    const int size = argc > 2 ? std::atoi(argv[2]) : 64;
    // Given only a file name, QImageWriter picks the format from its suffix.
    QImageWriter writer(QString::fromLocal8Bit(argv[1]));
    if (!writer.write(draw(size))) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
