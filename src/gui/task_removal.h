// src/gui/task_removal.h
#pragma once
#include <memory>
#include <vector>

#include "engine/conversion_repository.h"

class QWidget;

namespace orvid::gui {

// Removes the tasks the repository withdrew (Iffmpeg_conversion_repo::
// withdraw_task: out of the table and of the list already, starting and
// saving nothing more) by deleting their files on a window worker, so that
// a slow or hung data folder never holds the window. A failure is logged
// and told at anchor (start_window_worker). When no thread can be had the
// tasks are let go without touching their files: they come back whole at
// the next start. The repository's shutdown waits for the deletions under
// way. A task removed never gets a row again. GUI thread.
void remove_tasks_off_window(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& repo,
                             std::vector<engine::Iffmpeg_conversion_taskPtr> tasks, QWidget* anchor);

}  // namespace orvid::gui
