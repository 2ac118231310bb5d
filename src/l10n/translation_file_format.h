// src/l10n/translation_file_format.h
#pragma once
// The readers and writers of a translation's meta and data files, of the
// entry objects inside them, and the translator preview request, installed
// into the translation object (set_translation_file_format) so that its file
// operations work.
//
// Readers check every object before taking anything from it
// (check_translation_object): a file that does not parse raises
// "file \"%s\" is not json formatted", one of another kind or shape raises
// "file \"%s\" is not a translation file: <what is wrong>"; both are
// ETranslationFileError and leave the translation as it was.
//
// Writers produce compact ASCII-only JSON and replace a file atomically (a
// temporary file in the same folder renamed over it), so a reader never sees
// half a file; a file that cannot be written is skipped without error, except
// an existing meta file that cannot be replaced, which raises
// "Unable to update Meta info file: \"%s\"".
//
// No lock is held here: the translation and its entries guard their own
// fields; loads of one store are started one at a time (the parser's rule).
#include <memory>
#include <string>

#include "l10n/translation.h"
#include "l10n/translation_files.h"

namespace orvid::l10n {

// Installs the files module into the translation object once (thread-safe,
// later calls do nothing). The parser calls it when it is made; so may any
// user of TTranslation that reads or writes files without a parser.
void install_translation_files();

// The address of the translator preview request: the host of server_url with
// the path "/translation%20editor/retrieve_translation.php" and the query
// "XDEBUG_SESSION_START=phpstorm". Empty when server_url is not an http or
// https address.
std::string translation_preview_url(const std::string& server_url);

// The translator preview: a form POST of "TranslatorID" (the channel), "Lang"
// (the locale's code) and "Softid" (the soft name) to the preview address of
// the registered parser's server. Empty (null) unless the translation has a
// channel and a locale and the request gave a JSON object.
TJson get_online_json(TTranslation& tx);

}  // namespace orvid::l10n
