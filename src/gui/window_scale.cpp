// src/gui/window_scale.cpp
#include "gui/window_scale.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLayout>
#include <QMenu>
#include <QListView>
#include <QListWidget>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QScreen>
#include <QTreeWidget>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "gui/window_placement.h"

namespace orvid::gui {

namespace {
constexpr const char* kScaleProperty = "orvid_scale";
constexpr const char* kClampedSize = "orvid_clamped_size";
constexpr const char* kWantedSize = "orvid_wanted_size";
constexpr const char* kClampedMin = "orvid_clamped_min";
constexpr const char* kWantedMin = "orvid_wanted_min";
constexpr const char* kDesignSheet = "orvid_design_sheet";
constexpr const char* kOwnScale = "orvid_own_scale";
constexpr const char* kDesignMargins = "orvid_design_margins";
constexpr const char* kDesignSpacing = "orvid_design_spacing";
constexpr const char* kDesignIndent = "orvid_design_indent";
constexpr const char* kDesignItemSpacing = "orvid_design_item_spacing";
constexpr int kQtMaxSize = QWIDGETSIZE_MAX;

int scaled(int v, double ratio) { return static_cast<int>(std::lround(v * ratio)); }

QFont scaled_font(QFont f, double ratio) {
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * ratio);
    else if (f.pixelSize() > 0)
        f.setPixelSize(std::max(1, scaled(f.pixelSize(), ratio)));
    return f;
}

// The maximum size follows the factor; the minimum is left at zero.
void scale_maximum_size(QWidget* w, double ratio) {
    const QSize mx = w->maximumSize();
    const int new_mx_w = mx.width() >= kQtMaxSize ? kQtMaxSize : scaled(mx.width(), ratio);
    const int new_mx_h = mx.height() >= kQtMaxSize ? kQtMaxSize : scaled(mx.height(), ratio);
    w->setMinimumSize(0, 0);
    w->setMaximumSize(new_mx_w, new_mx_h);
}

void scale_fixed_sizes(QWidget* w, double ratio) {
    const QSize mn = w->minimumSize();
    scale_maximum_size(w, ratio);
    w->setMinimumSize(scaled(mn.width(), ratio), scaled(mn.height(), ratio));
}
// Every fixed row height of the form's list and tree views.
void scale_rows(QWidget* form, double ratio) {
    for (QListWidget* list : form->findChildren<QListWidget*>()) {
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem* item = list->item(i);
            const QSize hint = item->sizeHint();
            if (hint.height() > 0) item->setSizeHint(QSize(hint.width(), scaled(hint.height(), ratio)));
        }
    }
    for (QTreeWidget* tree : form->findChildren<QTreeWidget*>()) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = tree->topLevelItem(i);
            for (int c = 0; c < tree->columnCount(); ++c) {
                const QSize hint = item->sizeHint(c);
                if (hint.height() > 0) item->setSizeHint(c, QSize(hint.width(), scaled(hint.height(), ratio)));
            }
        }
    }
}

QMargins scaled_margins(const QMargins& m, double scale) {
    return {scaled(m.left(), scale), scaled(m.top(), scale), scaled(m.right(), scale), scaled(m.bottom(), scale)};
}

// Sets a layout's spacing across and down (a grid's or a form's two may
// differ; a box layout takes across); -1 gives it back to its parent layout
// or its style.
void set_spacing(QLayout* l, int across, int down) {
    if (auto* g = qobject_cast<QGridLayout*>(l)) {
        g->setHorizontalSpacing(across);
        g->setVerticalSpacing(down);
    } else if (auto* f = qobject_cast<QFormLayout*>(l)) {
        f->setHorizontalSpacing(across);
        f->setVerticalSpacing(down);
    } else {
        l->setSpacing(across);
    }
}

// The spacing a layout is given, across and down: -1 where it takes its
// parent layout's, which follows by itself. Qt answers a nested layout's
// spacing with its parent's when it has none of its own, and keeps no mark
// of which: a nested layout whose spacing is its parent's is made to take
// its parent's, the same gap now and at every factor (taken as its own, it
// would grow by the factor twice).
QPoint design_spacing(QLayout* l) {
    QPoint own;
    if (auto* g = qobject_cast<const QGridLayout*>(l))
        own = {g->horizontalSpacing(), g->verticalSpacing()};
    else if (auto* f = qobject_cast<const QFormLayout*>(l))
        own = {f->horizontalSpacing(), f->verticalSpacing()};
    else
        own = {l->spacing(), l->spacing()};
    if (auto* parent = qobject_cast<const QLayout*>(l->parent())) {
        const int inherited = parent->spacing();
        if (own.x() == inherited) own.setX(-1);
        if (own.y() == inherited) own.setY(-1);
        if (own.x() < 0 || own.y() < 0) set_spacing(l, own.x(), own.y());
    }
    return own;
}

