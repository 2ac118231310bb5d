// src/gui/conversion_list_view.cpp
#include "gui/conversion_list_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/core_interfaces.h"
#include "gui/conversion_list_item.h"
#include "gui/theme.h"
#include "gui/window_scale.h"

namespace orvid::gui {

namespace {

constexpr const char* kBinderProperty = "orvidVexaListBinder";

int px(double v, double scale) { return static_cast<int>(std::lround(v * scale)); }

// A one-pixel outline: cosmetic, which the raster engine draws without
// building a stroke outline first.
QPen hairline(const QColor& c) {
    QPen pen(c);
    pen.setCosmetic(true);
    pen.setWidth(1);
    return pen;
}

QFont font_px(const QFont& base, int pixel_size, bool bold) {
    QFont f = base;
    f.setPixelSize(std::max(1, pixel_size));
    f.setBold(bold);
    return f;
}

// Where the parts of a row go, as the row widget's layouts place them: the
// thumbnail at the left, the buttons and the settings at the right, the name
// and the detail line in between. Hidden parts take no room.
struct TRowGeometry {
    QRect thumb, pending, name, info, detail, settings, remove, go;
};

TRowGeometry row_geometry(const QRect& r, const TRowLook& look, double s) {
    TRowGeometry g;
    const int margin = px(8, s), spacing = px(8, s);
    const int cy = r.top() + r.height() / 2;
    int left = r.left() + margin;
    int right = r.left() + r.width() - margin;
    const int thumb = px(64, s);
    g.thumb = QRect(left, r.top() + (r.height() - thumb) / 2, thumb, thumb);
    g.pending = QRect(g.thumb.left() + px(4, s), g.thumb.bottom() - px(10, s), thumb - px(8, s), px(6, s));
    left = g.thumb.right() + 1 + spacing;

    // The right buttons: Remove (top) then Go (centred), 4 apart.
    const bool go = look[ERowPart::ButtonGo].visible, remove = look[ERowPart::ButtonRemove].visible;
    const int go_size = px(48, s), small = px(20, s), gap = px(4, s);
    if (go) g.go = QRect(right - go_size, cy - go_size / 2, go_size, go_size);
    if (remove) g.remove = QRect((go ? g.go.left() - gap : right) - small, r.top(), small, small);
    const int right_box = (go ? go_size : 0) + (remove ? small : 0) + (go && remove ? gap : 0);
    right -= right_box + spacing;
    if (look[ERowPart::LayoutSettings].visible) {
        if (look[ERowPart::ButtonSettings].visible) g.settings = QRect(right - go_size, cy - go_size / 2, go_size, go_size);
        right -= px(64, s) + spacing;
    }
    const int width = std::max(0, right - left);
    const int name_h = px(22, s);
    // The detail has the height the row's widget gives it: what the name
    // leaves down to the row's bottom margin.
    int detail_top;
    if (look[ERowPart::FinalNameEdit].visible) {
        g.name = QRect(left, r.top() + px(6, s), width, name_h);
        detail_top = g.name.bottom() + 1 + px(2, s);
    } else {
        detail_top = r.top() + px(6, s);
    }
    const int detail_h = std::max(0, r.top() + r.height() - px(2, s) - detail_top);
    int detail_left = left;
    if (look[ERowPart::ButtonInfo].visible) {
        g.info = QRect(left, detail_top + (detail_h - small) / 2, small, small);
        detail_left = g.info.right() + 1 + px(6, s);
    }
    g.detail = QRect(detail_left, detail_top, std::max(0, left + width - detail_left), detail_h);
    return g;
}

// The parts that look the same on every row (the frame, the error layer,
// the progress fill, each button look) are drawn once into a pixmap and
// copied from there: an antialiased outline costs far more to draw than to
// copy, and a frame shows up to ten rows at a time.
QPixmap cached(const QString& key, const QSize& size, const std::function<void(QPainter&, const QRectF&)>& draw) {
    QPixmap pm;
    if (QPixmapCache::find(key, &pm)) return pm;
    pm = QPixmap(size);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing, true);
        draw(p, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    QPixmapCache::insert(key, pm);
    return pm;
}

QString key_of(const char* what, const QSize& size, bool dark, double s) {
    return QStringLiteral("orvid-row:%1:%2x%3:%4:%5").arg(QLatin1String(what)).arg(size.width()).arg(size.height())
        .arg(dark ? 1 : 0).arg(s);
}

void rounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor* outline) {
    const QRectF box = r.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(outline ? hairline(*outline) : QPen(Qt::NoPen));
    p.setBrush(fill.alpha() > 0 ? QBrush(fill) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(box, radius, radius);
}

void paint_button(QPainter* p, const QRect& rect, const TRowPart& part, bool dark, double s, bool on_error) {
    if (!part.visible || rect.isEmpty()) return;
    const TRowButtonLook* b = row_button_look(part.lookup, dark);
    if (!b) return;
    const QString text = part.text.isEmpty() ? QString::fromUtf8(b->glyph) : part.text;
    const QColor border = row_colors(dark).row_border;
    const QFont font = font_px(p->font(), px(b->font_px, s), b->bold);
    const QString key =
        key_of(b->lookup, rect.size(), dark, s) + text + (part.enabled ? "" : ":off") + (on_error ? ":error" : "");
    const QPixmap pm = cached(key, rect.size(), [&](QPainter& q, const QRectF& r) {
        if (!part.enabled) q.setOpacity(0.4);
        if (b->fill.alpha() > 0 || b->outline) rounded(q, r, b->radius * s, b->fill, b->outline ? &border : nullptr);
        q.setPen(on_error ? b->glyph_on_error : b->glyph_color);
        q.setFont(font);
        q.drawText(r, Qt::AlignCenter, text);
    });
    p->drawPixmap(rect.topLeft(), pm);
}

QRect visual_rect(QListWidget* list, TVexaItem* row) {
    return row && row->list_item() ? list->visualItemRect(row->list_item()) : QRect();
}

}  // namespace

QStringList detail_text_lines(QString text, const QFont& font, int width, int max_lines) {
    text.replace('\n', ' ');
    QStringList lines;
    if (text.isEmpty() || width <= 0) return lines;
    const QFontMetrics fm(font);
    if (max_lines <= 1 || fm.horizontalAdvance(text) <= width) {
        // One line (most rows).
        lines << fm.elidedText(text, Qt::ElideRight, width);
        return lines;
    }
    // Lines break at spaces only: "H.264", "5.1" or a path stay whole where
    // the text engine's rules would break after their dot or slash.
    const auto skip_spaces = [&](qsizetype at) {
        while (at < text.size() && text[at] == ' ') ++at;
        return at;
    };
    // A line is shortened only when it is wider than the width by the same
    // measure that chose its words.
    const auto fit = [&](const QString& line) {
        return fm.horizontalAdvance(line) <= width ? line : fm.elidedText(line, Qt::ElideRight, width);
    };
    qsizetype start = skip_spaces(0);
    while (start < text.size()) {
        if (static_cast<int>(lines.size()) + 1 == max_lines) {
            // The last line that fits holds the rest, shortened.
            lines << fit(text.mid(start).trimmed());
            break;
        }
        // The longest run of whole words that fits; a word longer than the
        // line stands alone, shortened.
        qsizetype end = text.indexOf(' ', start);
        if (end < 0) end = text.size();
        for (qsizetype next = end; next < text.size();) {
            next = text.indexOf(' ', skip_spaces(next));
            if (next < 0) next = text.size();
            if (fm.horizontalAdvance(text.mid(start, next - start)) > width) break;
            end = next;
        }
        lines << fit(text.mid(start, end - start).trimmed());
        start = skip_spaces(end);
    }
    return lines;
}

void draw_detail_text(QPainter& p, const QRect& r, QString text, const QFont& font, const QColor& colour) {
    const QFontMetrics fm(font);
    const int line_h = std::max(1, fm.lineSpacing());
    const QStringList lines = detail_text_lines(std::move(text), font, r.width(), std::max(1, r.height() / line_h));
    if (lines.isEmpty()) return;
    p.save();
    p.setFont(font);
    p.setPen(colour);
    int y = r.top() + (r.height() - static_cast<int>(lines.size()) * line_h) / 2;
    for (const QString& l : lines) {
        p.drawText(QRect(r.left(), y, r.width(), line_h), Qt::AlignLeft | Qt::AlignVCenter, l);
        y += line_h;
    }
    p.restore();
}

void paint_row(QPainter* p, const QRect& r, const TRowLook& look, bool dark, double s, double phase) {
    if (!look[ERowPart::self].visible || r.isEmpty()) return;
    const TRowColors c = row_colors(dark);
    const double radius = 15 * s;
    p->save();
    if (look[ERowPart::background].visible)
        p->drawPixmap(r.topLeft(), cached(key_of("frame", r.size(), dark, s), r.size(), [&](QPainter& q, const QRectF& b) {
                          rounded(q, b, radius, c.row, &c.row_border);
                      }));
    const TRowPart& progress = look[ERowPart::ProgressBarDL];
    if (progress.visible && progress.value > 0) {
        const int w = static_cast<int>(std::lround(r.width() * std::clamp(progress.value, 0.0, 100.0) / 100));
        const QPixmap fill = cached(key_of("progress", r.size(), dark, s), r.size(),
                                    [&](QPainter& q, const QRectF& b) { rounded(q, b, radius, c.progress, nullptr); });
        p->drawPixmap(r.topLeft(), fill, QRect(0, 0, w * fill.devicePixelRatio(), fill.height()));
    }

    // The error veil, under the parts as on the row's widget.
    const bool on_error = look[ERowPart::ErrorLayer].visible;
    if (on_error)
        p->drawPixmap(r.topLeft(), cached(key_of("error", r.size(), dark, s), r.size(), [&](QPainter& q, const QRectF& b) {
                          rounded(q, b, radius, c.error_fill, &c.error_border);
                      }));

    const TRowGeometry g = row_geometry(r, look, s);
    if (look[ERowPart::LayoutContent].visible) {
        // Thumbnail, or the placeholder in its place.
        if (look[ERowPart::ImageThumb].visible && !look.thumb.isNull()) {
            QSize size = look.thumb.size();
            size.scale(g.thumb.size(), Qt::KeepAspectRatio);
            QRect target(QPoint(0, 0), size);
            target.moveCenter(g.thumb.center());
            p->drawPixmap(target, look.thumb);
        }
        const std::pair<ERowPart, const char*> icons[] = {{ERowPart::SvgWaitForThumb, "\u2026"},
                                                          {ERowPart::SvgUnknownFormat, "?"},
                                                          {ERowPart::SvgNoVideoTrack, "\u2205"}};
        for (const auto& [part, glyph] : icons) {
            if (!look[part].visible) continue;
            p->setPen(c.muted);
            p->setFont(font_px(p->font(), px(28, s), true));
            p->drawText(g.thumb, Qt::AlignCenter, QString::fromUtf8(glyph));
        }
        if (look[ERowPart::AniIndicatorPending].visible && look[ERowPart::LayoutPendingAnimation].visible) {
            // A block running along the track, as the widget's busy bar.
            p->fillRect(g.pending, c.pending_track);
            const int w = std::max(1, g.pending.width() * 3 / 10);
            const int x = g.pending.left() + static_cast<int>((g.pending.width() + w) * phase) - w;
            p->fillRect(QRect(x, g.pending.top(), w, g.pending.height()).intersected(g.pending), c.pending_chunk);
        }

        // The final name, as its edit shows it.
        const TRowPart& name = look[ERowPart::FinalNameEdit];
        if (name.visible && !g.name.isEmpty()) {
            p->drawPixmap(g.name.topLeft(), cached(key_of("name", g.name.size(), dark, s), g.name.size(),
                                                   [&](QPainter& q, const QRectF& b) { rounded(q, b, 4 * s, c.edit_bg, nullptr); }));
            const QRect text_rect = g.name.adjusted(px(7, s), 0, -px(7, s), 0);
            const bool empty = name.text.isEmpty();
            p->setPen(empty ? c.muted : c.text);
            const QFont f = font_px(p->font(), px(14, s), !empty);
            p->setFont(f);
            const QString text = empty ? QString::fromStdString(base::translate("Enter final name")) : name.text;
            p->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft,
                        QFontMetrics(f).elidedText(text, Qt::ElideRight, text_rect.width()));
        }
        paint_button(p, g.info, look[ERowPart::ButtonInfo], dark, s, on_error);
        const TRowPart& detail = look[ERowPart::LabelDetail];
        if (detail.visible && !g.detail.isEmpty())
            // Under the error veil in the text colour, as the row's widget
            // shows it.
            draw_detail_text(*p, g.detail, detail.text, font_px(p->font(), px(12, s), false),
                             on_error ? c.text : c.muted);
        if (look[ERowPart::LayoutSettings].visible) paint_button(p, g.settings, look[ERowPart::ButtonSettings], dark, s, on_error);
        if (look[ERowPart::LayoutRightButtons].visible) {
            paint_button(p, g.remove, look[ERowPart::ButtonRemove], dark, s, on_error);
            paint_button(p, g.go, look[ERowPart::ButtonGo], dark, s, on_error);
        }
    }
    p->restore();
}

