// Measures of what a window draws, read from its rendered pixels: the
// contrast of a text with what is really behind it, its height, and the
// checks of every text a window shows. The contrast is the theme's own
// (color_contrast). With ORVID_SCREENSHOT_DIR set, save() keeps a picture
// there as a PNG file for a person to look at.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "gui/theme.h"

namespace orvid::test::render {

inline double contrast(QRgb a, QRgb b) { return gui::color_contrast(QColor(a), QColor(b)); }

// The relative luminance (0 black, 1 white): what the contrast with black tells.
inline double luminance(QRgb c) { return contrast(c, qRgb(0, 0, 0)) * 0.05 - 0.05; }

// How many pixels of the area have each colour (opaque).
inline std::map<QRgb, int> colour_counts(const QImage& img, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xff000000u];
    return counts;
}

// The area's most frequent colour: the background of the text in it.
inline QRgb most_frequent(const std::map<QRgb, int>& counts) {
    QRgb bg = counts.empty() ? 0 : counts.begin()->first;
    int best = 0;
    for (const auto& [c, n] : counts)
        if (n > best) best = n, bg = c;
    return bg;
}

// The best contrast between the area's most frequent colour (its background)
// and any other pixel in it (the text's core strokes).
inline double text_contrast(const QImage& img, const QRect& area) {
    const auto counts = colour_counts(img, area);
    if (counts.empty()) return 0;
    const QRgb bg = most_frequent(counts);
    double most = 1;
    for (const auto& [c, n] : counts) most = std::max(most, contrast(bg, c));
    return most;
}

// The chroma of a colour (its largest channel less its smallest): the
// coloured words of a text stand out by it from its black, white or grey
// letters and their edges.
inline int chroma(QRgb c) {
    return std::max({qRed(c), qGreen(c), qBlue(c)}) - std::min({qRed(c), qGreen(c), qBlue(c)});
}

// The contrast of the coloured ink drawn in the area (its coloured words'
// core strokes) with the area's background; 0 when no pixel is coloured.
inline double coloured_ink_contrast(const QImage& img, const QRect& area, QRgb* ink = nullptr) {
    const auto counts = colour_counts(img, area);
    const QRgb bg = most_frequent(counts);
    double most = 0;
    for (const auto& [c, n] : counts)
        if (chroma(c) - chroma(bg) >= 40 && contrast(bg, c) > most) {
            most = contrast(bg, c);
            if (ink) *ink = c;
        }
    return most;
}

// Height of the text drawn in the area: the rows holding a pixel that stands
// out from the area's most frequent colour.
inline int text_height(const QImage& img, const QRect& area) {
    const QRect r = area.intersected(img.rect());
    const QRgb bg = most_frequent(colour_counts(img, area));
    std::map<QRgb, bool> stands_out;
    int top = -1, bottom = -1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = img.pixel(x, y) | 0xff000000u;
            auto it = stands_out.find(c);
            if (it == stands_out.end()) it = stands_out.emplace(c, contrast(bg, c) > 2).first;
            if (it->second) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
        }
    return top < 0 ? 0 : bottom - top + 1;
}

inline QRect area_in(QWidget* form, QWidget* child) { return QRect(child->mapTo(form, QPoint(0, 0)), child->size()); }

inline void save(const QImage& img, const std::string& name) {
    if (const char* dir = std::getenv("ORVID_SCREENSHOT_DIR")) img.save(QString::fromUtf8(dir) + "/" + name.c_str());
}

// The colour that covers most of an image.
inline QRgb main_colour(const QImage& img) { return most_frequent(colour_counts(img, img.rect())); }

// A window's background follows the theme: dark or light as asked.
inline void expect_theme_background(const QImage& img, bool dark, const std::string& what) {
    const double l = luminance(main_colour(img));
    if (dark)
        EXPECT_LT(l, 0.2) << what << " stays light in the dark theme";
    else
        EXPECT_GT(l, 0.5) << what << " is dark in the light theme";
}

// Every enabled text the user reads in the window, as drawn in img (the
// window's picture): labels, buttons (their glyphs too), the texts of edits,
// check boxes, list and tree rows. Large text (18 points, or 14 bold) reads
// at 3, any other at 4.5. Answers how many texts were measured.
inline int expect_legible_texts(QWidget* form, const QImage& img) {
    int measured = 0;
    auto check = [&](QWidget* w, const QRect& area, const QString& text) {
        if (text.trimmed().isEmpty() || area.width() < 6 || area.height() < 6) return;
        SCOPED_TRACE(form->objectName().toStdString() + " / " + w->objectName().toStdString() + " \"" +
                     text.left(40).toStdString() + "\"");
        const QFont f = w->font();
        const bool large = f.pointSizeF() >= 18 || (f.bold() && f.pointSizeF() >= 14);
        ++measured;
        EXPECT_GE(text_contrast(img, area), large ? 3.0 : 4.5);
    };
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(form) || !w->isEnabled() || w->visibleRegion().isEmpty()) continue;
        const QRect shown = w->visibleRegion().boundingRect();
        // A text cut sideways by a view that scrolls sideways (the settings'
        // rows on a narrow screen) is measured where it shows from its start;
        // a part without its start, or too narrow for a word, is measured
        // once scrolled to.
        if (shown.width() < w->width() && (shown.left() > 0 || shown.width() < 3 * w->fontMetrics().height())) continue;
        const QRect seen = shown.translated(w->mapTo(form, QPoint(0, 0)));
        if (auto* l = qobject_cast<QLabel*>(w); l && l->pixmap().isNull())
            check(w, seen.adjusted(1, 1, -1, -1), l->text());
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            check(w, seen.adjusted(3, 3, -3, -3), b->text());
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            check(w, seen.adjusted(3, 3, -3, -3), e->text());
        if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = tree->topLevelItem(i);
                for (int c = 0; c < tree->columnCount(); ++c) {
                    const QRect r = tree->visualItemRect(item);
                    const int x0 = tree->header()->sectionViewportPosition(c);
                    const QRect cell(x0, r.top(), tree->header()->sectionSize(c), r.height());
                    const QRect shown = cell.intersected(tree->viewport()->rect());
                    check(tree, shown.translated(tree->viewport()->mapTo(form, QPoint(0, 0))).adjusted(2, 2, -2, -2),
                          item->text(c));
                }
            }
        }
    }
    return measured;
}

}  // namespace orvid::test::render
