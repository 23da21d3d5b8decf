/*
 * Checks that a layout record, keyed by name and number, survives the trip through a JSON text
 * file, and that records the model could not use are refused on reading. Save writes
 * fisheye_param.txt in the directory held by the global configuration and Lookup reads it back.
 * Reset drops what the store has in memory, so tests call it before they expect the file to be
 * read again. The refusal tests mostly spoil a valid default record and write the file by hand.
 */
#include "FishCorrect.h"
#include "FishLayoutStore.h"
#include "core/global_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

std::string TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/fishstoreXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

jtFISHEYE_ATTR_S Default(int type) {
    // Types 0 to 40 index this array, and fishParamDefault gets just a bare pointer, so the 41
    // places must exist beforehand.
    std::vector<jtFISHEYE_ATTR_S> all(41);
    CFishCorrect::fishParamDefault(all.data());
    return all[type];
}

void WriteFile(const std::string& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a Lookup can follow.
    std::ofstream(path, std::ios::binary) << text;
}

class FishLayoutStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TempDir();
        jtplay::global_config::instance().more_info = dir_;
        FishLayoutStore::Reset();
    }
    // The file goes first because rmdir removes a directory only when it is empty; a test that
    // creates other files there has to delete them itself.
    void TearDown() override {
        std::remove((dir_ + "/fisheye_param.txt").c_str());
        rmdir(dir_.c_str());
        jtplay::global_config::instance().more_info.clear();
        FishLayoutStore::Reset();
    }
    std::string dir_;
};

TEST_F(FishLayoutStoreTest, SavedRecordIsReadBackFromTheFile) {
    jtFISHEYE_ATTR_S rec = Default(8);
    // The default pan of this view is 60, so a default record cannot pass for the saved one.
    rec.stView[1].fPan = 77;
    ASSERT_TRUE(FishLayoutStore::Save("cam", 2, rec));
    FishLayoutStore::Reset();  // a new process: read from the file
    const auto got = FishLayoutStore::Lookup("cam", 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(0, std::memcmp(&*got, &rec, sizeof rec));
    EXPECT_FALSE(FishLayoutStore::Lookup("cam", 3));
    EXPECT_FALSE(FishLayoutStore::Lookup("", 2));
    // The member is named cam_2 and holds 4460 characters of standard base64.
    std::ifstream in(dir_ + "/fisheye_param.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("\"cam_2\""), std::string::npos);
    // 4460 characters are 1115 groups of four, which stand for 3343 to 3345 bytes; a struct size
    // outside that range fails here.
    EXPECT_EQ(FishLayoutStore::Encode(rec).size(), 4460u);
}

