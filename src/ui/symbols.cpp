#include "ui/symbols.h"

#include <QPainterPath>
#include <cmath>
#include <set>

#include "ui/theme.h"

namespace voxlet {
namespace {

// A four-pointed star centred on `c` with outer radius r.
QPainterPath star(QPointF c, double r) {
  QPainterPath p;
  const double inner = r * 0.28;
  for (int i = 0; i < 8; ++i) {
    const double angle = M_PI / 4 * i - M_PI / 2;
    const double radius = i % 2 == 0 ? r : inner;
    const QPointF point(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
    if (i == 0) p.moveTo(point);
    else p.lineTo(point);
  }
  p.closeSubpath();
  return p;
}

const std::set<std::string_view> kMoreSymbols = {
    "waveform", "stop.fill", "doc.on.doc", "gear", "magnifyingglass", "clock", "xmark.circle.fill", "cpu", "cloud",
    "arrow.triangle.2.circlepath", "app.badge", "puzzlepiece.extension", "bubble.left.and.bubble.right",
    "list.bullet", "text.line.last.and.arrowtriangle.forward", "info.circle", "forward.fill", "text.cursor",
    "person.2.crop.square.stack"};
// The Claude Code window's symbols.
bool isClaudeCodeSymbol(std::string_view name) {
  return name == "terminal" || name == "xmark.circle.fill" || name == "arrow.clockwise" ||
         name == "checkmark.circle.fill" || name == "circle" || name == "circle.fill" || name == "trash" ||
         name == "exclamationmark.triangle.fill" || name == "hammer.fill" || name == "message.fill";
}

}  // namespace

bool hasSymbol(std::string_view name) {
  return name == "mic.fill" || name == "checkmark" || name == "exclamationmark" || name == "sparkles" ||
         name == "wand.and.stars" || name == "text.quote" || name == "doc.on.clipboard" || name == "photo" ||
         name == "chevron.left.forwardslash.chevron.right" || name == "doc.fill" || name == "xmark" ||
         kMoreSymbols.count(name) > 0 || isClaudeCodeSymbol(name);
}

void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
  auto at = [&](double x, double y) { return QPointF(o.x() + x * s, o.y() + y * s); };
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (name == "mic.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.34, 0.04), at(0.66, 0.62)), s * 0.16, s * 0.16);
    pen.setWidthF(s * 0.09);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(at(0.2, 0.22), at(0.8, 0.76)), 180 * 16, 180 * 16);
    painter.drawLine(at(0.5, 0.76), at(0.5, 0.94));
  } else if (name == "checkmark") {
    painter.setPen(pen);
    QPainterPath p(at(0.14, 0.54));
    p.lineTo(at(0.4, 0.8));
    p.lineTo(at(0.86, 0.2));
    painter.drawPath(p);
  } else if (name == "exclamationmark") {
    pen.setWidthF(s * 0.16);
    painter.setPen(pen);
    painter.drawLine(at(0.5, 0.12), at(0.5, 0.6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.5, 0.84), s * 0.09, s * 0.09);
  } else if (name == "sparkles") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(star(at(0.42, 0.55), s * 0.4));
    painter.drawPath(star(at(0.8, 0.2), s * 0.18));
  } else if (name == "wand.and.stars") {
    pen.setWidthF(s * 0.11);
    painter.setPen(pen);
    painter.drawLine(at(0.12, 0.88), at(0.62, 0.38));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(star(at(0.74, 0.26), s * 0.22));
    painter.drawPath(star(at(0.36, 0.18), s * 0.12));
    painter.drawPath(star(at(0.86, 0.66), s * 0.1));
  } else if (name == "text.quote") {
    painter.setPen(pen);
    painter.drawLine(at(0.12, 0.2), at(0.12, 0.8));
    for (double y : {0.2, 0.4, 0.6, 0.8}) painter.drawLine(at(0.32, y), at(y == 0.8 ? 0.68 : 0.9, y));
  } else if (name == "doc.on.clipboard") {
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.18, 0.14), at(0.82, 0.92)), s * 0.08, s * 0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.36, 0.04), at(0.64, 0.22)), s * 0.05, s * 0.05);
    painter.setPen(pen);
    painter.drawLine(at(0.34, 0.46), at(0.66, 0.46));
    painter.drawLine(at(0.34, 0.68), at(0.58, 0.68));
  } else if (name == "photo") {
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.08, 0.18), at(0.92, 0.82)), s * 0.08, s * 0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.16, 0.76), at(0.4, 0.46), at(0.58, 0.64), at(0.68, 0.54), at(0.84, 0.76)}));
    painter.drawEllipse(at(0.7, 0.34), s * 0.07, s * 0.07);
  } else if (name == "chevron.left.forwardslash.chevron.right") {
    painter.setPen(pen);
    painter.drawPolyline(QPolygonF({at(0.28, 0.28), at(0.06, 0.5), at(0.28, 0.72)}));
    painter.drawPolyline(QPolygonF({at(0.72, 0.28), at(0.94, 0.5), at(0.72, 0.72)}));
    painter.drawLine(at(0.58, 0.18), at(0.42, 0.82));
  } else if (name == "doc.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.18, 0.06), at(0.6, 0.06), at(0.82, 0.28), at(0.82, 0.94), at(0.18, 0.94)}));
  } else if (name == "xmark") {
    painter.setPen(pen);
    painter.drawLine(at(0.2, 0.2), at(0.8, 0.8));
    painter.drawLine(at(0.8, 0.2), at(0.2, 0.8));
  } else if (name == "waveform") {
    pen.setWidthF(s * 0.1);
    painter.setPen(pen);
    const double heights[] = {0.24, 0.5, 0.8, 0.44, 0.62, 0.3};
    for (int i = 0; i < 6; ++i) {
      const double x = 0.14 + i * 0.144;
      painter.drawLine(at(x, 0.5 - heights[i] / 2), at(x, 0.5 + heights[i] / 2));
    }
  } else if (name == "stop.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.16, 0.16), at(0.84, 0.84)), s * 0.1, s * 0.1);
  } else if (name == "doc.on.doc") {
    pen.setWidthF(s * 0.09);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.12, 0.06), at(0.64, 0.7)), s * 0.08, s * 0.08);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.36, 0.3), at(0.88, 0.94)), s * 0.08, s * 0.08);
  } else if (name == "gear") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
      QTransform turn;
      turn.translate(o.x() + s / 2, o.y() + s / 2);
      turn.rotate(45.0 * i);
      teeth.addPolygon(turn.map(QPolygonF(QRectF(-s * 0.08, -s * 0.48, s * 0.16, s * 0.2))));
    }
    QPainterPath ring;
    ring.addEllipse(at(0.5, 0.5), s * 0.33, s * 0.33);
    QPainterPath hole;
    hole.addEllipse(at(0.5, 0.5), s * 0.13, s * 0.13);
    painter.drawPath(teeth.united(ring).subtracted(hole));
  } else if (name == "magnifyingglass") {
    painter.setPen(pen);
    painter.drawEllipse(at(0.42, 0.42), s * 0.28, s * 0.28);
    painter.drawLine(at(0.63, 0.63), at(0.9, 0.9));
  } else if (name == "clock") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawEllipse(at(0.5, 0.5), s * 0.42, s * 0.42);
    painter.drawPolyline(QPolygonF({at(0.5, 0.24), at(0.5, 0.5), at(0.68, 0.62)}));
  } else if (name == "xmark.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.5, 0.5), s * 0.46, s * 0.46);
    QPen cross(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(cross);
    painter.drawLine(at(0.34, 0.34), at(0.66, 0.66));
    painter.drawLine(at(0.66, 0.34), at(0.34, 0.66));
  } else if (name == "cpu") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.22, 0.22), at(0.78, 0.78)), s * 0.06, s * 0.06);
    for (double t : {0.38, 0.62}) {
      painter.drawLine(at(t, 0.04), at(t, 0.22));
      painter.drawLine(at(t, 0.78), at(t, 0.96));
      painter.drawLine(at(0.04, t), at(0.22, t));
      painter.drawLine(at(0.78, t), at(0.96, t));
    }
  } else if (name == "cloud") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath c;
    c.addEllipse(at(0.34, 0.58), s * 0.2, s * 0.2);
    c.addEllipse(at(0.56, 0.46), s * 0.26, s * 0.26);
    c.addEllipse(at(0.76, 0.6), s * 0.18, s * 0.18);
    c.addRect(QRectF(at(0.34, 0.58), at(0.76, 0.78)));
    painter.drawPath(c.simplified());
  } else if (name == "arrow.triangle.2.circlepath") {
    painter.setPen(pen);
    painter.drawArc(QRectF(at(0.14, 0.14), at(0.86, 0.86)), 30 * 16, 150 * 16);
    painter.drawArc(QRectF(at(0.14, 0.14), at(0.86, 0.86)), 210 * 16, 150 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.74, 0.12), at(0.94, 0.34), at(0.66, 0.38)}));
    painter.drawPolygon(QPolygonF({at(0.26, 0.88), at(0.06, 0.66), at(0.34, 0.62)}));
  } else if (name == "app.badge") {
    pen.setWidthF(s * 0.1);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.1, 0.18), at(0.82, 0.9)), s * 0.16, s * 0.16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.8, 0.2), s * 0.16, s * 0.16);
  } else if (name == "puzzlepiece.extension") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath piece;
    piece.addRoundedRect(QRectF(at(0.12, 0.3), at(0.78, 0.9)), s * 0.06, s * 0.06);
    piece.addEllipse(at(0.45, 0.24), s * 0.12, s * 0.12);
    piece.addEllipse(at(0.84, 0.6), s * 0.12, s * 0.12);
    painter.drawPath(piece.simplified());
  } else if (name == "bubble.left.and.bubble.right") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.04, 0.1), at(0.62, 0.52)), s * 0.12, s * 0.12);
    painter.drawPolygon(QPolygonF({at(0.14, 0.48), at(0.14, 0.66), at(0.3, 0.5)}));
    painter.setBrush(withOpacity(color, 0.6));
    painter.drawRoundedRect(QRectF(at(0.38, 0.42), at(0.96, 0.84)), s * 0.12, s * 0.12);
    painter.drawPolygon(QPolygonF({at(0.86, 0.8), at(0.86, 0.96), at(0.7, 0.82)}));
  } else if (name == "list.bullet") {
    painter.setPen(pen);
    for (double y : {0.24, 0.5, 0.76}) {
      painter.drawPoint(at(0.14, y));
      painter.drawLine(at(0.34, y), at(0.9, y));
    }
  } else if (name == "text.line.last.and.arrowtriangle.forward") {
    painter.setPen(pen);
    for (double y : {0.2, 0.44}) painter.drawLine(at(0.08, y), at(0.92, y));
    painter.drawLine(at(0.08, 0.68), at(0.5, 0.68));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.66, 0.54), at(0.92, 0.72), at(0.66, 0.9)}));
  } else if (name == "info.circle") {
    pen.setWidthF(s * 0.09);
    painter.setPen(pen);
    painter.drawEllipse(at(0.5, 0.5), s * 0.42, s * 0.42);
    painter.drawLine(at(0.5, 0.46), at(0.5, 0.72));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.5, 0.3), s * 0.06, s * 0.06);
  } else if (name == "forward.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.06, 0.22), at(0.5, 0.5), at(0.06, 0.78)}));
    painter.drawPolygon(QPolygonF({at(0.5, 0.22), at(0.94, 0.5), at(0.5, 0.78)}));
  } else if (name == "text.cursor") {
    painter.setPen(pen);
    painter.drawLine(at(0.5, 0.12), at(0.5, 0.88));
    painter.drawLine(at(0.3, 0.12), at(0.7, 0.12));
    painter.drawLine(at(0.3, 0.88), at(0.7, 0.88));
  } else if (name == "person.2.crop.square.stack") {
    pen.setWidthF(s * 0.06);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.1, 0.16), at(0.9, 0.9)), s * 0.1, s * 0.1);
    painter.drawLine(at(0.2, 0.08), at(0.8, 0.08));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(at(0.38, 0.44), s * 0.1, s * 0.1);
    painter.drawEllipse(at(0.64, 0.44), s * 0.1, s * 0.1);
    painter.drawChord(QRectF(at(0.2, 0.58), at(0.56, 0.94)), 0, 180 * 16);
    painter.drawChord(QRectF(at(0.46, 0.58), at(0.82, 0.94)), 0, 180 * 16);
  } else if (name == "terminal") {
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(at(0.06, 0.14), at(0.94, 0.86)), s * 0.1, s * 0.1);
    painter.drawPolyline(QPolygonF({at(0.24, 0.36), at(0.4, 0.5), at(0.24, 0.64)}));
    painter.drawLine(at(0.48, 0.66), at(0.72, 0.66));
  } else if (name == "xmark.circle.fill" || name == "checkmark.circle.fill" || name == "circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(at(0.04, 0.04), at(0.96, 0.96)));
    QPen mark(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    if (name == "xmark.circle.fill") {
      painter.drawLine(at(0.34, 0.34), at(0.66, 0.66));
      painter.drawLine(at(0.66, 0.34), at(0.34, 0.66));
    } else if (name == "checkmark.circle.fill") {
      painter.drawPolyline(QPolygonF({at(0.28, 0.52), at(0.44, 0.68), at(0.72, 0.34)}));
    }
  } else if (name == "circle") {
    pen.setWidthF(s * 0.08);
    painter.setPen(pen);
    painter.drawEllipse(QRectF(at(0.08, 0.08), at(0.92, 0.92)));
  } else if (name == "arrow.clockwise") {
    pen.setWidthF(s * 0.1);
    painter.setPen(pen);
    painter.drawArc(QRectF(at(0.14, 0.14), at(0.86, 0.86)), 60 * 16, 300 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.56, 0.02), at(0.8, 0.18), at(0.56, 0.34)}));
  } else if (name == "trash") {
    painter.setPen(pen);
    painter.drawLine(at(0.14, 0.22), at(0.86, 0.22));
    painter.drawLine(at(0.4, 0.1), at(0.6, 0.1));
    painter.drawPolyline(QPolygonF({at(0.24, 0.3), at(0.3, 0.92), at(0.7, 0.92), at(0.76, 0.3)}));
  } else if (name == "exclamationmark.triangle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({at(0.5, 0.06), at(0.96, 0.9), at(0.04, 0.9)}));
    painter.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(at(0.5, 0.36), at(0.5, 0.6));
    painter.drawPoint(at(0.5, 0.76));
  } else if (name == "hammer.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(at(0.22, 0.08), at(0.86, 0.34)), s * 0.05, s * 0.05);
    painter.setPen(QPen(color, s * 0.14, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(at(0.5, 0.3), at(0.5, 0.92));
  } else if (name == "message.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(at(0.06, 0.12), at(0.94, 0.76)));
    painter.drawPolygon(QPolygonF({at(0.2, 0.62), at(0.14, 0.92), at(0.44, 0.72)}));
  }
  painter.restore();
}

}  // namespace voxlet