// The margins and spacings of the layouts and the contents margins of the
// widgets: taken at their design values the first time they are scaled (a
// widget is made at its design size), then set from those at each factor,
// so that no rounding piles up from one factor to the next.
void scale_spacing(QWidget* root, double scale) {
    auto own = [root](const QWidget* w) { return w == root || (w && !w->isWindow() && w->window() == root->window()); };
    std::vector<QWidget*> widgets{root};
    for (QWidget* child : root->findChildren<QWidget*>())
        if (own(child)) widgets.push_back(child);
    for (QWidget* w : widgets) {
        // A frame's contents margins are its frame's width, which its style
        // sets: only those of frameless widgets were set by the code.
        if (auto* f = qobject_cast<QFrame*>(w); f && f->frameWidth() != 0) continue;
        QVariant design = w->property(kDesignMargins);
        if (!design.isValid()) {
            if (w->contentsMargins().isNull()) continue;
            design = QVariant::fromValue(w->contentsMargins());
            w->setProperty(kDesignMargins, design);
        }
        w->setContentsMargins(scaled_margins(design.value<QMargins>(), scale));
    }
    std::vector<QLayout*> layouts;
    for (QWidget* w : widgets)
        if (QLayout* l = w->layout()) {
            layouts.push_back(l);
            for (QLayout* inner : l->findChildren<QLayout*>()) layouts.push_back(inner);
        }
    // Every layout met for the first time takes its design values before any
    // layout changes: a nested layout without a spacing of its own answers
    // its parent's, which it must not take as its own (scaled again with the
    // parent's already scaled, the gap would grow by the factor twice).
    for (QLayout* l : layouts) {
        if (l->property(kDesignMargins).isValid()) continue;
        l->setProperty(kDesignMargins, QVariant::fromValue(l->contentsMargins()));
        l->setProperty(kDesignSpacing, QVariant::fromValue(design_spacing(l)));
    }
    for (QLayout* l : layouts) {
        l->setContentsMargins(scaled_margins(l->property(kDesignMargins).value<QMargins>(), scale));
        const QPoint spacing = l->property(kDesignSpacing).toPoint();
        if (spacing.x() >= 0 || spacing.y() >= 0)
            set_spacing(l, spacing.x() < 0 ? -1 : scaled(spacing.x(), scale), spacing.y() < 0 ? -1 : scaled(spacing.y(), scale));
    }
}

void apply_design_sheet(QWidget* w, double scale) {
    const QVariant design = w->property(kDesignSheet);
    if (design.isValid()) w->setStyleSheet(scale_style_sheet(design.toString(), scale));
}

// ratio: from the factor in force to the new one; scale: the new factor,
// at which the sheets written for factor 1 are applied.
// Whether a widget under root follows root's factor: a widget that is not a
// window does, unless it lies in a window that takes its factor by itself
// (set_own_scale); a menu does too, being a window of its own only to be
// drawn over the others.
bool scaled_with(const QWidget* child, const QWidget* root) {
    if (child->isWindow() && !qobject_cast<const QMenu*>(child)) return false;
    for (const QWidget* w = child->parentWidget(); w && w != root; w = w->parentWidget())
        if (w->isWindow() && w->property(kOwnScale).toBool()) return false;
    return true;
}

