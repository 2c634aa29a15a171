// How far apart two names are, for "did you mean" in the job checker and the options.
#pragma once

#include <cstddef>
#include <string>

namespace quelk_client {

// Levenshtein distance: insertions, deletions and substitutions of one character each.
std::size_t edit_distance(const std::string& a, const std::string& b);

}  // namespace quelk_client