TEST_F(FishLayoutStoreTest, EncodingMatchesOpenssl) {
    jtFISHEYE_ATTR_S rec = Default(12);
    const std::string bin = dir_ + "/rec.bin";
    {
        std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
    // The option -A puts the output on one line, as Encode does.
    FILE* p = popen(("openssl base64 -A -in " + bin).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    std::remove(bin.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    EXPECT_EQ(FishLayoutStore::Encode(rec), out);
}

TEST_F(FishLayoutStoreTest, RecordOfTypeNoneIsIgnored) {
    jtFISHEYE_ATTR_S rec{};
    // One past the last type, 40.
    rec.eCombType = 41;
    WriteFile(dir_ + "/fisheye_param.txt", "{\"cam_2\": \"" + FishLayoutStore::Encode(rec) + "\"}");
    EXPECT_FALSE(FishLayoutStore::Lookup("cam", 2));
}

TEST_F(FishLayoutStoreTest, RecordsWhoseViewsDoNotFitAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(jtFISHEYE_ATTR_S&);
    };
    // Each entry spoils one field of an otherwise valid record of type 8, which has four views. A
    // count of 5, for instance, would suit some layout of up to nine views, but not this one.
    const Case cases[] = {
        {"view count 0", [](jtFISHEYE_ATTR_S& r) { r.u8ViewNum = 0; }},
        {"view count 200", [](jtFISHEYE_ATTR_S& r) { r.u8ViewNum = 200; }},
        {"count not the layout's", [](jtFISHEYE_ATTR_S& r) { r.u8ViewNum = 5; }},
        {"selected view 9", [](jtFISHEYE_ATTR_S& r) { r.u8SelView = 9; }},
        {"current view 255", [](jtFISHEYE_ATTR_S& r) { r.u8CurView = 255; }},
        {"overview 10", [](jtFISHEYE_ATTR_S& r) { r.u8OverviewView = 10; }},
        {"type 99", [](jtFISHEYE_ATTR_S& r) { r.eCombType = 99; }},
        {"mount of another type", [](jtFISHEYE_ATTR_S& r) { r.eMountMode = 2; }},
        {"model 40", [](jtFISHEYE_ATTR_S& r) { r.stView[2].eModel = 40; }},
        {"ptz view 12", [](jtFISHEYE_ATTR_S& r) { r.stMove.u8PtzView = 12; }},
    };
    for (const Case& c : cases) {
        FishLayoutStore::Reset();
        jtFISHEYE_ATTR_S rec = Default(8);
        c.spoil(rec);
        WriteFile(dir_ + "/fisheye_param.txt", "{\"cam_1\": \"" + FishLayoutStore::Encode(rec) + "\"}");
        EXPECT_FALSE(FishLayoutStore::Lookup("cam", 1)) << c.what;
    }
    // An unspoiled record must get through by the same route, or the refusals above would prove
    // nothing.
    FishLayoutStore::Reset();
    WriteFile(dir_ + "/fisheye_param.txt", "{\"cam_1\": \"" + FishLayoutStore::Encode(Default(8)) + "\"}");
    EXPECT_TRUE(FishLayoutStore::Lookup("cam", 1));
}

TEST_F(FishLayoutStoreTest, MalformedFilesAreRefusedWithoutACrash) {
    const std::string good = FishLayoutStore::Encode(Default(6));
    // Empty and cut-off JSON, values of the wrong type, base64 that is too short or too long, and
    // 5000 open braces that nest deeply.
    std::vector<std::string> texts = {"", "{", "[]", "null", "{\"cam_1\": 5}", "{\"cam_1\": \"\"}",
                                      "{\"cam_1\": \"" + good.substr(0, 100) + "\"}",
                                      "{\"cam_1\": \"" + good + good + "\"}", std::string(5000, '{')};
    // Random mutations of a good file, bounded so CI stays fast.
    std::mt19937 rng(52);
    const std::string base = "{\"cam_1\": \"" + good + "\"}";
    for (int i = 0; i < 300; ++i) {
        std::string t = base;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e)
            t[rng() % t.size()] = static_cast<char>(rng() % 256);
        // About one text in four is also cut to a random shorter length, possibly to nothing.
        if (rng() % 4 == 0)
            t.resize(rng() % t.size());
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        FishLayoutStore::Reset();
        WriteFile(dir_ + "/fisheye_param.txt", t);
        const auto rec = FishLayoutStore::Lookup("cam", 1);
        // A mutation can leave a valid record, for instance when it alters a digit inside a float,
        // so acceptance is no failure; the record then has to survive one frame in the model.
        if (rec) {
            // Whatever is accepted is a record the model can use.
            EXPECT_TRUE(FishLayoutStore::Valid(*rec));
            CFishCorrect fc(nullptr, nullptr, false);
            fc.fishSetAttrAll(&*rec, static_cast<int>(rec->eCombType));
            fc.fishSetMode(static_cast<int>(rec->eCombType));
            const jtFISH_RENDER_RANGE_S r{0, 0, 64, 64};
            fc.fishCorrect(nullptr, nullptr, &r);
        }
    }
}

}  // namespace
