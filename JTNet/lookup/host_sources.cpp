/*
 * Reads the "hosts" line of nsswitch.conf to learn whether it names a source besides files and
 * dns, and tells names under ".local" from others. system_host_sources feeds the file's text to
 * parse_host_sources, which does the parsing and touches no file itself. Both name checks go
 * through ascii_lower, so case does not matter.
 */
#include "host_sources.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace wz {

namespace {

std::string ascii_lower(std::string s)
{
    // std::tolower is undefined for negative values, which a plain char can hold, hence the
    // unsigned char.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

host_sources parse_host_sources(const std::string& nsswitch)
{
    host_sources out;
    std::istringstream in(nsswitch);
    std::string line;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos)
            continue;
        const size_t colon = line.find(':', at);
        if (colon == std::string::npos)
            continue;
        std::string database = line.substr(at, colon - at);
        database.erase(database.find_last_not_of(" \t") + 1);
        if (ascii_lower(database) != "hosts")
            continue;
        // Sources, with the actions in brackets between them passed over.
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        // Kept across words, since an action may hold blanks: in "mdns4 [ NOTFOUND=return ] dns"
        // the middle word is passed over at depth 1.
        int depth = 0;
        while (words >> word) {
            std::string source;
            for (char c : word) {
                if (c == '[')
                    ++depth;
                else if (c == ']')
                    depth = depth > 0 ? depth - 1 : 0;
                else if (depth == 0)
                    source += c;
            }
            source = ascii_lower(source);
            if (!source.empty() && source != "files" && source != "dns")
                out.others = true;
        }
        // glibc takes the first line of a database.
        return out;
    }
    return out;
}

host_sources system_host_sources()
{
    std::ifstream in("/etc/nsswitch.conf");
    std::stringstream text;
    text << in.rdbuf();
    return parse_host_sources(text.str());
}

bool is_local_domain(const std::string& host)
{
    std::string h = ascii_lower(host);
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    constexpr const char kLocal[] = ".local";
    // Without the terminating zero, n is 6. "cam.local." loses its dot and matches; ".local" alone
    // is no longer than n and does not.
    const size_t n = sizeof kLocal - 1;
    return h.size() > n && h.compare(h.size() - n, n, kLocal) == 0;
}

}  // namespace wz
