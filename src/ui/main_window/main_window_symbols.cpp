#include "ui/main_window/main_window_symbols.h"

#include <QPainterPath>
#include <array>
#include <cmath>

#include "ui/symbols.h"

namespace voxlet {
namespace {

constexpr std::array<std::string_view, 16> kNames = {
    "waveform",        "waveform.slash",   "gear",          "clock.arrow.circlepath",        "person.2.crop.square.stack",
    "terminal.fill",   "puzzlepiece.extension.fill",          "stop.fill",     "checkmark.circle.fill",
    "doc.on.doc",      "exclamationmark.triangle.fill",       "arrow.down.circle", "info.circle", "chevron.down",
    "chevron.right",   "apple.logo"};

void waveformBars(QPainter& p, const std::function<QPointF(double, double)>& at, double s, const QColor& color) {
  QPen pen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const double heights[] = {0.2, 0.5, 0.8, 0.5, 0.3, 0.6, 0.2};
  for (int i = 0; i < 7; ++i) {
    const double x = 0.14 + i * 0.12;
    p.drawLine(at(x, 0.5 - heights[i] / 2), at(x, 0.5 + heights[i] / 2));
  }
}

}  // namespace

bool hasWindowSymbol(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return hasSymbol(name);
}

void paintWindowSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
  std::function<QPointF(double, double)> at = [&](double x, double y) { return QPointF(o.x() + x * s, o.y() + y * s); };
  auto rect = [&](double x0, double y0, double x1, double y1) { return QRectF(at(x0, y0), at(x1, y1)); };
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (name == "waveform") {
    waveformBars(painter, at, s, color);
  } else if (name == "waveform.slash") {
    waveformBars(painter, at, s, color);
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawLine(at(0.1, 0.1), at(0.9, 0.9));
  } else if (name == "gear") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath gear;
    for (int i = 0; i < 8; ++i) {
      const double a = M_PI / 4 * i;
      QPainterPath tooth;
      tooth.addRoundedRect(QRectF(-0.09 * s, -0.47 * s, 0.18 * s, 0.2 * s), 0.03 * s, 0.03 * s);
      QTransform t;
      t.translate(box.center().x(), box.center().y());
      t.rotateRadians(a);
      gear.addPath(t.map(tooth));
    }
    gear.addEllipse(box.center(), 0.33 * s, 0.33 * s);
    gear.setFillRule(Qt::WindingFill);
    QPainterPath hole;
    hole.addEllipse(box.center(), 0.13 * s, 0.13 * s);
    painter.drawPath(gear.simplified().subtracted(hole));
  } else if (name == "clock.arrow.circlepath") {
    painter.setPen(pen);
    painter.drawArc(rect(0.1, 0.1, 0.9, 0.9), 150 * 16, -300 * 16);
    painter.drawPolyline(QPolygonF({at(0.06, 0.2), at(0.16, 0.36), at(0.32, 0.26)}));
    painter.drawPolyline(QPolygonF({at(0.5, 0.28), at(0.5, 0.52), at(0.66, 0.62)}));
  } else if (name == "person.2.crop.square.stack") {
    painter.setPen(pen);
    painter.drawRoundedRect(rect(0.08, 0.16, 0.92, 0.9), s * 0.12, s * 0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.38, 0.42), s * 0.1, s * 0.1);
    painter.drawEllipse(at(0.64, 0.42), s * 0.1, s * 0.1);
    painter.drawPie(rect(0.22, 0.56, 0.54, 0.88), 0, 180 * 16);
    painter.drawPie(rect(0.48, 0.56, 0.8, 0.88), 0, 180 * 16);
  } else if (name == "terminal.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect(0.04, 0.14, 0.96, 0.86), s * 0.12, s * 0.12);
    QPen inner(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(inner);
    painter.drawPolyline(QPolygonF({at(0.2, 0.34), at(0.36, 0.5), at(0.2, 0.66)}));
    painter.drawLine(at(0.46, 0.68), at(0.7, 0.68));
  } else if (name == "puzzlepiece.extension.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath piece;
    piece.addRoundedRect(rect(0.12, 0.3, 0.78, 0.9), s * 0.08, s * 0.08);
    piece.addEllipse(at(0.45, 0.24), s * 0.12, s * 0.12);
    piece.addEllipse(at(0.84, 0.6), s * 0.12, s * 0.12);
    piece.setFillRule(Qt::WindingFill);
    painter.drawPath(piece.simplified());
  } else if (name == "stop.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect(0.16, 0.16, 0.84, 0.84), s * 0.12, s * 0.12);
  } else if (name == "checkmark.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(box.center(), s * 0.46, s * 0.46);
    QPen check(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(check);
    painter.drawPolyline(QPolygonF({at(0.3, 0.52), at(0.44, 0.66), at(0.7, 0.36)}));
  } else if (name == "doc.on.doc") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawRoundedRect(rect(0.1, 0.06, 0.62, 0.7), s * 0.08, s * 0.08);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect(0.36, 0.3, 0.88, 0.94), s * 0.08, s * 0.08);
  } else if (name == "exclamationmark.triangle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath tri;
    tri.moveTo(at(0.5, 0.06));
    tri.lineTo(at(0.96, 0.9));
    tri.lineTo(at(0.04, 0.9));
    tri.closeSubpath();
    painter.drawPath(tri);
    QPen mark(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(mark);
    painter.drawLine(at(0.5, 0.36), at(0.5, 0.6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(at(0.5, 0.75), s * 0.055, s * 0.055);
  } else if (name == "arrow.down.circle") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawEllipse(box.center(), s * 0.44, s * 0.44);
    painter.drawLine(at(0.5, 0.26), at(0.5, 0.72));
    painter.drawPolyline(QPolygonF({at(0.32, 0.54), at(0.5, 0.72), at(0.68, 0.54)}));
  } else if (name == "info.circle") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawEllipse(box.center(), s * 0.44, s * 0.44);
    painter.drawLine(at(0.5, 0.44), at(0.5, 0.72));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.5, 0.3), s * 0.06, s * 0.06);
  } else if (name == "chevron.down") {
    pen.setWidthF(s * 0.14);
    painter.setPen(pen);
    painter.drawPolyline(QPolygonF({at(0.2, 0.36), at(0.5, 0.66), at(0.8, 0.36)}));
  } else if (name == "chevron.right") {
    pen.setWidthF(s * 0.14);
    painter.setPen(pen);
    painter.drawPolyline(QPolygonF({at(0.36, 0.2), at(0.66, 0.5), at(0.36, 0.8)}));
  } else if (name == "apple.logo") {
    // The system recogniser: a speech bubble.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect(0.08, 0.12, 0.92, 0.7), s * 0.18, s * 0.18);
    painter.drawPolygon(QPolygonF({at(0.26, 0.66), at(0.2, 0.92), at(0.46, 0.68)}));
  } else {
    paintSymbol(painter, name, box, color);
  }
  painter.restore();
}

}  // namespace voxlet
