#include "ui/settings/settings_symbols.h"

#include <QPainterPath>
#include <array>
#include <cmath>
#include <string>

#include "ui/symbols.h"

namespace voxlet {
namespace {

constexpr std::array<std::string_view, 46> kNames = {
    "pause.circle", "timer", "rectangle.on.rectangle", "arrow.triangle.2.circlepath", "arrow.down.right.square",
    "arrow.down.left.square", "arrow.up.right.square", "arrow.up.left.square", "chevron.up.chevron.down",
    "chevron.up", "chevron.down", "chevron.right", "bolt.fill", "hare.fill", "tortoise.fill", "star.fill",
    "checkmark.circle.fill",
    "circle", "arrow.down.circle", "clock", "speaker.wave.2", "speaker.wave.2.fill", "xmark.circle",
    "xmark.circle.fill", "info.circle", "hand.raised", "hand.raised.fill", "link", "key", "doc.on.doc", "ladybug",
    "ladybug.fill", "text.book.closed", "folder", "arrow.up.forward.square", "briefcase", "face.smiling",
    "text.justify.leading", "pencil", "trash", "plus", "exclamationmark.triangle.fill", "keyboard", "mic",
    "circle.fill", "waveform"};

}  // namespace

bool hasSettingsSymbol(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return hasSymbol(name);
}

void paintSettingsSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color) {
  if (hasSymbol(name)) {
    paintSymbol(painter, name, box, color);
    return;
  }
  const double s = std::min(box.width(), box.height());
  const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
  auto at = [&](double x, double y) { return QPointF(o.x() + x * s, o.y() + y * s); };
  auto rect = [&](double x0, double y0, double x1, double y1) { return QRectF(at(x0, y0), at(x1, y1)); };
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, std::max(1.0, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  auto stroke = [&] {
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
  };
  auto fill = [&] {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
  };
  auto ring = [&] { stroke(); painter.drawEllipse(rect(0.08, 0.08, 0.92, 0.92)); };
  auto disc = [&] { fill(); painter.drawEllipse(rect(0.04, 0.04, 0.96, 0.96)); };
  auto square = [&] { stroke(); painter.drawRoundedRect(rect(0.1, 0.1, 0.9, 0.9), s * 0.16, s * 0.16); };
  auto arrow = [&](QPointF from, QPointF to) {
    stroke();
    painter.drawLine(from, to);
    const QPointF d = to - from;
    const double len = std::hypot(d.x(), d.y());
    const QPointF u(d.x() / len, d.y() / len), n(-u.y(), u.x());
    const double h = s * 0.2;
    painter.drawPolyline(QPolygonF({to - u * h + n * h, to, to - u * h - n * h}));
  };
  const std::string n(name);
  if (n == "pause.circle") {
    ring();
    painter.drawLine(at(0.4, 0.32), at(0.4, 0.68));
    painter.drawLine(at(0.6, 0.32), at(0.6, 0.68));
  } else if (n == "timer" || n == "clock") {
    ring();
    painter.drawLine(at(0.5, 0.5), at(0.5, 0.24));
    painter.drawLine(at(0.5, 0.5), at(0.68, 0.6));
  } else if (n == "rectangle.on.rectangle") {
    stroke();
    painter.drawRoundedRect(rect(0.06, 0.3, 0.7, 0.86), s * 0.08, s * 0.08);
    painter.drawPolyline(QPolygonF({at(0.3, 0.3), at(0.3, 0.14), at(0.94, 0.14), at(0.94, 0.7), at(0.7, 0.7)}));
  } else if (n == "arrow.triangle.2.circlepath") {
    stroke();
    painter.drawArc(rect(0.14, 0.14, 0.86, 0.86), 30 * 16, 150 * 16);
    painter.drawArc(rect(0.14, 0.14, 0.86, 0.86), 210 * 16, 150 * 16);
    fill();
    painter.drawPolygon(QPolygonF({at(0.72, 0.06), at(0.96, 0.32), at(0.68, 0.38)}));
    painter.drawPolygon(QPolygonF({at(0.28, 0.94), at(0.04, 0.68), at(0.32, 0.62)}));
  } else if (n.starts_with("arrow.") && n.ends_with(".square") && n != "arrow.up.forward.square") {
    square();
    const bool down = n.find(".down.") != std::string::npos, right = n.find(".right.") != std::string::npos;
    const QPointF to = at(right ? 0.66 : 0.34, down ? 0.66 : 0.34), from = at(right ? 0.34 : 0.66, down ? 0.34 : 0.66);
    arrow(from, to);
  } else if (n == "arrow.up.forward.square") {
    stroke();
    painter.drawPolyline(QPolygonF({at(0.5, 0.12), at(0.12, 0.12), at(0.12, 0.88), at(0.88, 0.88), at(0.88, 0.5)}));
    arrow(at(0.42, 0.58), at(0.86, 0.14));
  } else if (n == "chevron.up.chevron.down") {
    stroke();
    painter.drawPolyline(QPolygonF({at(0.25, 0.38), at(0.5, 0.14), at(0.75, 0.38)}));
    painter.drawPolyline(QPolygonF({at(0.25, 0.62), at(0.5, 0.86), at(0.75, 0.62)}));
  } else if (n == "chevron.up" || n == "chevron.down" || n == "chevron.right") {
    pen.setWidthF(std::max(1.2, s * 0.13));
    stroke();
    if (n == "chevron.up") painter.drawPolyline(QPolygonF({at(0.15, 0.68), at(0.5, 0.32), at(0.85, 0.68)}));
    else if (n == "chevron.down") painter.drawPolyline(QPolygonF({at(0.15, 0.32), at(0.5, 0.68), at(0.85, 0.32)}));
    else painter.drawPolyline(QPolygonF({at(0.34, 0.15), at(0.7, 0.5), at(0.34, 0.85)}));
  } else if (n == "bolt.fill") {
    fill();
    painter.drawPolygon(QPolygonF({at(0.58, 0.02), at(0.16, 0.56), at(0.46, 0.56), at(0.38, 0.98), at(0.84, 0.42),
                                   at(0.54, 0.42)}));
  } else if (n == "hare.fill") {
    fill();
    painter.drawEllipse(rect(0.12, 0.44, 0.78, 0.86));
    painter.drawEllipse(rect(0.6, 0.3, 0.92, 0.6));
    painter.drawEllipse(rect(0.62, 0.02, 0.74, 0.38));
    painter.drawEllipse(rect(0.74, 0.04, 0.86, 0.38));
    painter.drawEllipse(rect(0.04, 0.5, 0.18, 0.64));
  } else if (n == "tortoise.fill") {
    fill();
    // The domed shell, its head ahead, two legs below.
    QPainterPath shell;
    shell.moveTo(at(0.1, 0.66));
    shell.arcTo(rect(0.1, 0.22, 0.78, 1.1), 180, -180);
    shell.closeSubpath();
    painter.drawPath(shell);
    painter.drawEllipse(rect(0.74, 0.42, 0.98, 0.64));
    painter.drawRoundedRect(rect(0.18, 0.6, 0.32, 0.84), s * 0.05, s * 0.05);
    painter.drawRoundedRect(rect(0.56, 0.6, 0.7, 0.84), s * 0.05, s * 0.05);
  } else if (n == "star.fill") {
    fill();
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
      const double a = M_PI / 5 * i - M_PI / 2, r = i % 2 == 0 ? 0.48 : 0.2;
      star << at(0.5 + r * std::cos(a), 0.54 + r * std::sin(a));
    }
    painter.drawPolygon(star);
  } else if (n == "checkmark.circle.fill") {
    disc();
    QPen white(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(white);
    painter.drawPolyline(QPolygonF({at(0.3, 0.52), at(0.45, 0.67), at(0.72, 0.36)}));
  } else if (n == "circle") {
    ring();
  } else if (n == "circle.fill") {
    disc();
  } else if (n == "arrow.down.circle") {
    ring();
    arrow(at(0.5, 0.26), at(0.5, 0.72));
  } else if (n == "speaker.wave.2" || n == "speaker.wave.2.fill") {
    if (n.ends_with(".fill")) fill();
    else stroke();
    painter.drawPolygon(QPolygonF({at(0.06, 0.36), at(0.24, 0.36), at(0.46, 0.16), at(0.46, 0.84), at(0.24, 0.64),
                                   at(0.06, 0.64)}));
    stroke();
    painter.drawArc(rect(0.42, 0.3, 0.72, 0.7), -50 * 16, 100 * 16);
    painter.drawArc(rect(0.42, 0.14, 0.94, 0.86), -50 * 16, 100 * 16);
  } else if (n == "xmark.circle" || n == "xmark.circle.fill") {
    const bool filled = n.ends_with(".fill");
    if (filled) disc();
    else ring();
    QPen mark(filled ? QColor(Qt::white) : color, s * 0.09, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(mark);
    painter.drawLine(at(0.34, 0.34), at(0.66, 0.66));
    painter.drawLine(at(0.66, 0.34), at(0.34, 0.66));
  } else if (n == "info.circle") {
    ring();
    painter.drawLine(at(0.5, 0.46), at(0.5, 0.72));
    fill();
    painter.drawEllipse(at(0.5, 0.3), s * 0.06, s * 0.06);
  } else if (n == "hand.raised" || n == "hand.raised.fill") {
    QPainterPath hand;
    hand.addRoundedRect(rect(0.22, 0.44, 0.8, 0.96), s * 0.18, s * 0.18);
    for (double x : {0.24, 0.38, 0.52, 0.66}) hand.addRoundedRect(rect(x, x == 0.24 || x == 0.66 ? 0.2 : 0.06, x + 0.12, 0.6), s * 0.06, s * 0.06);
    hand.addRoundedRect(rect(0.04, 0.5, 0.28, 0.62), s * 0.06, s * 0.06);
    hand = hand.simplified();
    if (n.ends_with(".fill")) {
      fill();
      painter.drawPath(hand);
    } else {
      pen.setWidthF(std::max(1.0, s * 0.07));
      stroke();
      painter.drawPath(hand);
    }
  } else if (n == "link") {
    stroke();
    painter.save();
    painter.translate(at(0.5, 0.5));
    painter.rotate(-45);
    painter.drawRoundedRect(QRectF(-s * 0.46, -s * 0.14, s * 0.5, s * 0.28), s * 0.14, s * 0.14);
    painter.drawRoundedRect(QRectF(-s * 0.04, -s * 0.14, s * 0.5, s * 0.28), s * 0.14, s * 0.14);
    painter.restore();
  } else if (n == "key") {
    stroke();
    painter.drawEllipse(rect(0.06, 0.3, 0.44, 0.68));
    painter.drawLine(at(0.44, 0.49), at(0.94, 0.49));
    painter.drawLine(at(0.8, 0.49), at(0.8, 0.66));
    painter.drawLine(at(0.66, 0.49), at(0.66, 0.62));
  } else if (n == "doc.on.doc") {
    stroke();
    painter.drawRoundedRect(rect(0.3, 0.24, 0.86, 0.94), s * 0.08, s * 0.08);
    painter.drawPolyline(QPolygonF({at(0.14, 0.74), at(0.14, 0.06), at(0.66, 0.06)}));
  } else if (n == "ladybug" || n == "ladybug.fill") {
    if (n.ends_with(".fill")) fill();
    else stroke();
    painter.drawEllipse(rect(0.18, 0.28, 0.82, 0.96));
    painter.drawEllipse(rect(0.34, 0.08, 0.66, 0.34));
    QPen line(n.ends_with(".fill") ? QColor(Qt::white) : color, std::max(1.0, s * 0.06));
    painter.setPen(line);
    painter.drawLine(at(0.5, 0.32), at(0.5, 0.94));
  } else if (n == "text.book.closed") {
    stroke();
    painter.drawRoundedRect(rect(0.16, 0.06, 0.84, 0.94), s * 0.08, s * 0.08);
    painter.drawLine(at(0.3, 0.06), at(0.3, 0.94));
    painter.drawLine(at(0.44, 0.3), at(0.72, 0.3));
    painter.drawLine(at(0.44, 0.46), at(0.72, 0.46));
  } else if (n == "folder") {
    stroke();
    painter.drawPolygon(QPolygonF({at(0.06, 0.2), at(0.38, 0.2), at(0.48, 0.32), at(0.94, 0.32), at(0.94, 0.84),
                                   at(0.06, 0.84)}));
  } else if (n == "briefcase") {
    stroke();
    painter.drawRoundedRect(rect(0.06, 0.3, 0.94, 0.88), s * 0.08, s * 0.08);
    painter.drawRoundedRect(rect(0.34, 0.12, 0.66, 0.3), s * 0.05, s * 0.05);
    painter.drawLine(at(0.06, 0.54), at(0.94, 0.54));
  } else if (n == "face.smiling") {
    ring();
    painter.drawArc(rect(0.3, 0.3, 0.7, 0.72), 200 * 16, 140 * 16);
    fill();
    painter.drawEllipse(at(0.36, 0.38), s * 0.05, s * 0.06);
    painter.drawEllipse(at(0.64, 0.38), s * 0.05, s * 0.06);
  } else if (n == "text.justify.leading") {
    stroke();
    for (double y : {0.2, 0.4, 0.6}) painter.drawLine(at(0.08, y), at(0.92, y));
    painter.drawLine(at(0.08, 0.8), at(0.6, 0.8));
  } else if (n == "pencil") {
    stroke();
    painter.drawPolygon(QPolygonF({at(0.7, 0.08), at(0.92, 0.3), at(0.32, 0.9), at(0.08, 0.92), at(0.1, 0.68)}));
    painter.drawLine(at(0.6, 0.18), at(0.82, 0.4));
  } else if (n == "trash") {
    stroke();
    painter.drawLine(at(0.1, 0.2), at(0.9, 0.2));
    painter.drawPolyline(QPolygonF({at(0.36, 0.2), at(0.4, 0.06), at(0.6, 0.06), at(0.64, 0.2)}));
    painter.drawPolygon(QPolygonF({at(0.2, 0.2), at(0.26, 0.94), at(0.74, 0.94), at(0.8, 0.2)}));
  } else if (n == "plus") {
    pen.setWidthF(std::max(1.2, s * 0.12));
    stroke();
    painter.drawLine(at(0.5, 0.12), at(0.5, 0.88));
    painter.drawLine(at(0.12, 0.5), at(0.88, 0.5));
  } else if (n == "exclamationmark.triangle.fill") {
    fill();
    painter.drawPolygon(QPolygonF({at(0.5, 0.04), at(0.98, 0.92), at(0.02, 0.92)}));
    painter.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(at(0.5, 0.34), at(0.5, 0.6));
    painter.drawPoint(at(0.5, 0.78));
  } else if (n == "keyboard") {
    stroke();
    painter.drawRoundedRect(rect(0.04, 0.22, 0.96, 0.78), s * 0.08, s * 0.08);
    painter.drawLine(at(0.26, 0.62), at(0.74, 0.62));
  } else if (n == "mic") {
    stroke();
    painter.drawRoundedRect(rect(0.34, 0.04, 0.66, 0.62), s * 0.16, s * 0.16);
    painter.drawArc(rect(0.2, 0.22, 0.8, 0.76), 180 * 16, 180 * 16);
    painter.drawLine(at(0.5, 0.76), at(0.5, 0.94));
  } else if (n == "waveform") {
    stroke();
    const double heights[] = {0.3, 0.6, 0.9, 0.5, 0.7, 0.3};
    for (int i = 0; i < 6; ++i) {
      const double x = 0.1 + 0.16 * i, h = heights[i] / 2;
      painter.drawLine(at(x, 0.5 - h), at(x, 0.5 + h));
    }
  }
  painter.restore();
}

}  // namespace voxlet