// ---------------------------------------------------------------------------

TVexaListBinder::TVexaListBinder(QListWidget* list) : QObject(list), list_(list), list_object_(list) {
    setObjectName("VexaListBinder");
    list_->setProperty(kBinderProperty, QVariant::fromValue(QPointer<QObject>(this)));
    auto* delegate = new TVexaItemDelegate(this);
    list_->setItemDelegate(delegate);
    list_->setUniformItemSizes(true);
    list_->viewport()->setMouseTracking(true);
    list_->viewport()->installEventFilter(this);
    clock_.start();
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, &TVexaListBinder::settled);
    repaint_.setSingleShot(true);
    repaint_.setInterval(0);
    connect(&repaint_, &QTimer::timeout, this, &TVexaListBinder::repaint_changed);
    in_view_.setSingleShot(true);
    in_view_.setInterval(kInViewMs);
    connect(&in_view_, &QTimer::timeout, this, &TVexaListBinder::tell_in_view);
    pulse_.setInterval(80);
    connect(&pulse_, &QTimer::timeout, this, &TVexaListBinder::pulse);
    for (QScrollBar* bar : {list_->verticalScrollBar(), list_->horizontalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, [this] {
            since_scroll_.restart();
            if (have_pointer_) settle_.start();
            animate_pending();
            view_may_have_changed();
        });
    if (QAbstractItemModel* model = list_->model()) {
        const auto moved = [this] {
            rows_moved_ = true;
            view_may_have_changed();
        };
        connect(model, &QAbstractItemModel::rowsInserted, this, moved);
        connect(model, &QAbstractItemModel::rowsRemoved, this, moved);
        connect(model, &QAbstractItemModel::rowsMoved, this, moved);
        connect(model, &QAbstractItemModel::layoutChanged, this, moved);
        connect(model, &QAbstractItemModel::modelReset, this, moved);
    }
    watched_window_ = list_->window();
    if (watched_window_ && watched_window_ != list_) watched_window_->installEventFilter(this);
}