void scale_subtree(QWidget* root, double ratio, double scale) {
    std::vector<QWidget*> members;
    for (QWidget* child : root->findChildren<QWidget*>())
        if (scaled_with(child, root)) members.push_back(child);
    std::vector<std::pair<QWidget*, QFont>> fonts{{root, scaled_font(root->font(), ratio)}};
    for (QWidget* child : members) fonts.emplace_back(child, scaled_font(child->font(), ratio));
    for (auto& [w, f] : fonts) w->setFont(f);
    // The sheets after the fonts: a sheet's text size wins over the font.
    apply_design_sheet(root, scale);
    for (QWidget* child : members) apply_design_sheet(child, scale);
    scale_spacing(root, scale);
    for (QWidget* child : members) scale_fixed_sizes(child, ratio);
    // A tree's indentation is the room of its branches' arrows, which the
    // style draws at the factor (scaled_style.h).
    for (QWidget* child : members)
        if (auto* tree = qobject_cast<QTreeView*>(child)) {
            QVariant design = tree->property(kDesignIndent);
            if (!design.isValid()) {
                design = tree->indentation();
                tree->setProperty(kDesignIndent, design);
            }
            tree->setIndentation(scaled(design.toInt(), scale));
        }
    // A list's spacing is the gap around each of its rows (between two rows,
    // twice it), a gap of the window like a layout's.
    for (QWidget* child : members)
        if (auto* list = qobject_cast<QListView*>(child)) {
            QVariant design = list->property(kDesignItemSpacing);
            if (!design.isValid()) {
                design = list->spacing();
                list->setProperty(kDesignItemSpacing, design);
            }
            if (const int now = scaled(design.toInt(), scale); list->spacing() != now) list->setSpacing(now);
        }
}

}  // namespace

QString scale_style_sheet(const QString& sheet, double scale) {
    if (scale == 1.0 || !(scale > 0)) return sheet;
    static const QRegularExpression length(QStringLiteral("(?<![\\w.#])(\\d+(?:\\.\\d+)?)px\\b"));
    QString out;
    out.reserve(sheet.size() + sheet.size() / 8);
    qsizetype from = 0;
    for (auto it = length.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const double v = m.captured(1).toDouble();
        // A radius rounds down, so that it never passes half of the side it
        // rounds (which Qt refuses, drawing a square corner).
        const qsizetype decl = std::max(sheet.lastIndexOf(u';', m.capturedStart(1)),
                                        sheet.lastIndexOf(u'{', m.capturedStart(1)));
        const bool radius = QStringView(sheet).mid(decl + 1, m.capturedStart(1) - decl - 1).contains(u"radius");
        long n = radius ? static_cast<long>(std::floor(v * scale)) : std::lround(v * scale);
        if (v > 0 && n < 1) n = 1;
        out += QStringView(sheet).mid(from, m.capturedStart(1) - from);
        out += QString::number(n);
        from = m.capturedEnd(1);
    }
    out += QStringView(sheet).mid(from);
    return out;
}

void set_scaled_style_sheet(QWidget* widget, const QString& design_sheet) {
    if (!widget) return;
    widget->setProperty(kDesignSheet, design_sheet);
    widget->setStyleSheet(scale_style_sheet(design_sheet, form_scale(widget->window())));
}

QString design_style_sheet(const QWidget* widget) {
    return widget ? widget->property(kDesignSheet).toString() : QString();
}

void scale_new_widget(QWidget* widget, const QWidget* form) {
    if (!widget || !form) return;
    const float scale = form_scale(form);
    if (scale == 1.0f) return;
    scale_subtree(widget, scale, scale);
    scale_fixed_sizes(widget, scale);
}

int scaled_row_height(int design_height, const QWidget* form) {
    return form ? scaled(design_height, form_scale(form)) : design_height;
}

void scale_tooltips(float scale) {
    static const QFont design = QToolTip::font();
    if (!(scale > 0)) return;
    QToolTip::setFont(scaled_font(design, scale));
}

void set_own_scale(QWidget* window) {
    if (window) window->setProperty(kOwnScale, true);
}

void scale_qt_dialog(QWidget* dialog, const QWidget* owner) {
    if (!dialog || !owner) return;
    const float scale = form_scale(owner->window());
    if (scale == form_scale(dialog)) return;
    scale_form(dialog, scale);
    if (!qobject_cast<QFileDialog*>(dialog)) return;
    QTimer::singleShot(0, dialog, [dialog] {
        auto* split = dialog->findChild<QSplitter*>("splitter");
        auto* side = dialog->findChild<QListView*>("sidebar");
        if (split && side && split->count() == 2) {
            QList<int> sizes = split->sizes();
            const int wanted = side->sizeHintForColumn(0) + 2 * side->frameWidth() + 8;
            if (sizes.size() == 2 && sizes[0] < wanted && sizes[0] + sizes[1] > 2 * wanted) {
                sizes[1] -= wanted - sizes[0];
                sizes[0] = wanted;
                split->setSizes(sizes);
            }
        }
        if (auto* tree = dialog->findChild<QTreeView*>("treeView"))
            tree->header()->resizeSections(QHeaderView::ResizeToContents);
    });
}

