// src/gui/task_info_form.h
#pragma once
// The task information window: what the probe found about one conversion
// task (container and streams) and the target's file. It is the repository's
// conversion editor; it holds one task at a time and tells the repository
// when it lets a task go. GUI thread only; the editor object handed to the
// repository may be called from any thread and posts to the window.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"

namespace orvid::gui {

// "%d:%02d" (minutes, seconds) under one hour, else "%d:%02d:%02d".
std::string task_duration_text(double seconds);

class TInfosForm : public QWidget {
    Q_OBJECT
public:
    explicit TInfosForm(QWidget* parent = nullptr);

    // Ends the shown task with the repository, then shows aTask (nothing
    // more for nil).
    void start_conversion_editor(const engine::Iffmpeg_conversion_repoPtr& aRepo,
                                 const engine::Iffmpeg_conversion_taskPtr& aTask, bool read_only);
    // Fills the window from the task.
    void update_display();
    // The editor to register with the repository.
    std::shared_ptr<engine::Iffmpeg_conversion_editor> editor();

    engine::Iffmpeg_conversion_taskPtr task() const { return Ftask; }
    QTreeWidget* source_list() const { return LVSource; }
    QTreeWidget* target_list() const { return LVTarget; }
    QTabWidget* tabs() const { return TabControl; }
    QLabel* final_title() const { return FinalTitleLabel; }
    QLabel* thumb() const { return ThumbImage; }
    // Whether a row shows its accessory (a row that names a file, the
    // source's or the output's, whose file exists; the accessories come
    // shortly after a fill, once the files were looked for).
    static bool row_has_accessory(QTreeWidget* list, int row);
    // Whether the accessories follow the list's last fill.
    static bool file_buttons_shown(QTreeWidget* list);
    // The accessory's work: the file manager on the row's file, when it is
    // still there (looked for off the window's thread).
    static bool open_row_file(QTreeWidget* list, int row);

    // FileRole: the path of the file a row names (the "filename" rows only).
    enum { FlagRole = Qt::UserRole + 1, FileRole };

protected:
    void mousePressEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void add_row(QTreeWidget* list, const QString& text, const QString& detail, const QString& flag = {});
    // A row whose detail is the path of a file: only such rows may get the
    // accessory, never a value that happens to name a file somewhere.
    void add_file_row(QTreeWidget* list, const QString& text, const QString& path);
    void layout_rows(QTreeWidget* list);
    static void show_file_buttons(QTreeWidget* list, const std::vector<bool>& files);
    static void fit_file_button_column(QTreeWidget* list);

    engine::Iffmpeg_conversion_repoPtr Frepo;
    engine::Iffmpeg_conversion_taskPtr Ftask;
    bool Fmodified = false;
    bool Fread_only = false;
    std::shared_ptr<engine::Iffmpeg_conversion_editor> editor_;

    QLabel* TitleLabel;
    QLabel* FinalTitleLabel;
    QLabel* ThumbImage;
    QTabWidget* TabControl;
    QTreeWidget* LVSource;
    QTreeWidget* LVTarget;
    QPushButton* ButtonOk;
};

}  // namespace orvid::gui