QVariant TVexaListBinder::row_data(TVexaItem* row) { return QVariant::fromValue(QPointer<QObject>(row)); }

TVexaItem* TVexaListBinder::row_of(const QVariant& data) {
    return qobject_cast<TVexaItem*>(data.value<QPointer<QObject>>().data());
}

TVexaListBinder* TVexaListBinder::find(QListWidget* list) {
    if (!list) return nullptr;
    return qobject_cast<TVexaListBinder*>(list->property(kBinderProperty).value<QPointer<QObject>>().data());
}

TVexaListBinder* TVexaListBinder::attach(QListWidget* list) {
    if (!list) return nullptr;
    if (auto* b = find(list)) {
        // The list may have been put into a window since.
        QWidget* w = list->window();
        if (w != b->watched_window_) {
            if (b->watched_window_) b->watched_window_->removeEventFilter(b);
            b->watched_window_ = w;
            if (w && w != list) w->installEventFilter(b);
        }
        return b;
    }
    return new TVexaListBinder(list);
}

double TVexaListBinder::scale() const { return form_scale(list_->window()); }

bool TVexaListBinder::dark() const { return form_is_dark(list_->window()); }

double TVexaListBinder::pending_phase() const { return static_cast<double>(clock_.elapsed() % 1400) / 1400.0; }

