// src/gui/conversion_list_item.h
#pragma once
// The row of the conversion list that shows and drives one task.
//
// A row has named parts ("ButtonGo", "ImageThumb", "ProgressBarDL", ...); the
// row and the state view set their properties as style data ("ButtonGo.
// Visible", "ButtonGo.StyleLookup", ...), names matched without regard to
// case. The row keeps the look of every part itself (TRowLook), so that the
// list can hold thousands of rows: the list's delegate paints a row from its
// look, and a real widget with the named parts as child controls
// (TVexaItemWidget, its looks answered by the main window's style sheets) is
// made only for the rows the user points at or works with, or that a caller
// reaches by name (element). A handful of widgets is kept; the list's binder
// releases the others once they are out of use.
//
// The row is the task's GUI adapter through a small shared object
// (TVexaItemAdapter) that the task holds. The repository takes a row out of
// the list through that object on whatever thread deletes the task, possibly
// under its own lock: the adapter only marks the row as removing and posts
// the removal to the GUI thread. Everything else runs on the GUI thread.
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/conversion_repository.h"
#include "gui/task_view.h"
#include "gui/window_worker.h"

class QListWidget;
class QListWidgetItem;
class QPainter;
class QTimer;
class QLabel;

namespace orvid::gui {

class TVexaItem;

// What the task holds as its GUI adapter.
class TVexaItemAdapter : public engine::ITaskGuiAdapter {
public:
    explicit TVexaItemAdapter(TVexaItem* item) : item_(item) {}
    // Marks the row as removing at once and takes it out of its list on the
    // GUI thread later. A second call does nothing. Always true.
    bool RemoveFromGUI() override;
    bool removing() const { return removing_.load(); }
    // The row (GUI thread only); none once it is gone.
    TVexaItem* item() const { return item_.data(); }

private:
    friend class TVexaItem;
    QPointer<TVexaItem> item_;
    std::atomic<bool> removing_{false};
};

// The named parts of a row whose look the row keeps. The settings controls
// (CbProfile, CbPreset, SbQuality, SbSizeMB) exist only in a row's widget,
// once it unfolds them.
enum class ERowPart : uint8_t {
    self,  // "ListItemStyleConvert"
    background,
    ProgressBarDL,
    LayoutContent,
    ErrorLayer,
    LayoutThumb,
    ImageThumb,
    SvgWaitForThumb,
    SvgUnknownFormat,
    SvgNoVideoTrack,
    LayoutPendingAnimation,
    AniIndicatorPending,
    FinalNameEdit,
    ButtonInfo,
    LabelDetail,
    LayoutSettings,
    LayoutSpeedSettings,
    ButtonSettings,
    LayoutRightButtons,
    ButtonRemove,
    ButtonGo,
    count
};
constexpr size_t kRowPartCount = static_cast<size_t>(ERowPart::count);

struct TRowPart {
    QString lookup;  // "StyleLookup"
    QString hint;
    QString text;
    double value = 0;  // a progress bar's value
    bool visible = true;
    bool enabled = true;
};

struct TRowLook {
    std::array<TRowPart, kRowPartCount> parts;
    // The thumbnail or preview, fitted inside 64 x 64; null while the row
    // lets it go (TVexaItem::ensure_thumbnail takes it again).
    QPixmap thumb;
    const TRowPart& operator[](ERowPart p) const { return parts[static_cast<size_t>(p)]; }
    TRowPart& operator[](ERowPart p) { return parts[static_cast<size_t>(p)]; }
};

// The real row: child controls named after the parts. Made by TVexaItem.
class TVexaItemWidget : public QFrame {
    Q_OBJECT
public:
    explicit TVexaItemWidget(QWidget* parent = nullptr);
    // A child control by name (without regard to case); nullptr when none.
    QObject* part(const QString& name) const;
    void add_part(QObject* o);

signals:
    // A double click on the row outside its controls (the name's edit and
    // the buttons keep theirs).
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QHash<QString, QObject*> parts_;
};

class TVexaItem : public QObject {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 64;

