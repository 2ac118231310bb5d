// src/fs/disc_folders.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvid::fs {

class TListedFolders;

// Finding the root of a DVD-Video or Blu-ray layout from any path inside it
// (a disc copied to a folder, or a Blu-ray image file). The layout's names
// ("BDMV", "index.bdmv", "MovieObject.bdmv", "VIDEO_TS", "VIDEO_TS.IFO",
// "VTS_01_0.IFO", the ".VOB" files) are matched without regard to ASCII
// case, since discs copied on Linux are often lower case; paths returned
// name the files as they are spelled on disc. Reentrant. With listed, each
// folder is read once for all the questions asked through it (see
// folder_listing.h): thousands of files of one folder cost one read of it
// and of each folder above it.

// An ".iso" file larger than 8 GiB is a Blu-ray image and its own root.
// Otherwise the deepest folder at or above path that holds BDMV/index.bdmv
// and BDMV/MovieObject.bdmv.
bool find_bluray_root(const std::string& path, std::string& root, TListedFolders* listed = nullptr);
// The deepest folder at or above path that holds VIDEO_TS/VIDEO_TS.IFO and
// VIDEO_TS/VTS_01_0.IFO.
bool find_dvd_root(const std::string& path, std::string& root, TListedFolders* listed = nullptr);
// Title 0: the menu VIDEO_TS.VOB; title n: VTS_nn_1.VOB, VTS_nn_2.VOB, ...
// up to the first missing part (at most 9). A part is any entry that is no
// folder: one that is no regular file (a FIFO) is listed, for the title's
// analysis to refuse with its reason.
bool list_dvd_title_files(const std::string& root, int32_t title, std::vector<std::string>& files,
                          TListedFolders* listed = nullptr);

}  // namespace orvid::fs
