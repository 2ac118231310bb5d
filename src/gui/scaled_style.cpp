// src/gui/scaled_style.cpp
#include "gui/scaled_style.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPolygonF>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "gui/theme.h"

namespace orvid::gui {

namespace {

// While a part is drawn at its design size for its magnified picture, the
// base style's own calls back into this style (the number box's buttons
// laid out while it draws them) are answered at the design size too.
thread_local int g_at_design_size = 0;

struct TDesignSize {
    TDesignSize() { ++g_at_design_size; }
    ~TDesignSize() { --g_at_design_size; }
    TDesignSize(const TDesignSize&) = delete;
    TDesignSize& operator=(const TDesignSize&) = delete;
};

int times(int v, double f) { return static_cast<int>(std::lround(v * f)); }

QSize design_size(const QSize& s, double f) {
    return {std::max(1, times(s.width(), 1 / f)), std::max(1, times(s.height(), 1 / f))};
}

// Draws what draw draws in a rectangle of the design size, f times larger
// over r: on a picture of as many pixels as r has on the device, so that the
// base style's own cached pictures are made at that resolution and nothing
// is blurred.
template <typename Draw>
void magnified(QPainter* p, const QRect& r, double f, Draw draw) {
    if (r.isEmpty()) return;
    const QSize design = design_size(r.size(), f);
    const qreal device = p->device() ? p->device()->devicePixelRatio() : 1.0;
    QPixmap picture(QSize(std::max(1, times(design.width(), f * device)), std::max(1, times(design.height(), f * device))));
    picture.setDevicePixelRatio(f * device);
    picture.fill(Qt::transparent);
    {
        QPainter q(&picture);
        q.setRenderHints(p->renderHints());
        const TDesignSize at_design;
        draw(&q, QRect(QPoint(0, 0), design));
    }
    // Its logical size is the design size: the painter magnifies it, each of
    // its pixels on one of the device's.
    p->save();
    p->translate(r.topLeft());
    p->scale(f, f);
    p->drawPixmap(QPointF(0, 0), picture);
    p->restore();
}

// A check box's box in the theme's colours: the base style draws a light
// box whatever the theme (its tick in the text colour, light on it in the
// dark theme), its edge a shade of the window that barely stands out from
// it. The edge is the theme's edge colour, which reads at 3:1 on the
// windows' backgrounds; the tick is the text colour on the base colour.
void draw_check_box(const QStyleOption* o, QPainter* p, const TThemeColours& c) {
    const bool enabled = o->state & QStyle::State_Enabled;
    const QRectF box = QRectF(o->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(QPen(QColor(enabled ? c.edge : c.disabled_border), 1));
    p->setBrush(QColor(!enabled ? c.disabled_fill : (o->state & QStyle::State_Sunken) ? c.button_hover : c.base));
    p->drawRoundedRect(box, 2, 2);
    const QColor mark(enabled ? c.text : c.disabled_text);
    // The tick's strokes, round ends included, keep clear of the edge.
    const QRectF in = box.adjusted(box.width() * 0.27, box.height() * 0.27, -box.width() * 0.27, -box.height() * 0.27);
    if (o->state & QStyle::State_On) {
        QPen pen(mark, std::max(1.5, box.width() / 7));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        p->drawPolyline(QPolygonF{QPointF(in.left(), in.top() + in.height() * 0.55),
                                  QPointF(in.left() + in.width() * 0.38, in.bottom()), in.topRight()});
    } else if (o->state & QStyle::State_NoChange) {
        p->fillRect(QRectF(in.left(), in.center().y() - in.height() / 8, in.width(), in.height() / 4), mark);
    }
    p->restore();
}

class TScaledStyle : public QProxyStyle {
public:
    explicit TScaledStyle(QStyle* base) : QProxyStyle(base) {}

    int pixelMetric(PixelMetric m, const QStyleOption* o, const QWidget* w) const override {
        const int v = QProxyStyle::pixelMetric(m, o, w);
        switch (m) {
            case PM_IndicatorWidth:
            case PM_IndicatorHeight:
            case PM_ExclusiveIndicatorWidth:
            case PM_ExclusiveIndicatorHeight:
            case PM_SmallIconSize:
            case PM_ButtonIconSize:
                return times(v, factor(w));
            default:
                return v;
        }
    }

    void drawPrimitive(PrimitiveElement pe, const QStyleOption* o, QPainter* p, const QWidget* w) const override {
        // A control of a themed form shows its focus by the program's ring
        // (focus_ring.h); the base style's frame (a pale box round a button,
        // square round a round one, or round a check box's text) would be a
        // second mark of another colour. An item view's current row keeps
        // its own: it tells which row the arrow keys move from.
        if (pe == PE_FrameFocusRect && themed_form(w) && !qobject_cast<const QAbstractItemView*>(w)) return;
        // A check box outside a themed form keeps the base style's look.
        const QWidget* form = pe == PE_IndicatorCheckBox && o ? themed_form(w) : nullptr;
        const TThemeColours* theme = form ? &theme_colours(form_is_dark(form)) : nullptr;
        const auto draw = [&](const QStyleOption* at, QPainter* q) {
            if (theme)
                draw_check_box(at, q, *theme);
            else
                QProxyStyle::drawPrimitive(pe, at, q, w);
        };
        const double f = magnifies(pe) ? factor(w) : 1.0;
        if (f == 1.0 || !o) {
            draw(o, p);
            return;
        }
        magnified(p, o->rect, f, [&](QPainter* q, const QRect& design) {
            draw_at(o, design, [&](const QStyleOption* at) { draw(at, q); });
        });
    }

    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* o, QPainter* p,
                            const QWidget* w) const override {
        const double f = cc == CC_SpinBox ? factor(w) : 1.0;
        const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(o);
        if (f == 1.0 || !spin) {
            QProxyStyle::drawComplexControl(cc, o, p, w);
            return;
        }
        magnified(p, o->rect, f, [&](QPainter* q, const QRect& design) {
            QStyleOptionSpinBox at(*spin);
            at.rect = design;
            QProxyStyle::drawComplexControl(cc, &at, q, w);
        });
    }

    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex* o, SubControl sc,
                         const QWidget* w) const override {
        const double f = cc == CC_SpinBox ? factor(w) : 1.0;
        const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(o);
        if (f == 1.0 || !spin) return QProxyStyle::subControlRect(cc, o, sc, w);
        QStyleOptionSpinBox at(*spin);
        at.rect = QRect(QPoint(0, 0), design_size(o->rect.size(), f));
        QRect r;
        {
            const TDesignSize at_design;
            r = QProxyStyle::subControlRect(cc, &at, sc, w);
        }
        if (!r.isValid()) return r;
        // The edges at the factor, so that the parts still meet.
        const int left = times(r.left(), f), top = times(r.top(), f);
        return QRect(QPoint(left, top), QPoint(times(r.right() + 1, f) - 1, times(r.bottom() + 1, f) - 1))
            .translated(o->rect.topLeft());
    }

