// Draws the plug-in's pictures (logo, icons, dialog illustrations and the neutral credit
// pictures of the About tab) into a folder. Run at build time; the output depends only on this
// program, so every build embeds the same pictures. No text is drawn, so no font is needed.

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QLinearGradient>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Small deterministic generator for the scattered points of the illustrations.
struct Lcg {
    // Seed and state in one. The multiplication relies on unsigned arithmetic wrapping at 64 bits.
    std::uint64_t s;
    double next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 up to but
        // not including 1. The low bits of such a generator are the weak ones.
        return double(s >> 11) / double(1ull << 53);
    }
};

QImage canvas(int w, int h, QColor fill = Qt::transparent)
{
    QImage img(w, h, QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory, so without the fill the pictures would differ from
    // build to build.
    img.fill(fill);
    return img;
}

bool save(const QImage& img, const QString& dir, const QString& name, const char* format = "png")
{
    // The writer does not create folders; main makes the output folder before the first call.
    QImageWriter writer(dir + QLatin1Char('/') + name, format);
    if (!writer.write(img)) {
        std::fprintf(stderr, "kavel_make_assets: cannot write %s: %s\n", qPrintable(name),
                     qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

// A stylised conifer: trunk and three stacked crowns.
void drawTree(QPainter& p, QPointF base, double height, QColor crown)
{
    // base is the middle of the trunk's foot. Image y grows downwards, so subtracting from
    // base.y() moves up.
    const double w = height * 0.45;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 78, 48));
    p.drawRect(QRectF(base.x() - height * 0.04, base.y() - height * 0.3, height * 0.08, height * 0.3));
    p.setBrush(crown);
    // Each crown is higher and narrower than the one before and overlaps it, so they merge into
    // one outline. The tip of the last lies 0.55 + 0.44 + 0.2 = 1.19 heights above the base, so
    // the tree is taller than its height argument.
    for (int k = 0; k < 3; ++k) {
        const double top = base.y() - height * (0.55 + 0.22 * k);
        const double bottom = base.y() - height * (0.22 + 0.2 * k);
        const double half = w * (1.0 - 0.22 * k) / 2.0;
        QPainterPath tri;
        tri.moveTo(base.x(), top - height * 0.2);
        tri.lineTo(base.x() - half, bottom);
        tri.lineTo(base.x() + half, bottom);
        tri.closeSubpath();
        p.drawPath(tri);
    }
}

QImage logo(int size)
{
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(size * 0.5, size * 0.4, size * 0.6);
    g.setColorAt(0.0, QColor(120, 190, 120));
    g.setColorAt(1.0, QColor(30, 95, 60));
    // Line widths follow the size, 4 pixels at 128 and 1.5 at 48, so the logo keeps its
    // proportions at each size drawn.
    p.setPen(QPen(QColor(20, 60, 40), size / 32.0));
    p.setBrush(g);
    p.drawEllipse(QRectF(size * 0.04, size * 0.04, size * 0.92, size * 0.92));
    // With a height of 0.7 the tip is 1.19 * 0.7 = 0.833 of the size above a base at 0.84, just
    // inside the picture. A larger factor would cut it off.
    drawTree(p, QPointF(size * 0.5, size * 0.84), size * 0.7, QColor(235, 245, 225));
    // A measuring ring around the stem at breast height.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 192, 0), size / 28.0));
    p.drawEllipse(QPointF(size * 0.5, size * 0.72), size * 0.1, size * 0.035);
    return img;
}

QImage infoIcon()
{
    const int s = 64;
    QImage img = canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(91, 155, 213));
    p.drawEllipse(QRectF(2, 2, s - 4, s - 4));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(s / 2.0, s * 0.28), s * 0.07, s * 0.07);
    // Together with the dot above it, this bar forms the letter i without needing a font.
    p.drawRoundedRect(QRectF(s * 0.43, s * 0.42, s * 0.14, s * 0.38), 3, 3);
    return img;
}

// Ground profile of the illustrations: sloped or flat.
double groundY(double x, int w, int h, bool sloped)
{
    if (!sloped) return h * 0.82;
    // A larger y is lower on the picture, so the ground rises to the right. At h = 190 it starts
    // at 171 on the left and ends near 117 on the right, with a wave of at most 4.75 pixels.
    return h * 0.9 - (x / w) * h * 0.3 + std::sin(x / w * 7.0) * h * 0.025;
}