float clamp_gui_scale(float scale) {
    if (std::isnan(scale)) return 1.0f;
    return std::clamp(scale, kMinGuiScale, kMaxGuiScale);
}

float largest_gui_scale(const QSize& available_area) {
    if (available_area.isEmpty()) return kMaxGuiScale;
    const float across = available_area.width() * kSmallestScreenScale / kSmallestScreenWidth;
    const float down = available_area.height() * kSmallestScreenScale / kSmallestScreenHeight;
    return clamp_gui_scale(std::min(across, down));
}

float gui_scale_on_screen(float wanted, const QWidget* on) {
    QRect area;
    if (on)
        area = available_area_of(on);
    else if (QScreen* s = QGuiApplication::primaryScreen())
        area = s->availableGeometry();
    return std::min(clamp_gui_scale(wanted), largest_gui_scale(area.size()));
}

float form_scale(const QWidget* form) {
    const QVariant v = form->property(kScaleProperty);
    bool ok = false;
    const float f = v.toFloat(&ok);
    return ok && f > 0 ? f : 1.0f;
}

void scale_form(QWidget* form, float scale) {
    if (!form || !(scale > 0)) return;
    const float current = form_scale(form);
    const double ratio = static_cast<double>(scale) / current;
    // A window the screen's limit made smaller keeps the sizes it wanted, so
    // that a smaller factor later gives it back its own proportions (unless
    // the user resized it meanwhile).
    auto base = [form](const QSize& now, const char* clamped, const char* wanted) {
        const QVariant c = form->property(clamped), w = form->property(wanted);
        return c.isValid() && w.isValid() && c.toSize() == now ? w.toSize() : now;
    };
    const QSize size = base(form->size(), kClampedSize, kWantedSize);
    const QSize min = base(form->minimumSize(), kClampedMin, kWantedMin);
    // The factor is the form's before its parts change: the style draws and
    // lays out the parts that it sizes by itself at the factor of their
    // form (scaled_style.h), also in the resizes that follow here.
    form->setProperty(kScaleProperty, scale);
    // Where a window on the screen is before anything changes it (a larger
    // minimum size resizes it from its top-left corner).
    const bool placed = form->isWindow() && form->isVisible();
    const QRect frame = form->frameGeometry(), client = form->geometry();
    // Every font is read before any is set: a widget under a style sheet
    // does not inherit its parent's font, so each one is scaled by itself.
    scale_subtree(form, ratio, scale);
    scale_rows(form, ratio);
    // A window on the screen takes its larger minimum size below, once it
    // has its new size: set now, it would grow the window from its top-left
    // corner.
    if (placed)
        scale_maximum_size(form, ratio);
    else
        scale_fixed_sizes(form, ratio);
    QSize new_size(scaled(size.width(), ratio), scaled(size.height(), ratio));
    QSize new_min(scaled(min.width(), ratio), scaled(min.height(), ratio));
    const QSize wanted_size = new_size, wanted_min = new_min;
    // A window never grows past the available area of its screen, nor does
    // its minimum size.
    if (form->isWindow()) {
        const QRect area = available_area_of(form);
        if (!area.isEmpty()) {
            const QSize largest = largest_client_size(form, area);
            new_size = new_size.boundedTo(largest);
            new_min = new_min.boundedTo(largest);
        }
    }
    if (placed) {
        // A window on the screen grows or shrinks around its centre, where
        // the user sees it, rather than from its top-left corner (which
        // would push a growing window against the screen's far edges).
        const QSize new_frame = new_size.expandedTo(new_min) + (frame.size() - client.size());
        const QPoint frame_at = frame.center() - QPoint((new_frame.width() - 1) / 2, (new_frame.height() - 1) / 2);
        form->setGeometry(QRect(frame_at + (client.topLeft() - frame.topLeft()), new_size));
        form->setMinimumSize(new_min);
    } else {
        form->setMinimumSize(new_min);
        form->resize(new_size);
    }
    form->setProperty(kClampedSize, form->size());
    form->setProperty(kWantedSize, wanted_size);
    form->setProperty(kClampedMin, form->minimumSize());
    form->setProperty(kWantedMin, wanted_min);
    if (form->isWindow() && form->isVisible()) keep_on_screen(form);
}

}  // namespace orvid::gui
