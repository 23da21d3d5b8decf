// The device's remote-test reply records as JSON. A reply shorter than its layout is zero-filled,
// a longer one is cut.
#include "CParamRemoteTest.h"

#include "json_io.h"

#include <cstring>
#include <vector>

using jtapi::record_view;

namespace {

// Lists n consecutive bytes as JSON numbers, starting at byte off of the record.
Json::Value u8_array(const record_view& r, size_t off, int n)
{
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        a.append(r.u8(off + static_cast<size_t>(i)));
    return a;
}

// Here off counts bytes while n counts 4-byte values, so element i is read at off + 4 * i.
Json::Value i32_array(const record_view& r, size_t off, int n)
{
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        a.append(r.i32(off + 4 * static_cast<size_t>(i)));
    return a;
}

}  // namespace

// The message type alone selects the record layout and the JSON keys. The fixed-size types read
// from a padded copy, while 420 and 723 carry a variable number of entries and read the reply
// itself.
Json::Value CParamRemoteTest::reply_json(uint16_t type, const uint8_t* data, uint32_t length)
{
    // Gives the cases a buffer of exactly the size their offsets expect. For type 365 a 6-byte
    // reply becomes 6 bytes and 66 zeros, so the value at offset 4 is built from bytes 4 and 5 and
    // two zeros; of a 100-byte reply the first 72 bytes are kept. Null data gives all zeros, so
    // the keys are present even then.
    auto fixed = [&](size_t size) {
        std::vector<uint8_t> b(size, 0);
        if (data)
            std::memcpy(b.data(), data, std::min<size_t>(length, size));
        return b;
    };
    Json::Value v(Json::objectValue);
    switch (type) {
    case 309: case 374: {
        const auto b = fixed(16);
        const record_view r(b.data(), b.size());
        v["HddNO"] = r.u8(0);
        v["Process"] = r.u8(1);
        v["State"] = r.u8(2);
        return v;
    }
    case 321: {
        const auto b = fixed(504);
        const record_view r(b.data(), b.size());
        v["InfoFlag"] = r.i8(0);
        v["ErrCode"] = r.i8(1);
        v["RetMsg"] = r.text(4, 500);
        return v;
    }
    case 336: {
        const auto b = fixed(40);
        const record_view r(b.data(), b.size());
        v["SplitMode"] = r.u8(4);
        v["PreviewMode"] = r.u8(5);
        v["ChnList"] = u8_array(r, 8, 32);
        return v;
    }
    case 337: {
        const auto b = fixed(512);
        const record_view r(b.data(), b.size());
        v["MainType"] = r.u8(0);
        v["SubType"] = r.u8(1);
        v["RetValue"] = r.i32(4);
        return v;
    }
    case 365: {
        const auto b = fixed(72);
        v["ipValid"] = record_view(b.data(), b.size()).u32(4);
        return v;
    }
    // This type has no values to report, so the answer is an empty object.
    case 366:
        return v;
    case 367: {
        const auto b = fixed(72);
        v["RetVal"] = record_view(b.data(), b.size()).i32(4);
        return v;
    }
    // The text comes first here and the code after it, the reverse of type 321.
    case 403: {
        const auto b = fixed(40);
        const record_view r(b.data(), b.size());
        v["ErrCode"] = r.i32(36);
        v["RetMsg"] = r.text(0, 36);
        return v;
    }
    case 420: {
        // The reply is a plain run of 236-byte entries without a count, so the count comes from
        // the length. A reply of 500 bytes gives 2 entries, and the 28 bytes left over are
        // ignored. With no entry COUNT is 0 and DATA is absent.
        const uint32_t n = data ? length / 236 : 0;
        v["COUNT"] = n;
        if (n > 0) {
            const record_view r(data, static_cast<size_t>(n) * 236);
            Json::Value list(Json::arrayValue);
            for (uint32_t k = 0; k < n; ++k) {
                const size_t o = 236 * static_cast<size_t>(k);
                Json::Value e(Json::objectValue);
                e["ssid"] = r.text(o, 36);
                e["mac"] = r.text(o + 36, 32);
                e["security"] = r.text(o + 68, 128);
                e["rssi"] = r.i32(o + 196);
                e["pskValue"] = r.text(o + 200, 36);
                list.append(e);
            }
            v["DATA"] = list;
        }
        return v;
    }
    case 422: {
        const auto b = fixed(24);
        v["ErrorCode"] = record_view(b.data(), b.size()).i32(4);
        return v;
    }
    case 425: {
        const auto b = fixed(24);
        const record_view r(b.data(), b.size());
        // A double holds whole numbers exactly up to 2^53; larger values are rounded in the JSON.
        v["TotalBandWidth"] = static_cast<double>(r.u64(8));
        v["UsedBandWidth"] = static_cast<double>(r.u64(16));
        return v;
    }
    case 436: {
        // The largest layout sets the buffer size: a text of 261120 bytes that starts at offset 32
        // ends at 261152.
        const auto b = fixed(261152);
        const record_view r(b.data(), b.size());
        const int32_t kind = r.i32(8);
        v["type"] = kind;
        v["subType"] = r.u8(12);
        // The bytes from 16 on mean something different for each kind. With a non-zero subType, or
        // a kind outside 0 to 3, just type and subType are reported.
        if (r.u8(12) == 0) {
            if (kind == 0) {
                v["CtrlAlgName"] = r.text(16, 8);
                v["CtrlAlgEnable"] = r.u8(24);
            } else if (kind == 1) {
                Json::Value list(Json::arrayValue);
                // Each of the four entries takes 520 bytes, two 4-byte numbers and a 512-byte
                // text, so the last one starts at 16 + 3 * 520 = 1576.
                for (size_t k = 0; k < 4; ++k) {
                    Json::Value e(Json::objectValue);
                    e["isSet"] = r.u32(16 + 520 * k);
                    e["type"] = r.u32(20 + 520 * k);
                    e["param"] = r.text(24 + 520 * k, 512);
                    list.append(e);
                }
                v["modeParam"] = list;
            } else if (kind == 2) {
                v["alg_num"] = r.i32(16);
                Json::Value list(Json::arrayValue);
                // Names and states lie in two separate tables: eight names of 8 bytes fill 24 to
                // 87, and the states follow from 88. All eight pairs are listed, whatever alg_num
                // says.
                for (size_t k = 0; k < 8; ++k) {
                    Json::Value e(Json::objectValue);
                    e["alg_list"] = r.text(24 + 8 * k, 8);
                    e["alg_status"] = r.i32(88 + 4 * k);
                    list.append(e);
                }
                v["statusParam"] = list;
            } else if (kind == 3) {
                v["paramAlgName"] = r.text(24, 8);
                v["algParam"] = r.text(32, 261120);
            }
        }
        return v;
    }
    case 438: {
        const auto b = fixed(72);
        v["RetVal"] = record_view(b.data(), b.size()).u32(4);
        return v;
    }
    case 626: {
        const auto b = fixed(264);
        v["status"] = record_view(b.data(), b.size()).i32(4);
        return v;
    }
    case 710: {
        const auto b = fixed(296);
        const record_view r(b.data(), b.size());
        v["report"] = i32_array(r, 8, 32);
        // The second table follows directly on the first: 8 + 32 * 4 = 136.
        v["reportExt"] = i32_array(r, 136, 32);
        v["alarmType"] = r.u8(0);
        v["channel"] = r.u32(4);
        v["version"] = r.u8(1);
        // A constant, not read from the record.
        v["filename"] = true;
        return v;
    }
    case 723: {
        // The three lists run in parallel: the same index in each belongs to the same entry of the
        // reply.
        Json::Value pir(Json::arrayValue), sens(Json::arrayValue), test(Json::arrayValue);
        const record_view r(data, data ? length : 0);
        size_t off = 0;
        while (data && off + 4 <= length) {
            const int32_t size = r.i32(off);
            // Each entry states its own size in its first four bytes, and that size is the step to
            // the next one. A size of zero or less would keep the loop from moving forward, and
            // one that runs past the reply has no complete entry behind it; either ends the walk
            // and keeps what was gathered so far. The sum is made in 64 bits so that it cannot
            // wrap.
            if (size <= 0 || static_cast<uint64_t>(off) + static_cast<uint64_t>(size) > length)
                break;
            pir.append(r.u8(off + 280));
            sens.append(r.u8(off + 281));
            test.append(r.u8(off + 282));
            off += static_cast<size_t>(size);
        }
        v["PirFlag"] = pir;
        v["SensitivityMode"] = sens;
        v["PIRTestEnable"] = test;
        return v;
    }
    // Types without a layout of their own are read as a 4-byte result followed by a text of up to
    // 500 bytes.
    default: {
        const auto b = fixed(504);
        const record_view r(b.data(), b.size());
        v["RetVal"] = r.i32(0);
        v["RetMsg"] = r.text(4, 500);
        return v;
    }
    }
}