    QSize sizeFromContents(ContentsType ct, const QStyleOption* o, const QSize& contents,
                           const QWidget* w) const override {
        const QSize s = QProxyStyle::sizeFromContents(ct, o, contents, w);
        const double f = ct == CT_SpinBox ? factor(w) : 1.0;
        if (f == 1.0) return s;
        // The text takes what its font needs; the frame and the buttons
        // around it grow by the factor.
        return contents + QSize(times(s.width() - contents.width(), f), times(s.height() - contents.height(), f));
    }

private:
    static bool magnifies(PrimitiveElement pe) {
        switch (pe) {
            case PE_IndicatorBranch:
            case PE_IndicatorArrowUp:
            case PE_IndicatorArrowDown:
            case PE_IndicatorArrowLeft:
            case PE_IndicatorArrowRight:
            case PE_IndicatorSpinUp:
            case PE_IndicatorSpinDown:
            case PE_IndicatorSpinPlus:
            case PE_IndicatorSpinMinus:
            case PE_IndicatorCheckBox:
            case PE_IndicatorRadioButton:
            case PE_IndicatorItemViewItemCheck:
                return true;
            default:
                return false;
        }
    }

    // The option with its rectangle at the design size, kept of its own type.
    template <typename Use>
    static void draw_at(const QStyleOption* o, const QRect& design, Use use) {
        if (auto* b = qstyleoption_cast<const QStyleOptionButton*>(o)) {
            QStyleOptionButton at(*b);
            at.rect = design;
            use(&at);
        } else if (auto* v = qstyleoption_cast<const QStyleOptionViewItem*>(o)) {
            QStyleOptionViewItem at(*v);
            at.rect = design;
            use(&at);
        } else if (auto* s = qstyleoption_cast<const QStyleOptionSpinBox*>(o)) {
            QStyleOptionSpinBox at(*s);
            at.rect = design;
            use(&at);
        } else {
            QStyleOption at(*o);
            at.rect = design;
            use(&at);
        }
    }

    static double factor(const QWidget* w) { return g_at_design_size > 0 ? 1.0 : part_scale(w); }
};

}  // namespace

double part_scale(const QWidget* w) {
    for (; w; w = w->parentWidget()) {
        const QVariant v = w->property("orvid_scale");
        if (!v.isValid()) continue;
        bool ok = false;
        const double f = v.toDouble(&ok);
        return ok && f > 0 ? f : 1.0;
    }
    return 1.0;
}

void use_scaled_style() {
    static QPointer<QStyle> installed;
    if (installed || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    if (!base) return;
    installed = new TScaledStyle(base);
    QApplication::setStyle(installed);
}

}  // namespace orvid::gui
