#pragma once
// File access of the P2P caches: listing the cache directory, reading a file up to a cap, and
// replacing a file whole (owner-only permissions; a link in its place is not followed).

#include <optional>
#include <string>
#include <vector>

namespace wz_p2p_v1::cache_files {

// Names of the non-directory entries of dir (one trailing '/' or '\' ignored); names of 256
// characters or more and paths of 1024 or more are skipped; empty when dir cannot be listed.
std::vector<std::string> list(const std::string &dir);

// The file's bytes when 1 to cap - 1 bytes could be read; nothing for an empty file, a file of
// cap bytes or more, or one that cannot be opened.
std::optional<std::string> read_below(const std::string &path, size_t cap);

// Removes any file at path and writes text in a new one (mode 0600); false when it cannot.
bool replace(const std::string &path, const std::string &text);

// Creates dir (mode 0700) when it does not exist; true when it is then a folder (not a link)
// owned by this user that neither group nor others may write to. The folder is judged by its
// last real component: "link", "link/", "link/." and "link/./" are all the link; a path ending
// in ".." is refused.
bool ensure_directory(const std::string &dir);

}  // namespace wz_p2p_v1::cache_files
