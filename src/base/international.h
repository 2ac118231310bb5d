// src/base/international.h
#pragma once
#include <functional>
#include <string>

#include "base/exception.h"
#include "base/locale.h"
#include "base/locale_backend.h"

namespace orvid::base {

// Raised when the catalogue cannot name a user or system default locale.
ORVID_EXCEPTION(EInternationalError, Exception);

// The process-wide catalogue: created and filled from the locale back end on
// the first call, the same object afterwards. Thread-safe; a second thread
// calling during the first filling waits for it. When the filling fails the
// error reaches the caller and nothing is kept: the next call tries again.
IInternationalPtr get_international();

// find_lcid on the process-wide catalogue with exact false.
bool find_locale_by_lcid(int32_t lcid, ILocalePtr& locale);

// A new catalogue filled from backend (load_dynamic), independent of the
// process-wide one; raises EInternationalError when it has no defaults.
IInternationalPtr new_international(ILocaleBackendPtr backend);

// The back end the process-wide catalogue is filled from (ICU unless set).
// Takes effect for the next filling; set it before the first get_international.
void set_locale_backend(ILocaleBackendPtr backend);
ILocaleBackendPtr get_locale_backend();

// Module shut-down: drops the process-wide catalogue and ISO 639 dictionary.
void release_international();

// Where the catalogue's diagnostic lines go (a name added twice with
// different LCIDs, ...). Without a sink they are dropped.
using TInternationalLogSink = std::function<void(const std::string& line)>;
void set_international_log_sink(TInternationalLogSink sink);

// The pass-through translator's software locale: the catalogue's "en-US"
// found by ISO codes and language names, else the user default.
ILocalePtr bypass_software_locale();

}  // namespace orvid::base
