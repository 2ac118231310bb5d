// src/engine/working_folder_names.h
#pragma once
// What of the working folder's names the start's clean-up may take for the
// program's. A user may set the working folder to one they also use: only
// names the program itself makes there count, never a name of the same look
// a person may have chosen.
//
// Thread-safe: pure functions.
#include <string>

#include "fs/left_temporaries.h"

namespace orvid::engine {

// Whether name is one of the files the engine writes in its working folder
// under a temporary of the program's form first: a task's records
// (task_finalize.h), the record of a left working file
// (left_working_file.h), the encoder catalogue, the folder's write probe.
bool is_working_folder_file_name(const std::string& name);

// The names the clean-up of a working folder goes by: the temporaries of
// those files, and the files of the catalogue's encoder tests.
fs::TLeftTemporaryNames working_folder_temporary_names();

}  // namespace orvid::engine
