// tests/gui/ffmpeg/scenario_names.h
#pragma once
// The names the program's scenarios are written with, for the test files
// only: the engine, the file system and the waits on the window's loop.
#include <chrono>
#include <filesystem>

#include "gui/ffmpeg/program_in_process.h"

namespace eng = orvid::engine;
namespace sfs = std::filesystem;
using orvid::test::row_of;
using orvid::test::wait_gui;
using Clock = std::chrono::steady_clock;