int TVexaListBinder::live_count() const {
    int n = 0;
    for (const auto& r : live_)
        if (r && r->widget()) ++n;
    return n;
}

int TVexaListBinder::row_width() const {
    return unfolded_ ? TVexaItemDelegate::kRowWidth : TVexaItemDelegate::kFoldedRowWidth;
}

void TVexaListBinder::folding_changed(TVexaItem* row, bool open) {
    // Open speed settings are a pinned row's, which keeps its widget. They
    // widen the rows only while they show: a state that hides the row's
    // settings (▶) leaves them open for later, out of sight.
    bool any = false;
    for (const auto& r : live_)
        if (r && r->widget() && !r->removing() && r->look()[ERowPart::LayoutSpeedSettings].visible &&
            r->look()[ERowPart::LayoutSettings].visible)
            any = true;
    if (any != unfolded_) {
        unfolded_ = any;
        list_->doItemsLayout();
    }
    if (!open || !row || !row->list_item()) return;
    // The settings open leftwards from the buttons at the row's right end:
    // that end comes into view, so that the settings button stays under
    // the pointer that opened them.
    const QRect rect = list_->visualItemRect(row->list_item());
    const int beyond = rect.right() - list_->viewport()->width() + 1;
    if (beyond > 0) list_->horizontalScrollBar()->setValue(list_->horizontalScrollBar()->value() + beyond);
}

