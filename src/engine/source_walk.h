// src/engine/source_walk.h
#pragma once
// The walk of an addition: the paths a user dropped or chose in the Add
// dialog become sources (plain files, numbered parts, DVD titles; Blu-ray
// folders and images apart), told one by one as they are found so that
// their tasks can be made while the walk goes on.
//
// Each folder is read once for the whole walk (fs/folder_listing.h): the
// entries of a dropped folder take their kinds from its listing, and the
// looks for disc layouts and numbered parts are answered from the listings
// of the folders concerned. A dropped folder contributes its video and
// audio files (media_file_extensions, by the entry's own name), one level;
// a link among them is taken as the file it leads to, by the rules of a
// path dropped alone (a loop or a chain too long, a FIFO, nothing there:
// refused with its reason). What a folder holds under such a name and
// leaves out is refused with its reason; other names (pictures, notes,
// subfolders) stay out unsaid. A folder's entries come in the order their
// names are shown (fs/name_order.h), the paths given in their order.
//
// A source's files are spelled by their resolved paths, every link and
// linked folder on the way followed, so that one file is one source
// whichever way it came; its title stays the name given (a link's own).
//
// A link whose target lies on a drive that does not answer (engine's
// TDrivePlacing) does not hold the walk: it is set aside with that drive
// (held_links) for a look of its own.
//
// One thread runs a walk. The sink's calls come on that thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/media_source.h"
#include "fs/folder_listing.h"

namespace orvid::engine {

class TDrivePlacing;

struct TSourceWalkSink {
    // A source to make a task of; its display title is readable text.
    std::function<void(TMedia_source)> source;
    // A Blu-ray folder or image, whose playlists are read apart.
    std::function<void(TMedia_source)> bluray;
    // Why a path, or an entry of a folder, gave nothing (translated).
    std::function<void(std::string)> refused;
    // count more names are to be looked at (the paths given, a folder's
    // entries); a path that is a folder to expand gives its place to its
    // entries, so count may be one less than they are, -1 for none.
    std::function<void(int64_t count)> listed;
    // One more name looked at (a path given, an entry of a folder; never
    // the folder itself).
    std::function<void()> looked;
    // True ends the walk at the next name (the program ends).
    std::function<bool()> stopped;
};

// Links of added folders whose drive did not answer, by that drive.
struct THeldLinks {
    std::string drive;
    std::vector<std::string> links;
};

class TSourceWalk {
public:
    explicit TSourceWalk(TSourceWalkSink sink);
    ~TSourceWalk();
    TSourceWalk(const TSourceWalk&) = delete;
    TSourceWalk& operator=(const TSourceWalk&) = delete;

    // Walks paths in their order; a folder is expanded (its files, one
    // level) when expand_folders is set, refused otherwise unless it is a
    // disc folder. Returns false when stopped.
    bool walk(const std::vector<std::string>& paths, bool expand_folders);
    // The links set aside so far, each drive once.
    std::vector<THeldLinks> held_links() const;

private:
    bool stopped();
    // One path as if dropped alone (a folder expanded when expand is set);
    // count: it counts as a name looked at.
    void classify(const std::string& path, bool expand, bool count);
    // The entries of a folder that lies in no disc layout; counted: the
    // folder's path counts as a name, which its entries take the place of.
    void walk_folder(const std::string& folder, bool counted);
    void refuse(std::string why);

    TSourceWalkSink sink_;
    fs::TListedFolders folders_;
    std::unique_ptr<TDrivePlacing> placing_;
    std::map<std::string, std::vector<std::string>> held_;
    bool stopped_ = false;
};

// A file's name for people: its name without the extension, readable text
// whatever bytes it holds (base::utf8_from_legacy_bytes).
std::string source_title_of(const std::string& path);

}  // namespace orvid::engine
