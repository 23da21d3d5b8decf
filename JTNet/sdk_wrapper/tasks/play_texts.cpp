/*
 * Translates between the words of the JSON API and the numbers of the player and device, and reads
 * the time text of a seek. Status codes are looked up in one table per kind of task, because the
 * same code may have a text in one task and none in another. The functions keep no state between
 * calls, and the tables are constant.
 */
#include "play_texts.h"

#include "../json_io.h"

#include <cstdio>
#include <cstring>

namespace jtapi {

namespace {

struct code_text {
    uint32_t code;
    const char* text;
};

// Linear search that returns the first entry with the code, or the caller's fallback. N is deduced
// from the array, so a table can grow without a separate count.
template <size_t N>
const char* find_text(const code_text (&table)[N], uint32_t code, const char* other)
{
    for (const auto& e : table)
        if (e.code == code)
            return e.text;
    return other;
}

// The texts keep the device family's spellings ("preivew", "arrieved"): callers match them.
const code_text kPreviewStatus[] = {
    {201, "start open stream"},   {202, "open stream success"},    {203, "open stream failed"},
    {204, "preivew closed"},      {208, "max preivew number"},     {209, "network frame arrieved"},
    {306, "device playback"},     {308, "not enough bandwidth"},   {309, "no authority"},
    {323, "preview active failed"}, {326, "4k frame"},
};

const code_text kPreviewPlayer[] = {
    {21, "create decoder failed"}, {34, "fisheye frame"}, {35, "normal frame"},
    {40, "render picture"},        {41, "device lost"},   {42, "device reset"},
};

const code_text kLocalPlayer[] = {
    {1, "net file not enough"},   {11, "file play end"},        {21, "create decoder failed"},
    {31, "file create failed"},   {32, "file write failed"},    {34, "fisheye frame"},
    {35, "normal frame"},         {36, "decode failed"},        {37, "check crc failed"},
    {38, "need password"},        {39, "network frame arrieved"}, {40, "render picture"},
    {41, "device lost"},          {42, "device reset"},
};

// Shorter than the local table on purpose of the lookup: code 36 is "decode failed" for a local
// playback but "unknown error" for a sync group.
const code_text kSyncPlayer[] = {
    {11, "file play end"}, {21, "create decoder failed"}, {31, "file create failed"}, {32, "file write failed"},
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

uint8_t stream_number(const std::string& text)
{
    if (text == "sub stream")
        return 1;
    if (text == "mobile stream")
        return 2;
    if (text == "zero stream" || text == "zero channel stream")
        return 4;
    if (text == "fourth stream")
        return 6;
    return 0;
}

// Matches the whole text exactly, case included. The numbers do not rise with speed: "2 times
// slower" is 4 and "16 times slower" is 7, so they must not be compared as speeds.
std::optional<int> play_mode_number(const std::string& text)
{
    static const struct {
        const char* text;
        int mode;
    } kModes[] = {
        {"normal", 1},           {"pause", 3},           {"single frame", 48},    {"16 times slower", 7},
        {"8 times slower", 6},   {"4 times slower", 5},  {"2 times slower", 4},   {"2 times faster", 16},
        {"4 times faster", 17},  {"8 times faster", 18}, {"16 times faster", 19},
    };
    for (const auto& m : kModes)
        if (text == m.text)
            return m.mode;
    return std::nullopt;
}

// The null fallback lets the caller drop an unlisted code, while the three lookups below always
// give a text.
const char* preview_status_text(uint32_t code) { return find_text(kPreviewStatus, code, nullptr); }
const char* preview_player_text(uint32_t code) { return find_text(kPreviewPlayer, code, "unknown error"); }
const char* local_playback_text(uint32_t code) { return find_text(kLocalPlayer, code, "unknown error"); }
const char* sync_playback_text(uint32_t code) { return find_text(kSyncPlayer, code, "unknown error"); }

std::optional<uint64_t> utc_text_to_microseconds(const char* text)
{
    if (!text)
        return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Six numbers must be read; text that follows the sixth is ignored.
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    static const int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kMonth, and the year limit bounds the loop
    // below. The upper limit of the day waits until the month's length is known.
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return std::nullopt;
    const int month_days = kMonth[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    if (d > month_days)
        return std::nullopt;
    // 64-bit throughout: times from 2038 on are read like any other.
    int64_t days = 0;
    // Counts whole years, then whole months, then days. For 2024-03-01 00:00:00 that is 19723 + 31
    // + 29 + 0 = 19783 days, or 1709251200 seconds.
    for (int year = 1970; year < y; ++year)
        days += leap(year) ? 366 : 365;
    for (int m = 1; m < mo; ++m)
        days += kMonth[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    // Days count from 1, so the first of a month adds nothing.
    days += d - 1;
    const int64_t seconds = days * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60 + s;
    // Cannot overflow: the last second of 9999 is about 2.5e17 microseconds.
    return uint64_t(seconds) * 1000000u;
}

std::string zoom_text(const zoom_info& z)
{
    Json::Value v(Json::objectValue);
    v["picture width"] = z.picture_width;
    v["picture height"] = z.picture_height;
    v["zoom left"] = z.zoom_left;
    v["zoom top"] = z.zoom_top;
    v["zoom width"] = z.zoom_width;
    v["zoom height"] = z.zoom_height;
    return write_styled(v);
}

std::string status_json(const char* text)
{
    Json::Value v(Json::objectValue);
    v["status"] = text;
    return write_styled(v);
}

}  // namespace jtapi