void TVexaListBinder::touch(TVexaItem* item) {
    if (!item) return;
    live_.erase(std::remove_if(live_.begin(), live_.end(),
                               [item](const QPointer<TVexaItem>& r) { return !r || r == item || !r->widget(); }),
                live_.end());
    live_.emplace_back(item);
    trim();
}

void TVexaListBinder::trim() {
    live_.erase(std::remove_if(live_.begin(), live_.end(), [](const QPointer<TVexaItem>& r) { return !r || !r->widget(); }),
                live_.end());
    auto count = static_cast<int>(live_.size());
    // The most recent row is the one just used: never released here.
    for (size_t i = 0; i + 1 < live_.size() && count > kMaxLiveWidgets;) {
        TVexaItem* r = live_[i];
        if (r == hovered_ || r->pinned()) {
            ++i;
            continue;
        }
        r->release_widget();
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
        --count;
    }
}

void TVexaListBinder::hover(const QPoint& pos) {
    pointer_ = pos;
    have_pointer_ = true;
    use_row_under_pointer(false);
}

void TVexaListBinder::settled() {
    if (!have_pointer_) return;
    // While the list scrolls, the rows passing under the pointer stay painted.
    if (since_scroll_.isValid() && since_scroll_.elapsed() < kSettleMs) {
        settle_.start();
        return;
    }
    use_row_under_pointer(true);
}

