// src/app/program_forms.h
#pragma once

namespace orvid::app {

// Registers the maker of each of the program's forms with the forms registry,
// so the splash form can create them during the start-up. GUI thread, once
// the QApplication exists.
void register_program_forms();

}  // namespace orvid::app
