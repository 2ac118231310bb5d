// src/gui/task_removal.cpp
#include "gui/task_removal.h"

#include <algorithm>

#include "gui/conversion_list_item.h"
#include "gui/window_worker.h"

namespace orvid::gui {

void remove_tasks_off_window(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& repo,
                             std::vector<engine::Iffmpeg_conversion_taskPtr> tasks, QWidget* anchor) {
    std::erase(tasks, nullptr);
    if (!repo || tasks.empty()) return;
    // A task withdrawn before its first row was made is marked as a row's
    // removal would mark it: an update of it still waiting makes no row.
    for (const auto& t : tasks)
        if (!std::dynamic_pointer_cast<TVexaItemAdapter>(t->gui_adapter())) {
            auto gone = std::make_shared<TVexaItemAdapter>(nullptr);
            gone->RemoveFromGUI();
            t->Setgui_adapter(gone);
        }
    if (start_window_worker(
            [repo, tasks] {
                for (const auto& t : tasks) repo->dispose_task(t, true);
            },
            anchor))
        return;
    // No thread for the deletion (the user was told): the tasks are let go
    // with their files, which the next start restores.
    for (const auto& t : tasks) repo->dispose_task(t, false);
}

}  // namespace orvid::gui