// A side view of a scanned plot as points: ground, stems and crowns.
QImage plotCloud(bool sloped, bool stripe)
{
    const int w = 300, h = 190;
    QImage img = canvas(w, h, QColor(250, 250, 247));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The seed depends on the slope alone and the stripe uses no random numbers, so the stripe
    // picture and the original cloud show exactly the same points.
    Lcg rng{sloped ? 11u : 12u};
    const double stems[] = {45, 112, 175, 250};
    if (stripe) {
        // The stem-search stripe: a band at a fixed height above the ground.
        QPainterPath band;
        // Runs along the lower edge from left to right; the second loop returns along the upper
        // edge, so the outline does not cross itself. The width of 300 is a multiple of the step,
        // so both loops reach both ends.
        for (int x = 0; x <= w; x += 4) {
            const double y = groundY(x, w, h, sloped) - h * 0.12;
            x == 0 ? band.moveTo(x, y) : band.lineTo(x, y);
        }
        for (int x = w; x >= 0; x -= 4) band.lineTo(x, groundY(x, w, h, sloped) - h * 0.32);
        band.closeSubpath();
        p.setPen(Qt::NoPen);
        // Half transparent and painted first, so the points lie on top of it.
        p.setBrush(QColor(255, 192, 0, 70));
        p.drawPath(band);
    }
    auto dot = [&](double x, double y, QColor c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QPointF(x, y), 1.2, 1.2);
    };
    for (int i = 0; i < 700; ++i) {
        // One random number per statement or declarator fixes the order of the draws. Two in one
        // argument list could be evaluated in either order, and the picture would then depend on
        // the compiler.
        const double x = rng.next() * w;
        dot(x, groundY(x, w, h, sloped) + (rng.next() - 0.5) * 4.0, QColor(150, 115, 80));
    }
    for (double sx : stems) {
        const double gy = groundY(sx, w, h, sloped);
        for (int i = 0; i < 160; ++i) {
            const double t = rng.next();
            const double y = gy - t * h * 0.55;
            // The stem tapers from a radius of 6 pixels at the foot to 2.4 at the top.
            const double r = 6.0 * (1.0 - 0.6 * t);
            dot(sx + (rng.next() - 0.5) * 2 * r, y, QColor(95, 70, 45));
        }
        for (int i = 0; i < 220; ++i) {
            // The square root spreads the points evenly over the crown's area; without it they
            // would crowd at the centre.
            const double a = rng.next() * 2 * M_PI, rr = std::sqrt(rng.next());
            dot(sx + std::cos(a) * rr * 28, gy - h * 0.62 + std::sin(a) * rr * 22, QColor(70, 140, 70));
        }
    }
    return img;
}

// A stem cross-section split into sectors, some occupied by points.
QImage sectors()
{
    const int s = 240;
    QImage img = canvas(s, s, QColor(250, 250, 247));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(s / 2.0, s / 2.0);
    const double r = s * 0.36;
    const int n = 16;
    for (int k = 0; k < n; ++k) {
        // Leaves sectors 3, 4, 9, 10 and 14 of the 16 empty. The point loop below repeats this
        // rule, so the two must change together.
        const bool occupied = (k % 7) != 3 && (k % 5) != 4;
        p.setPen(QPen(QColor(180, 180, 180), 1));
        p.setBrush(occupied ? QColor(112, 173, 71, 90) : QColor(237, 125, 49, 60));
        // Qt counts pie angles in sixteenths of a degree: a sector spans 360 * 16 / 16 = 360
        // units, or 22.5 degrees, and sector 3 starts at 1080 units, or 67.5 degrees.
        p.drawPie(QRectF(c.x() - r * 1.25, c.y() - r * 1.25, r * 2.5, r * 2.5), k * 360 * 16 / n,
                  360 * 16 / n);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(91, 155, 213), 3));
    p.drawEllipse(c, r, r);
    p.setPen(QPen(QColor(91, 155, 213), 1, Qt::DashLine));
    p.drawEllipse(c, r * 0.5, r * 0.5);
    Lcg rng{5};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    for (int i = 0; i < 260; ++i) {
        const double a = rng.next() * 2 * M_PI;
        // The angle stays below a full turn, so the result is 0 to 15. An angle of 1.25 gives 1.25
        // / 6.283 * 16 = 3.18, thus sector 3, which is skipped.
        const int sector = int(a / (2 * M_PI) * n);
        if ((sector % 7) == 3 || (sector % 5) == 4) continue;
        const double rr = r + (rng.next() - 0.5) * 6.0;
        // Qt's pie angles run counter-clockwise with y up.
        p.drawEllipse(QPointF(c.x() + std::cos(a) * rr, c.y() - std::sin(a) * rr), 1.4, 1.4);
    }
    return img;
}