void TVexaListBinder::use_row_under_pointer(bool make_widget) {
    TVexaItem* row = TVexaItem::of(list_->itemAt(pointer_));
    hovered_ = row;
    if (!row || row->removing()) return;
    if (row->widget())
        touch(row);
    else if (make_widget)
        row->ensure_widget();
    else
        settle_.start();  // the widget comes once the pointer rests
}

void TVexaListBinder::row_changed(TVexaItem* item) {
    if (changed_.size() > 64) {
        // Many rows at once: one repaint of the whole list does it.
        changed_.clear();
        changed_.emplace_back(nullptr);
    } else if (changed_.empty() || changed_.front()) {
        if (std::find(changed_.begin(), changed_.end(), item) == changed_.end()) changed_.emplace_back(item);
    }
    if (!repaint_.isActive()) repaint_.start();
}

void TVexaListBinder::repaint_changed() {
    std::vector<QPointer<TVexaItem>> rows;
    rows.swap(changed_);
    // A hidden list paints every row it shows once it is shown.
    if (!list_->isVisible()) return;
    QWidget* vp = list_->viewport();
    // Many rows changed, or rows came or went (a folder being added, the
    // rows of the last run restored): one update of the view, painting only
    // the rows in it, instead of rectangles that would each lay out the
    // whole list anew.
    if (rows_moved_ || (!rows.empty() && !rows.front())) {
        rows_moved_ = false;
        vp->update();
        return;
    }
    for (const auto& r : rows) {
        if (!r || r->widget()) continue;
        const QRect rect = visual_rect(list_, r);
        if (rect.intersects(vp->rect())) vp->update(rect);
    }
}

void TVexaListBinder::set_in_view_sink(std::function<void(const std::vector<TVexaItem*>&)> sink) {
    in_view_sink_ = std::move(sink);
    told_in_view_.clear();
    view_may_have_changed();
}

void TVexaListBinder::view_may_have_changed() {
    // Not restarted: a list that keeps scrolling or growing is still told
    // what it shows every moment.
    if (in_view_sink_ && !in_view_.isActive()) in_view_.start();
}

std::vector<TVexaItem*> TVexaListBinder::rows_in_view() const {
    std::vector<TVexaItem*> rows;
    if (!list_->isVisible()) return rows;
    const QWidget* vp = list_->viewport();
    // The rows stand a few pixels apart: a step of a quarter row meets
    // each one, and the last pixel row takes the one cut at the bottom.
    const int step = std::max(4, px(TVexaItem::kItemHeight, scale()) / 4);
    for (int y = 0;; y = std::min(y + step, vp->height() - 1)) {
        TVexaItem* row = TVexaItem::of(list_->itemAt(QPoint(vp->width() / 2, y)));
        if (row && !row->removing() && (rows.empty() || rows.back() != row)) rows.push_back(row);
        if (y >= vp->height() - 1) break;
    }
    return rows;
}

void TVexaListBinder::tell_in_view() {
    if (!in_view_sink_) return;
    const std::vector<TVexaItem*> rows = rows_in_view();
    if (rows.size() == told_in_view_.size() && std::equal(rows.begin(), rows.end(), told_in_view_.begin()))
        return;
    told_in_view_.assign(rows.begin(), rows.end());
    in_view_sink_(rows);
}

void TVexaListBinder::animate_pending() {
    if (!pulse_.isActive()) pulse_.start();
}

void TVexaListBinder::pulse() {
    // Kept going while the list is hidden: its rows move once it shows.
    if (!list_->isVisible()) return;
    QWidget* vp = list_->viewport();
    if (rows_moved_) {
        // No rectangles while the layout may be pending (see repaint_changed).
        rows_moved_ = false;
        vp->update();
        return;
    }
    bool any = false;
    TVexaItem* last = nullptr;
    const int step = std::max(4, px(TVexaItem::kItemHeight, scale()) / 4);
    for (int y = 0; y < vp->height(); y += step) {
        TVexaItem* row = TVexaItem::of(list_->itemAt(QPoint(vp->width() / 2, y)));
        if (!row || row == last) continue;
        last = row;
        if (row->widget() || !row->look()[ERowPart::AniIndicatorPending].visible) continue;
        any = true;
        vp->update(visual_rect(list_, row));
    }
    if (!any) pulse_.stop();
}

