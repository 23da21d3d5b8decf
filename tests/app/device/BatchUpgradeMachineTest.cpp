// The batch upgrade's transition function, row by row: login results, upgrade results, re-find
// rounds and activation results, the login retries, the round limits, Stop, and the MAC test.
#include "BatchUpgradeMachine.h"
#include "UpgradeCodes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace batch;

namespace {

// Feeds a transition function one state, event and result code at a time and compares the status,
// next operation and action bits it returns. Two tables drive the parameterised suites, for
// running devices and for stopped ones; the plain tests chain calls by passing step.next into the
// next one, so retry counts, round counts and the written-flash flag travel in the state. No
// device, timer or thread takes part, because the actions are bits to compare and nothing carries
// them out. The last group covers the reset and activation JSON, both built and parsed.
struct Row {
    const char* name;
    int operation;
    Event event;
    int code;
    int status;
    int nextOperation;
    uint32_t actions;
};

// Leaves every field other than these two at its default, so a test that needs used-up retries or
// rounds sets them afterwards.
State at(int operation, bool flash = false)
{
    State s;
    s.operation = operation;
    s.flashWritten = flash;
    return s;
}

// GoogleTest finds this overload through the type's namespace and uses it when a row fails;
// without it the row would be dumped as raw bytes.
void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

class TransitionRows : public ::testing::TestWithParam<Row> {};

TEST_P(TransitionRows, GiveStatusNextOperationAndActions)
{
    const Row& r = GetParam();
    // The written-flash flag is set for the restore operation alone. Without it a 101 there gives
    // status 6 and the end of the run, and the row Login29QueuesRestore could not see
    // QueueRestoreStep.
    const Step step = transition(at(r.operation, r.operation == kOpRestore), r.event, r.code, BatchTimings{});
    EXPECT_EQ(step.status, r.status);
    EXPECT_EQ(step.next.operation, r.nextOperation);
    // The whole mask is compared, so an extra action fails a row just as a missing one does.
    EXPECT_EQ(step.actions, r.actions);
}

// How a run ends while an upload is open: the transfer is stopped, the device logged out and the
// run closed. Leaving out a bit here would loosen every upload row that uses it.
constexpr uint32_t kEndUpload = StopUpload | Logout | EndRun;
// The same ending for an open activation, with the activation call stopped in place of the upload.
constexpr uint32_t kEndActivate = StopActivate | Logout | EndRun;

// Columns follow Row: name, operation, event, code, status, next operation, actions.
// Code3At26Retries reads: code 3 at operation 26 shows 15, stays at 26 and asks for Logout and
// Login. FlashWrittenWaitsThenRefinds moves 26 to 27, and FoundLogsInForRestore moves 27 to 29. In
// the last group an event that does not belong to the current operation gives kKeepStatus and no
// action bit.
const Row kRows[] = {
    // Login results (1000).
    {"Login26QueuesUpgrade", 26, Event::Connect, 101, 15, 26, QueueUpgradeStep | Refresh},
    {"Login29QueuesRestore", 29, Event::Connect, 101, 38, 29, QueueRestoreStep | Refresh},
    {"Login30QueuesInit", 30, Event::Connect, 101, 0, 30, QueueInitStep | Refresh},
    {"Code3At26Retries", 26, Event::Connect, 3, 15, 26, Logout | Login},
    {"Code104At29Retries", 29, Event::Connect, 104, 38, 29, Logout | Login},
    {"Code3At30Ends", 30, Event::Connect, 3, kDispatcherStatus, 30, Logout | EndRun},
    {"Code103At26Ends", 26, Event::Connect, 103, kDispatcherStatus, 26, Logout | EndRun},
    {"Code125At29Ends", 29, Event::Connect, 125, kDispatcherStatus, 29, Logout | EndRun},
    // Upgrade results (1024).
    {"FlashWrittenWaitsThenRefinds", 26, Event::Upgrade, 391, 8, 27, StopUpload | Logout | StartWait | Refresh},
    {"FailedEndsWithoutReset", 26, Event::Upgrade, 390, 7, 26, kEndUpload},
    {"StoppedWithTheImageEndsWithoutReset", 26, Event::Upgrade, upgrade_code::kStoppedWithImage, 84, 26, kEndUpload},
    {"PathWithoutSlashEndsWithoutReset", 26, Event::Upgrade, 392, 10, 26, kEndUpload},
    {"UnreadableFileEndsWithoutReset", 26, Event::Upgrade, 393, 11, 26, kEndUpload},
    {"ProgressShows78", 26, Event::Upgrade, 394, 78, 26, Refresh},
    {"TokenGrantedShows15", 26, Event::Upgrade, 764, 15, 26, Refresh},
    {"VersionErrorEnds", 26, Event::Upgrade, 395, 13, 26, kEndUpload},
    {"AlreadyUpgradingEnds", 26, Event::Upgrade, 396, 14, 26, kEndUpload},
    {"SameVersionEndsWith9", 26, Event::Upgrade, 397, 9, 26, kEndUpload},
    {"ChannelProgressCodeEndsWith9", 26, Event::Upgrade, 402, 9, 26, kEndUpload},
    // Re-find (1025).
    {"WaitOverStartsRound", 27, Event::Refind, kWaitOver, 72, 27, StartRound | Refresh},
    {"FoundLogsInForRestore", 27, Event::Refind, kRoundFound, 71, 29, Login | Refresh},
    {"NotFoundSearchesAgain", 27, Event::Refind, kRoundAgain, 74, 27, StartRound | Refresh},
    {"LimitReachedEnds", 27, Event::Refind, kRoundLimit, 73, 27, Logout | EndRun},
    {"NotJsonEnds", 27, Event::Refind, kNotJson, 73, 27, Logout | EndRun},
    {"RoundNotStartedEnds", 27, Event::Refind, kRoundNotStarted, 73, 27, Logout | EndRun},
    {"OtherRefindCodeEnds", 27, Event::Refind, 11015, 73, 27, Logout | EndRun},
    // Activation (1027).
    {"ActivatedUpgradesWithActivationPassword", 30, Event::Activate, 11000, 57, 26,
     StopActivate | Login | UseActivatePassword},
    {"AlreadyActivatedUpgrades", 30, Event::Activate, 11006, 63, 26, StopActivate | Login},
    {"NotSupportEnds", 30, Event::Activate, 11001, 58, 30, kEndActivate},
    {"CheckErrorEnds", 30, Event::Activate, 11002, 59, 30, kEndActivate},
    {"KeyErrorEnds", 30, Event::Activate, 11003, 60, 30, kEndActivate},
    {"RuleNotMetEnds", 30, Event::Activate, 11004, 61, 30, kEndActivate},
    {"WeakPasswordEnds", 30, Event::Activate, 11005, 62, 30, kEndActivate},
    {"SaveFailedEnds", 30, Event::Activate, 11007, 64, 30, kEndActivate},
    {"NoResponseEnds", 30, Event::Activate, 11008, 65, 30, kEndActivate},
    {"NeedAuthEndsAsOther", 30, Event::Activate, 11009, 65, 30, kEndActivate},
    {"UnlistedCode11010EndsAsOther", 30, Event::Activate, 11010, 65, 30, kEndActivate},
    {"OtherTextEnds", 30, Event::Activate, 11011, 68, 30, kEndActivate},
    {"IpcRuleNotMetEnds", 30, Event::Activate, 11013, 70, 30, kEndActivate},
    {"UnknownActivationCodeEnds", 30, Event::Activate, 4711, 65, 30, kEndActivate},
    {"ActivationNotStartedEnds", 30, Event::Activate, kActivationNotStarted, 28, 30, kEndActivate},
    // Events of a step already left are dropped.
    {"UpgradeResultDuringRefindIgnored", 27, Event::Upgrade, 390, kKeepStatus, 27, 0},
    {"RefindResultDuringRestoreIgnored", 29, Event::Refind, kRoundAgain, kKeepStatus, 29, 0},
    {"ActivationResultDuringUpgradeIgnored", 26, Event::Activate, 11000, kKeepStatus, 26, 0},
    {"LoginResultDuringRefindIgnored", 27, Event::Connect, 101, kKeepStatus, 27, 0},
    {"NonBatchOperationIgnored", 21, Event::Connect, 101, kKeepStatus, 21, 0},
};

// The row's name becomes part of the test's name, so GoogleTest needs each name in the table to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Batch, TransitionRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Codes 3 and 104 are retried three times; the fourth failure ends the run with status 1 or 3.
TEST(BatchMachine, LoginRetriesThreeTimesThenEnds)
{
    for (int op : {kOpUpgrade, kOpRestore}) {
        for (int code : {3, 104}) {
            // The flash flag is set for both operations so that the restore login gets as far as
            // the retry rule and is not refused for an unwritten flash.
            State s = at(op, true);
            for (int i = 0; i < 3; ++i) {
                const Step step = transition(s, Event::Connect, code, BatchTimings{});
                ASSERT_TRUE(step.has(Login)) << op << " " << code << " retry " << i;
                EXPECT_FALSE(step.has(EndRun));
                // The retry count lives in the returned state. Starting each attempt from a new
                // state would ask for a login every time and the fourth failure would never end
                // the run.
                s = step.next;
            }
            const Step last = transition(s, Event::Connect, code, BatchTimings{});
            EXPECT_FALSE(last.has(Login));
            EXPECT_TRUE(last.has(EndRun));
            // Once the retries are spent the code's own failure status appears: 3 gives 1 and 104
            // gives 3, where the retries before it showed 15 or 38.
            EXPECT_EQ(last.status, code == 3 ? 1 : 3);
        }
    }
}

// With a limit of 1 the first code 3 asks for a login and the second ends the run. The limit comes
// from the argument, so nothing has to be installed for it.
TEST(BatchMachine, RetriesFollowTheInjectedLimit)
{
    BatchTimings t;
    t.loginRetries = 1;
    State s = at(kOpUpgrade);
    Step step = transition(s, Event::Connect, 3, t);
    ASSERT_TRUE(step.has(Login));
    step = transition(step.next, Event::Connect, 3, t);
    EXPECT_TRUE(step.has(EndRun));
}

// The restore step is reached only through a written flash; the re-find clears the retries.
TEST(BatchMachine, RestoreFollowsOnlyAWrittenFlash)
{
    State s = at(kOpUpgrade);
    // A count other than zero makes it visible that the re-find clears it; with the default 0 the
    // check below would pass whatever the machine did.
    s.loginRetries = 2;
    // From here the states are chained: 391 marks the flash as written, kWaitOver starts a round,
    // kRoundFound leads to the restore login, and 101 then queues the reset because the mark has
    // survived all three steps.
    Step step = transition(s, Event::Upgrade, 391, BatchTimings{});
    ASSERT_TRUE(step.next.flashWritten);
    step = transition(step.next, Event::Refind, kWaitOver, BatchTimings{});
    step = transition(step.next, Event::Refind, kRoundFound, BatchTimings{});
    EXPECT_EQ(step.next.loginRetries, 0);
    step = transition(step.next, Event::Connect, 101, BatchTimings{});
    EXPECT_TRUE(step.has(QueueRestoreStep));

    // A restore login without a written flash never queues the reset.
    const Step refused = transition(at(kOpRestore, false), Event::Connect, 101, BatchTimings{});
    EXPECT_FALSE(refused.has(QueueRestoreStep));
    EXPECT_TRUE(refused.has(EndRun));
    // The refusal has a status of its own, 6, so it can be told from the login failures, which
    // give 1 or 3.
    EXPECT_EQ(refused.status, 6);
}

// A device that never answers the multicast search: 60 rounds end with 11020, then 11019.
TEST(BatchMachine, NeverFoundGivesSixtyAgainThenLimit)
{
    // Each pair is a limit and the number of further rounds expected, one more than the limit,
    // because the limit is passed only when rounds exceed it. With limit 2 the counts 0, 1 and 2
    // give kRoundAgain and 3 gives kRoundLimit, which makes three.
    for (const auto& [limit, again] : std::vector<std::pair<int, int>>{{59, 60}, {29, 30}, {2, 3}}) {
        State s = transition(at(kOpUpgrade), Event::Upgrade, 391, BatchTimings{}).next;
        Step step = transition(s, Event::Refind, kWaitOver, BatchTimings{});
        int againCount = 0;
        // The bound turns a machine that never reaches its limit into a failed count instead of an
        // endless loop.
        for (int guard = 0; guard < 1000; ++guard) {
            // The code is worked out from the rounds in the state just returned, so the loop ends
            // only if the transition itself counts each round.
            const int code = roundEndCode(false, step.next.rounds, limit);
            step = transition(step.next, Event::Refind, code, BatchTimings{});
            if (code == kRoundAgain) {
                ++againCount;
                EXPECT_TRUE(step.has(StartRound));
                continue;
            }
            EXPECT_EQ(code, kRoundLimit);
            break;
        }
        EXPECT_EQ(againCount, again) << "limit " << limit;
        EXPECT_EQ(step.status, 73);
        EXPECT_TRUE(step.has(EndRun));
    }
}

// A device found at round 100 counts as found although the limit is 59. At the edge, 59 rounds
// still allow another one and 60 do not.
TEST(BatchMachine, RoundEndCodeFoundWinsOverLimit)
{
    EXPECT_EQ(roundEndCode(true, 100, 59), kRoundFound);
    EXPECT_EQ(roundEndCode(false, 59, 59), kRoundAgain);
    EXPECT_EQ(roundEndCode(false, 60, 59), kRoundLimit);
}

// Every end of a run lets go of the record (a refused activation held it as logged in), whatever
// the step, the event, the code and the Stop.
TEST(BatchMachine, EveryEndLogsOut)
{
    // Every code goes to every event, so codes meant for another event are tried as well. With
    // four operations, four events, 28 codes and two values each for flash and Stop, that makes
    // 1792 combinations.
    const int codes[] = {101, 2, 3, 103, 104, 125, 390, 391, 392, 393, 394, 395, 396, 397, 764,
                         kWaitOver, kNotJson, kRoundFound, kRoundLimit, kRoundAgain, kRoundNotStarted,
                         11000, 11001, 11002, 11006, 11008, 11013, kActivationNotStarted};
    int ends = 0;
    for (int op : {kOpUpgrade, kOpRefind, kOpRestore, kOpInit})
        for (Event e : {Event::Connect, Event::Upgrade, Event::Refind, Event::Activate})
            for (int code : codes)
                for (bool flash : {false, true})
                    for (bool stopped : {false, true}) {
                        State s = at(op, flash);
                        s.stopped = stopped;
                        const Step step = transition(s, e, code, BatchTimings{});
                        // The rule concerns steps that end the run; retries, progress and dropped
                        // events pass by unchecked.
                        if (!step.has(EndRun))
                            continue;
                        ++ends;
                        EXPECT_TRUE(step.has(Logout)) << "operation " << op << " event " << static_cast<int>(e)
                                                      << " code " << code << (stopped ? " stopped" : "");
                    }
    // Without this the test would also pass if no combination ended a run at all.
    EXPECT_GT(ends, 0);
}

// After the end of a run every later result is dropped (an upload's late 390, a second Stop).
TEST(BatchMachine, EndedRunDropsLateResults)
{
    const Step end = transition(at(kOpUpgrade), Event::Upgrade, 395, BatchTimings{});
    // The operation is still 26 after this end, so the ended flag is what keeps the 390 below from
    // being taken as a fresh failure with status 7.
    ASSERT_TRUE(end.next.ended);
    const Step late = transition(end.next, Event::Upgrade, 390, BatchTimings{});
    EXPECT_EQ(late.status, kKeepStatus);
    EXPECT_EQ(late.actions, 0u);
}

// Activation clears the counters of an earlier run: a second run waits for the device again.
TEST(BatchMachine, ActivationStartsAFreshUpgrade)
{
    // The state is filled with leftovers of an earlier run. Had flashWritten stayed set, a later
    // restore login could queue a reset although this run had written nothing.
    State s = at(kOpInit);
    s.rounds = 12;
    s.loginRetries = 3;
    s.flashWritten = true;
    const Step step = transition(s, Event::Activate, 11006, BatchTimings{});
    EXPECT_EQ(step.next.operation, kOpUpgrade);
    EXPECT_EQ(step.next.rounds, 0);
    EXPECT_EQ(step.next.loginRetries, 0);
    EXPECT_FALSE(step.next.flashWritten);
}

// Has no columns for next operation or actions, because the test asks the same of every row: the
// run ends and none of the listed actions is requested.
struct StopRow {
    const char* name;
    int operation;
    Event event;
    int code;
    int status;
};

void PrintTo(const StopRow& r, std::ostream* os)
{
    *os << r.name;
}

// A fixture of its own, since TestWithParam ties a suite to one row type.
class StoppedRows : public ::testing::TestWithParam<StopRow> {};

// After Stop every event ends the device with the status that event gives, and nothing further
// starts: no login, no round, no queued step (so no reset).
TEST_P(StoppedRows, EndWithOwnStatusAndStartNothing)
{
    const StopRow& r = GetParam();
    // The flash counts as written, so without the Stop a 101 at operation 29 would queue the
    // reset. The row LoginForRestore therefore shows that the Stop wins.
    State s = at(r.operation, true);
    s.stopped = true;
    const Step step = transition(s, r.event, r.code, BatchTimings{});
    EXPECT_EQ(step.status, r.status);
    EXPECT_TRUE(step.has(EndRun));
    // Each starting action is tested by itself because the closing ones, such as Logout or
    // StopUpload, are still allowed.
    for (Action a : {Login, StartRound, StartWait, QueueUpgradeStep, QueueRestoreStep, QueueInitStep, UseActivatePassword})
        EXPECT_FALSE(step.has(a)) << a;
}

// A login that succeeds after the Stop brings no status of its own, hence kKeepStatus. FailedLogin
// gives 1 at its first code 3, although none of its retries is used. Found keeps status 71 but
// must not ask for the login that normally follows.
const StopRow kStopRows[] = {
    {"FlashWritten", 26, Event::Upgrade, 391, 8},
    {"UploadStopped", 26, Event::Upgrade, 390, 7},
    {"UploadStoppedWithTheImage", 26, Event::Upgrade, upgrade_code::kStoppedWithImage, 84},
    {"LoginForUpgrade", 26, Event::Connect, 101, kKeepStatus},
    {"LoginForRestore", 29, Event::Connect, 101, kKeepStatus},
    {"FailedLogin", 29, Event::Connect, 3, 1},
    {"WaitOver", 27, Event::Refind, kWaitOver, 72},
    {"Found", 27, Event::Refind, kRoundFound, 71},
    {"RoundAgain", 27, Event::Refind, kRoundAgain, 74},
    {"Activated", 30, Event::Activate, 11000, 57},
};

INSTANTIATE_TEST_SUITE_P(Batch, StoppedRows, ::testing::ValuesIn(kStopRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

// Only the case of letters is levelled, so 1A equals 1a. Length counts too: a trailing space is a
// difference, and a null pointer matches nothing.
TEST(BatchMachine, MacComparedCaseInsensitivelyByteByByte)
{
    EXPECT_TRUE(sameMac("00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e"));
    EXPECT_TRUE(sameMac("aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"));
    EXPECT_FALSE(sameMac("00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e"));  // other separators
    EXPECT_FALSE(sameMac("00:1A:2B:3C:4D:5E", "001a2b3c4d5e"));       // none at all
    EXPECT_FALSE(sameMac("00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"));
    EXPECT_FALSE(sameMac("00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E "));
    EXPECT_FALSE(sameMac("", ""));  // an empty MAC names no device
    EXPECT_FALSE(sameMac(nullptr, "00:1a:2b:3c:4d:5e"));
}

TEST(BatchMachine, TimingsAreInjectable)
{
    BatchTimings shorter;
    shorter.firstRoundWaitMs = 50;
    shorter.multicastRoundLimit = 2;
    // installTimings hands back the set it replaces, which is both how the defaults are read here
    // and what has to be put back at the end.
    const BatchTimings old = installTimings(shorter);
    EXPECT_EQ(old.firstRoundWaitMs, 10000);
    EXPECT_EQ(old.multicastRoundLimit, 59);
    EXPECT_EQ(old.sdkRoundLimit, 29);
    EXPECT_EQ(timings().firstRoundWaitMs, 50);
    // The timings are shared by the whole process; left in place, the 50 ms wait and the limit of
    // 2 would reach any test that runs later in it.
    installTimings(old);
    EXPECT_EQ(timings().multicastRoundLimit, 59);
}

}  // namespace

// ---- The request bodies of the batch steps ----

#include "DeviceInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Sorted so that the comparison does not depend on the order in which groups were offered or
// inserted; the expected lists below are written in alphabetical order for this reason.
QStringList keysOf(const QJsonObject& o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

TEST(BatchSteps, ResetBodyHoldsTheOfferedGroups)
{
    struct Case {
        const char* range;
        QStringList keys;
    };
    // The presence of a group decides, not its value: 1, "x" and an empty array all select it,
    // while null does not. A group the body has no place for, such as secondary_authentication, is
    // left out, so the last case parses and yields an empty body.
    const Case cases[] = {
        {R"({"data":{"network":{},"except_network_param":{},"storage":{}}})",
         {"except_network_param", "network", "storage"}},
        {R"({"data":{"device":{},"storage":{}}})", {"device"}},  // "device" wins over "storage"
        {R"({"data":{"channel":{},"record":1,"event":"x","ai":[],"system":{},"alarm":{}}})",
         {"ai", "alarm", "channel", "event", "record", "system"}},
        {R"({"data":{"secondary_authentication":{},"channel":null}})", {}},
    };
    for (const Case& c : cases) {
        const auto offered = DeviceInfo::parseResetRange(c.range);
        // Must hold before the result is dereferenced. An answer that offers nothing usable still
        // passes here; the refused answers are in the next test.
        ASSERT_TRUE(offered) << c.range;
        const QJsonObject data = DeviceInfo::batchResetData(*offered);
        EXPECT_EQ(keysOf(data), c.keys) << c.range;
        // Every chosen group is sent as true except except_network_param, which goes out as false
        // although the device offered it.
        for (const QString& k : c.keys)
            EXPECT_EQ(data.value(k).toBool(), k != QLatin1String("except_network_param")) << c.range;
    }
}

// The answer must be a JSON object whose "data" is itself an object. Empty text, a bare array, a
// missing "data" and an array in its place all give no result.
TEST(BatchSteps, RangeAnswerWithoutJsonDataIsRefused)
{
    for (const char* body : {"", "not json", "[]", R"({"result":"success"})", R"({"data":[1]})"})
        EXPECT_FALSE(DeviceInfo::parseResetRange(body)) << body;
}

TEST(BatchSteps, ActivationRequestCarriesOneDeviceAsJsonText)
{
    // The default timings supply the delay of 200 and the timeout of 3000 checked below; id, key
    // and password must come back exactly as passed.
    const QByteArray text = DeviceInfo::batchActivateRequest("aWQ=", "a2V5", QByteArray("Pa55word"), BatchTimings{});
    const QJsonObject request = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(request.value("delay").toInt(), 200);
    EXPECT_EQ(request.value("timeout").toInt(), 3000);
    ASSERT_TRUE(request.value("data").isString());
    // "data" is a string holding a second JSON document, so it has to be parsed again before the
    // device list can be reached.
    const QJsonArray list =
        QJsonDocument::fromJson(request.value("data").toString().toUtf8()).object().value("device").toArray();
    ASSERT_EQ(list.size(), 1);
    const QJsonObject device = list[0].toObject();
    EXPECT_EQ(device.value("id").toString(), QStringLiteral("aWQ="));
    EXPECT_EQ(device.value("key").toString(), QStringLiteral("a2V5"));
    EXPECT_EQ(device.value("password").toString(), QStringLiteral("Pa55word"));
    // Compared as typed values on purpose: toBool() or toString() on a missing key would also give
    // false or an empty string and hide that the field was left out.
    EXPECT_EQ(device.value("is sync pwd"), QJsonValue(false));
    EXPECT_EQ(device.value("conn ipc pwd"), QJsonValue(QString()));
}

}  // namespace
