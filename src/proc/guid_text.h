// src/proc/guid_text.h
#pragma once
#include <string>

namespace orvid::proc {

// A fresh random (version 4) GUID as text with braces and upper-case hex
// digits, 38 characters: "{1B4E28BA-2FA1-41D2-883F-0016D3CCA427}".
std::string new_guid_text();

}  // namespace orvid::proc