// A stem with its sections, one section in detail and a fitted circle.
QImage sectionDetails()
{
    const int w = 360, h = 240;
    QImage img = canvas(w, h, QColor(250, 250, 247));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // A) the stem and its sections
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 110, 75));
    QPainterPath stem;
    stem.moveTo(40, 225);
    stem.lineTo(80, 225);
    stem.lineTo(68, 15);
    stem.lineTo(52, 15);
    stem.closeSubpath();
    p.drawPath(stem);
    p.setPen(QPen(QColor(91, 155, 213), 2));
    // Eight lines, from y = 200 up to y = 32.
    for (int y = 200; y > 30; y -= 24) p.drawLine(QPointF(30, y), QPointF(90, y));
    // B) two sections with their spacing and width
    p.setBrush(QColor(91, 155, 213, 60));
    p.setPen(QPen(QColor(91, 155, 213), 1));
    p.drawRect(QRectF(130, 70, 90, 14));
    p.drawRect(QRectF(130, 150, 90, 14));
    p.setPen(QPen(QColor(237, 125, 49), 2));
    // Joins the middles of the two sections, 70 + 7 and 150 + 7, so it marks the spacing from
    // centre to centre; the short ticks close it off.
    p.drawLine(QPointF(230, 77), QPointF(230, 157));
    p.drawLine(QPointF(225, 77), QPointF(235, 77));
    p.drawLine(QPointF(225, 157), QPointF(235, 157));
    p.setPen(QPen(QColor(112, 173, 71), 2));
    // Spans one section from 70 to 84 and so marks its width.
    p.drawLine(QPointF(125, 70), QPointF(125, 84));
    // C) a circle fitted to the points of one section
    const QPointF c(300, 120);
    Lcg rng{9};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    for (int i = 0; i < 120; ++i) {
        // Covers 306 of 360 degrees, so the circle is shown fitted to an outline with a gap.
        const double a = rng.next() * 1.7 * M_PI;
        // Points scatter up to 2.5 pixels either side of the radius of 38 with which the circle is
        // drawn.
        const double rr = 38 + (rng.next() - 0.5) * 5.0;
        p.drawEllipse(QPointF(c.x() + std::cos(a) * rr, c.y() + std::sin(a) * rr), 1.3, 1.3);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 192, 0), 2));
    p.drawEllipse(c, 38, 38);
    return img;
}

// Neutral portrait: a head-and-shoulders silhouette on a coloured disc.
QImage portrait(int k)
{
    const int s = 96;
    QImage img = canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The step of 47 degrees keeps the seven hues apart: 137 for k = 1, and 12 for k = 6 after
    // wrapping at 360. The silhouette reuses the hue in a darker tone.
    const QColor bg = QColor::fromHsv((k * 47 + 90) % 360, 70, 225);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawEllipse(QRectF(0, 0, s, s));
    p.setBrush(QColor::fromHsv((k * 47 + 90) % 360, 90, 110));
    p.drawEllipse(QPointF(s / 2.0, s * 0.4), s * 0.17, s * 0.19);
    QPainterPath body;
    body.addEllipse(QPointF(s / 2.0, s * 0.95), s * 0.33, s * 0.28);
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, s, s));
    // The shoulder ellipse reaches below the picture's edge and past the disc, so it is cut to the
    // disc to keep the corners transparent.
    p.drawPath(body.intersected(disc));
    return img;
}

// Neutral organisation mark: a geometric emblem per organisation.
QImage orgMark(int k)
{
    const int s = 128;
    QImage img = canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = QColor::fromHsv((k * 61 + 20) % 360, 160, 170);
    p.setPen(QPen(c, 6));
    p.setBrush(Qt::NoBrush);
    // The number of sides tells the marks apart: four for k = 1 up to nine for k = 6.
    const int sides = 3 + k;
    QPainterPath poly;
    // Goes one step past the last corner to return to the first and close the outline. Starting at
    // -90 degrees puts a corner at the top.
    for (int i = 0; i <= sides; ++i) {
        const double a = -M_PI / 2 + i * 2 * M_PI / sides;
        const QPointF q(s / 2.0 + std::cos(a) * s * 0.4, s / 2.0 + std::sin(a) * s * 0.4);
        i == 0 ? poly.moveTo(q) : poly.lineTo(q);
    }
    p.drawPath(poly);
    p.setPen(Qt::NoPen);
    p.setBrush(c.lighter(130));
    p.drawEllipse(QPointF(s / 2.0, s / 2.0), s * 0.14, s * 0.14);
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform when constructed.
    // Offscreen lets the tool run on a build machine without a display; a value already set by the
    // caller is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavel_make_assets <output folder>\n");
        // Exit code 2 means wrong usage, 1 a folder or picture that could not be written.
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // Also succeeds when the folder already exists, so repeated builds work.
    if (!QDir().mkpath(dir)) return 1;

    // The chain stops at the first failure and save has then named the file. The file names are
    // the ones the plug-in looks up among its resources.
    bool ok = save(logo(128), dir, "kavel_logo.png") && save(logo(64), dir, "kavel_logo_plugin.png")
              && save(logo(48), dir, "icon_window.ico", "ico") && save(infoIcon(), dir, "info_icon.png")
              && save(plotCloud(true, true), dir, "stripe.png")
              && save(plotCloud(true, false), dir, "original_cloud.png")
              && save(plotCloud(false, false), dir, "normalized_cloud.png") && save(sectors(), dir, "sectors.png")
              && save(sectionDetails(), dir, "section_details.png");
    // Once something has failed, ok keeps both loops from starting, so the exit code reports that
    // failure.
    for (int k = 1; ok && k <= 7; ++k) ok = save(portrait(k), dir, QString("credit_person_%1.png").arg(k));
    for (int k = 1; ok && k <= 6; ++k) ok = save(orgMark(k), dir, QString("credit_org_%1.png").arg(k));
    return ok ? 0 : 1;
}