    // Keeps the task, shows its final name and becomes its GUI adapter.
    TVexaItem(ITaskViewPtr task, engine::Iffmpeg_conversion_repoPtr repo, QObject* parent = nullptr);
    ~TVexaItem() override;

    // Adds the row at the end of the list (which then owns it); false
    // (nothing done) without a list.
    bool AddToListbox(QListWidget* list);
    // Shows the task's current state (the state view).
    void DoTaskStateChanged();
    // Loads the latest preview (else the source thumbnail) into ImageThumb.
    void DoRefreshThumbnail();
    // The refresh timer: progress while converting, the wait text while
    // queued, the copy's progress while a finished output is copied to its
    // folder on another file system.
    void DoRefreshWaitDescription();
    void DoConversionProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress);
    // The copy of a finished output: its percent on the bar and the detail
    // line; nothing while no copy runs (the question's text stays).
    void DoOutputCopyProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress);
    // Scrolls the list so that the row is at the top; false when removing or
    // outside a list.
    bool ScrollIntoView();
    // Takes the row out of its list (GUI thread) and releases it later. True
    // when done or already removing; false when the row is in no list.
    bool RemoveFromGUI();
    bool removing() const { return adapter_->removing(); }

    // Style data: "Element.Property" with Visible, StyleLookup, Hint, Value,
    // Enabled, Text. False when the element or the property is unknown (the
    // settings controls are known only while the row's widget has them).
    bool SetStyleData(const QString& name_prop, const QVariant& value);
    QVariant StylesData(const QString& name_prop) const;
    // A part's control by name: the row's widget is made for it when the row
    // has none ("TimerUpdate" is the row's timer and needs no widget).
    QObject* element(const QString& name);
    template <typename T>
    T* element_as(const char* name) { return qobject_cast<T*>(element(QString::fromLatin1(name))); }

    // The row's widget, made when missing; in a list it takes the row's place.
    TVexaItemWidget* ensure_widget();
    TVexaItemWidget* widget() const { return widget_.data(); }
    // Back to the painted row. Not while the row is in use (pinned).
    void release_widget();
    // The row's picture decoded again from its task when it let it go (only
    // a few hundred rows hold theirs): before its look is painted.
    void ensure_thumbnail();
    // In use: its settings are unfolded or it holds the keyboard focus.
    bool pinned() const;
    const TRowLook& look() const { return look_; }

    ITaskViewPtr task() const { return task_; }
    std::shared_ptr<TVexaItemAdapter> adapter() const { return adapter_; }
    QListWidgetItem* list_item() const { return list_item_; }
    QListWidget* list() const;
    int thumb_id() const { return thumb_id_; }

    // Handlers of the row's parts.
    void ButtonGoClick();
    void ButtonRemoveClick();
    // ffmpeg's report of a failed task when it is there (looked for off the
    // GUI thread, and opened only while the row still shows that state),
    // else the task information.
    void ButtonInfoClick();
    // The task information window on the task (a double click on the row).
    void ShowTaskInformation();
    void ButtonSettingsClick();
    // The final-name edit, applied when editing ends: the task renames its
    // output off the GUI thread, and the field shows the name it took (the
    // old one when the rename was refused, and the name's hint says why)
    // once it is done.
    void FinalNameEditFinished();
    void CbProfileChange();
    void CbPresetChange();
    void SbSizeMBChange();
    void SbQualityChange();
    // The speed settings (profile, preset, quality, size) are made when the
    // row first unfolds them (most rows never do); true when they exist.
    bool ensure_speed_settings();
    void sync_setting_controls();
    void show_media_summary();
    // Stores the settings in the task at once and has them written off the
    // GUI thread.
    void store_settings(const engine::TFFconv_settings& s);

    // How files are opened (the desktop's opener by default; tests replace it).
    static void set_file_opener(std::function<void(const std::string&)> opener);
    static void open_file(const std::string& path);
    // Test seam: when set, called with the path on the thread that looks for
    // a file for a row (never the GUI thread), before the look.
    static void set_file_look_hook(std::function<void(const std::string&)> hook);

    // The list's row of a list item; nullptr for another item.
    static TVexaItem* of(const QListWidgetItem* item);

