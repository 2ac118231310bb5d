// src/platform/env.h
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvid::platform {

// The process environment, read live. Names are case-sensitive here.
// Reading is thread-safe as long as no thread changes the environment at the
// same time (setenv is not synchronised by the C library).

// The value of a variable; nullopt when it is not set (a variable set to the
// empty text gives an empty string).
std::optional<std::string> get_env(const std::string& name);

// Every entry of the environment as (name, value), in the environment's own
// order. An entry without "=" gives an empty value; entries whose name would
// be empty are skipped.
std::vector<std::pair<std::string, std::string>> env_entries();

// Sets or removes a variable of the process environment; false on failure
// (an empty name or one holding "=").
bool set_env(const std::string& name, const std::string& value);
bool unset_env(const std::string& name);

}  // namespace orvid::platform
