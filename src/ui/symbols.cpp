#include "ui/symbols.h"

#include <QPainterPath>
#include <cmath>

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
         isClaudeCodeSymbol(name);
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