void TVexaListBinder::window_changed(bool scale_changed) {
    if (scale_changed) list_->doItemsLayout();
    list_->viewport()->update();
}

bool TVexaListBinder::eventFilter(QObject* watched, QEvent* event) {
    // While the list is being destroyed (its widget part deletes the viewport
    // and this binder) it is no list any more: nothing to do.
    if (!qobject_cast<QListWidget*>(list_object_)) return false;
    if (watched == watched_window_) {
        if (event->type() == QEvent::DynamicPropertyChange) {
            const QByteArray name = static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName();
            if (name == "orvid_scale")
                window_changed(true);
            else if (name == "orvidTheme")
                window_changed(false);
        }
        return false;
    }
    if (watched != list_->viewport()) return false;
    switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
            view_may_have_changed();
            break;
        case QEvent::MouseMove:
            hover(static_cast<QMouseEvent*>(event)->position().toPoint());
            break;
        case QEvent::Leave:
            hovered_ = nullptr;
            have_pointer_ = false;
            settle_.stop();
            break;
        case QEvent::MouseButtonPress: {
            // A press on a painted row: the row gets its widget at once and
            // the control under the pointer takes the press.
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton) break;
            const QPoint pos = me->position().toPoint();
            TVexaItem* row = TVexaItem::of(list_->itemAt(pos));
            if (!row || row->widget() || row->removing()) break;
            TVexaItemWidget* w = row->ensure_widget();
            if (!w) break;
            w->setGeometry(list_->visualItemRect(row->list_item()));
            QWidget* child = w->childAt(w->mapFrom(list_->viewport(), pos));
            for (; child && child != w; child = child->parentWidget()) {
                if (auto* b = qobject_cast<QAbstractButton*>(child)) {
                    if (b->isEnabled()) {
                        pending_click_ = b;
                        b->setDown(true);
                    }
                    break;
                }
                if (auto* e = qobject_cast<QLineEdit*>(child)) {
                    e->setFocus(Qt::MouseFocusReason);
                    e->setCursorPosition(e->cursorPositionAt(e->mapFrom(list_->viewport(), pos)));
                    break;
                }
            }
            return true;
        }
        case QEvent::MouseButtonDblClick: {
            // On a painted row (the first click usually gave the row its
            // widget, which then takes the double click itself).
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton) break;
            TVexaItem* row = TVexaItem::of(list_->itemAt(me->position().toPoint()));
            if (!row || row->removing()) break;
            row->ShowTaskInformation();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (!pending_click_) break;
            QAbstractButton* b = pending_click_;
            pending_click_ = nullptr;
            b->setDown(false);
            const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
            if (b->isVisible() && b->rect().contains(b->mapFrom(list_->viewport(), pos))) b->click();
            return true;
        }
        default:
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------

TVexaItemDelegate::TVexaItemDelegate(TVexaListBinder* binder) : QStyledItemDelegate(binder), binder_(binder) {}

void TVexaItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    TVexaItem* row = TVexaListBinder::row_of(index.data(TVexaListBinder::kItemRole));
    if (!row) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // A row with its widget is drawn by the widget.
    if (row->widget() && row->widget()->isVisible()) return;
    if (row->look()[ERowPart::ImageThumb].visible) row->ensure_thumbnail();
    paint_row(painter, option.rect, row->look(), binder_->dark(), binder_->scale(), binder_->pending_phase());
}

QSize TVexaItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!TVexaListBinder::row_of(index.data(TVexaListBinder::kItemRole)))
        return QStyledItemDelegate::sizeHint(option, index);
    const double s = binder_->scale();
    return {px(binder_->row_width(), s), px(TVexaItem::kItemHeight, s)};
}

}  // namespace orvid::gui
