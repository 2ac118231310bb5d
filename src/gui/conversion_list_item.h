// src/gui/conversion_list_item.h
#pragma once
// The row of the conversion list that shows and drives one task. Its parts
// are child widgets with fixed names ("ButtonGo", "ImageThumb",
// "ProgressBarDL", ...); the row and the state view reach them by name and
// set their properties as style data ("ButtonGo.Visible", "ButtonGo.
// StyleLookup", ...), names matched without regard to case. Button looks are
// style lookups answered by the main window's style sheets.
//
// The row is the task's GUI adapter through a small shared object
// (TVexaItemAdapter) that the task holds. The repository takes a row out of
// the list through that object on whatever thread deletes the task, possibly
// under its own lock: the adapter only marks the row as removing and posts
// the removal to the GUI thread. Everything else runs on the GUI thread.
#include <QFrame>
#include <QPointer>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/conversion_repository.h"
#include "gui/task_view.h"

class QListWidget;
class QListWidgetItem;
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

class TVexaItem : public QFrame {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 64;

    // Keeps the task, shows its final name and becomes its GUI adapter.
    TVexaItem(ITaskViewPtr task, engine::Iffmpeg_conversion_repoPtr repo, QWidget* parent = nullptr);
    ~TVexaItem() override;

    // Adds the row at the end of the list; false (nothing done) without a list.
    bool AddToListbox(QListWidget* list);
    // Shows the task's current state (the state view).
    void DoTaskStateChanged();
    // Loads the latest preview (else the source thumbnail) into ImageThumb.
    void DoRefreshThumbnail();
    // The refresh timer: progress while converting, the wait text while queued.
    void DoRefreshWaitDescription();
    void DoConversionProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress);
    // Scrolls the list so that the row is at the top; false when removing or
    // outside a list.
    bool ScrollIntoView();
    // Takes the row out of its list (GUI thread). True when done or already
    // removing; false when the row is in no list.
    bool RemoveFromGUI();
    bool removing() const { return adapter_->removing(); }

    // Style data: "Element.Property" with Visible, StyleLookup, Hint, Value,
    // Enabled, Text. False when the element or the property is unknown.
    bool SetStyleData(const QString& name_prop, const QVariant& value);
    QVariant StylesData(const QString& name_prop) const;
    QObject* element(const QString& name) const;
    template <typename T>
    T* element_as(const char* name) const { return qobject_cast<T*>(element(QString::fromLatin1(name))); }

    ITaskViewPtr task() const { return task_; }
    std::shared_ptr<TVexaItemAdapter> adapter() const { return adapter_; }
    QListWidgetItem* list_item() const { return list_item_; }
    int thumb_id() const { return thumb_id_; }

    // Handlers of the row's parts.
    void ButtonGoClick();
    void ButtonRemoveClick();
    void ButtonInfoClick();
    void ButtonSettingsClick();
    // The final-name edit, applied when editing ends.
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

    // How files are opened (the desktop's opener by default; tests replace it).
    static void set_file_opener(std::function<void(const std::string&)> opener);
    static void open_file(const std::string& path);

private:
    void build();
    void fill_profiles();
    QLabel* thumb_label() const;

    ITaskViewPtr task_;
    engine::Iffmpeg_conversion_repoPtr repo_;
    std::shared_ptr<TVexaItemAdapter> adapter_;
    QListWidgetItem* list_item_ = nullptr;
    QHash<QString, QObject*> elements_;
    int32_t thumb_id_ = 0;
    bool use_sane_ = true;
    bool syncing_ = false;
    bool removed_ = false;
};

// "hh:nn:ss" of a number of seconds (hours beyond 24 wrap as a time of day).
std::string format_time_of_day(double seconds);

}  // namespace orvid::gui