private:
    // fs::file_exists behind the test seam; for the rows' worker threads.
    static bool look_file_exists(const std::string& path, bool follow_links = true);
    // A name the row refused: the name's hint says why, and so does the
    // program's bubble at the name while the row's widget is there.
    void tell_name_refused(const QString& why);
    void fill_profiles();
    void apply_to_widget(ERowPart p, const QString& prop);
    void set_thumbnail(const QPixmap& pm);
    // Takes a place among the rows that hold their picture decoded; the
    // oldest beyond them let theirs go.
    void hold_thumbnail();
    void repaint_row();
    // The control of a part in the widget, without making the widget.
    QObject* live(const char* name) const;
    template <typename T>
    T* live_as(const char* name) const { return qobject_cast<T*>(live(name)); }

    ITaskViewPtr task_;
    engine::Iffmpeg_conversion_repoPtr repo_;
    std::shared_ptr<TVexaItemAdapter> adapter_;
    QPointer<QListWidget> list_;
    QListWidgetItem* list_item_ = nullptr;
    QPointer<TVexaItemWidget> widget_;
    QTimer* timer_ = nullptr;
    TRowLook look_;
    bool thumb_known_ = false;  // the row has a picture, held in look_.thumb or to decode again
    uint64_t thumb_taken_ = 0;  // the pictures the row took (hold_thumbnail)
    int32_t thumb_id_ = 0;
    TLatestRequest rename_request_;  // the latest rename asked of the task
    TLatestRequest finalize_look_;   // the latest look for a failed finalisation's output
    TLatestRequest report_look_;     // the latest look for ffmpeg's report (the information button)
    bool use_sane_ = true;
    bool syncing_ = false;
    bool removed_ = false;
};

// "hh:nn:ss" of a number of seconds (hours beyond 24 wrap as a time of day).
std::string format_time_of_day(double seconds);

// Colours of the painted rows, light and dark (the same as the style sheets').
struct TRowColors {
    QColor row, row_border, text, muted, edit_bg, progress, pending_track, pending_chunk, error_fill, error_border;
};
TRowColors row_colors(bool dark);

// A button look of the rows, as the style sheets draw it: the glyph, the
// fill (transparent when invalid), the glyph's colour, an outline in the
// row border colour, the corner radius and the glyph's pixel size.
struct TRowButtonLook {
    const char* lookup;
    const char* glyph;
    QColor fill;
    QColor glyph_color;
    QColor glyph_on_error;  // under the error veil: the text colour for a muted glyph
    bool outline;
    int radius;
    int font_px;
    bool bold;
};
// nullptr for a lookup that is not a row button's.
const TRowButtonLook* row_button_look(const QString& lookup, bool dark);

// The detail line's text as a row shows it: wrapped into the lines the
// rectangle holds, the last one ending in an ellipsis when the text is
// longer, the lines centred vertically.
void draw_detail_text(QPainter& painter, const QRect& rect, QString text, const QFont& font, const QColor& colour);
// The lines of that text in a width: at most max_lines, broken between words
// (at spaces) only, each shortened with an ellipsis when it is still wider
// (the last one holds the rest of the text).
QStringList detail_text_lines(QString text, const QFont& font, int width, int max_lines);

// Paints a row from its look into rect (the list's delegate does this for
// the rows without a widget). scale is the window's scale factor; phase
// (0..1) places the busy indicator's moving block.
void paint_row(QPainter* painter, const QRect& rect, const TRowLook& look, bool dark, double scale, double phase);

}  // namespace orvid::gui
