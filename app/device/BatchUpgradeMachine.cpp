/*
 * Decides what a batch upgrade does next for one device, without doing it: transition() takes the
 * state, an event and its code, and returns the new state, a status and a set of action bits for
 * the caller to carry out. A full run goes from activation through login and upgrade to the
 * re-find, then to a second login and the restore. The handlers for each event describe the normal
 * course; transition() then applies the rules for stopped and ended runs on top. The timings are
 * the only data kept here between calls.
 */
#include "BatchUpgradeMachine.h"

#include "UpgradeCodes.h"

#include <cstring>

namespace batch {
namespace {

BatchTimings& timingsSlot()
{
    static BatchTimings t;
    return t;
}

// The actions that carry a run further; transition() strips them after a Stop. A new action that
// starts work belongs in this set, or a stopped device would still go on.
constexpr uint32_t kContinuing = QueueUpgradeStep | QueueRestoreStep | QueueInitStep | StartWait | StartRound |
                                 Login | UseActivatePassword;

Step onConnect(const State& s, int code, const BatchTimings& t)
{
    Step step;
    step.next = s;
    if (code == 101) {
        step.actions = Refresh;
        switch (s.operation) {
        case kOpUpgrade:
            step.status = 15;
            step.actions |= QueueUpgradeStep;
            break;
        case kOpRestore:
            // A reset follows only a written flash (the re-find found the device after it).
            if (!s.flashWritten) {
                step.status = 6;
                step.actions = Logout | EndRun;
                break;
            }
            step.status = 38;
            step.actions |= QueueRestoreStep;
            break;
        case kOpInit:
            step.status = 0;
            step.actions |= QueueInitStep;
            break;
        default:
            step.actions = 0;
            break;
        }
        return step;
    }
    // Only codes 3 and 104 are worth another login, and only in the upgrade and restore steps; a
    // failed login in the init step ends the run at once.
    const bool retried = (code == 3 || code == 104) && (s.operation == kOpUpgrade || s.operation == kOpRestore);
    if (retried) {
        // With a limit of 2, the first and second failures log in again and the third ends the
        // run. A stopped run gets no further attempt.
        if (s.loginRetries < t.loginRetries && !s.stopped) {
            step.next.loginRetries = s.loginRetries + 1;
            step.status = s.operation == kOpUpgrade ? 15 : 38;
            step.actions = Logout | Login;
        } else {
            step.status = code == 3 ? 1 : 3;
            step.actions = Logout | EndRun;
        }
        return step;
    }
    step.status = kDispatcherStatus;
    step.actions = Logout | EndRun;
    return step;
}

Step onUpgrade(const State& s, int code)
{
    Step step;
    step.next = s;
    switch (code) {
    case 391:
        step.status = 8;
        // Only code 391 sets flashWritten, which onConnect() demands before it queues a restore.
        // The device is now to be searched for, so the upload and the login are both let go.
        step.next.operation = kOpRefind;
        step.next.flashWritten = true;
        step.next.rounds = 0;
        step.actions = StopUpload | Logout | StartWait | Refresh;
        return step;
    // Codes 394 and 764 are progress reports: the status changes while the operation stays, so the
    // final upload code is still accepted.
    case 394:
        step.status = 78;
        step.actions = Refresh;
        return step;
    case 764:
        step.status = 15;
        step.actions = Refresh;
        return step;
    case 390: step.status = 7; break;
    // Whether the flash gets written is not known: no reset may follow.
    case upgrade_code::kStoppedWithImage: step.status = 84; break;
    case 392: step.status = 10; break;
    case 393: step.status = 11; break;
    case 395: step.status = 13; break;
    case 396: step.status = 14; break;
    default: step.status = 9; break;
    }
    // Nothing was written: the device keeps its settings and its run ends here.
    step.actions = StopUpload | Logout | EndRun;
    return step;
}

Step onRefind(const State& s, int code)
{
    Step step;
    step.next = s;
    switch (code) {
    case kWaitOver:
        step.status = 72;
        step.next.operation = kOpRefind;
        step.actions = StartRound | Refresh;
        return step;
    case kRoundFound:
        step.status = 71;
        // The login after the re-find gets its full number of retries, whatever the first login
        // used up.
        step.next.loginRetries = 0;
        step.next.operation = kOpRestore;
        step.actions = Login | Refresh;
        return step;
    case kRoundAgain:
        step.status = 74;
        // Whether another round is allowed was settled by roundEndCode(); this step follows the
        // code and only counts.
        step.next.rounds = s.rounds + 1;
        step.actions = StartRound | Refresh;
        return step;
    default:  // 11019, 11016, a round that could not start, anything else
        step.status = 73;
        step.actions = EndRun;
        return step;
    }
}

Step onActivate(const State& s, int code)
{
    Step step;
    step.next = s;
    step.actions = StopActivate;
    if (code == 11000 || code == 11006) {
        step.status = code == 11000 ? 57 : 63;
        // Starts the upgrade from a clean state, with no retries or rounds carried over. The
        // stopped flag must survive the reset, or a Stop during activation would be forgotten and
        // the login would go ahead.
        step.next = State{};
        step.next.operation = kOpUpgrade;
        step.next.stopped = s.stopped;
        step.actions |= Login | (code == 11000 ? UseActivatePassword : 0u);
        return step;
    }
    switch (code) {
    case 11001: step.status = 58; break;
    case 11002: step.status = 59; break;
    case 11003: step.status = 60; break;
    case 11004: step.status = 61; break;
    case 11005: step.status = 62; break;
    case 11007: step.status = 64; break;
    case 11008: step.status = 65; break;
    case 11011: step.status = 68; break;
    case 11013: step.status = 70; break;
    case kActivationNotStarted: step.status = 28; break;
    default: step.status = 65; break;
    }
    step.actions |= EndRun;
    return step;
}

// The events each operation takes; a late event of a step already left is dropped.
bool accepts(int operation, Event event)
{
    switch (event) {
    case Event::Connect: return operation == kOpUpgrade || operation == kOpRestore || operation == kOpInit;
    case Event::Upgrade: return operation == kOpUpgrade;
    case Event::Refind: return operation == kOpRefind;
    case Event::Activate: return operation == kOpInit;
    }
    // Reached only by a value outside the enumeration, which no operation takes.
    return false;
}

}  // namespace

bool isBatchOperation(int operation)
{
    return operation == kOpUpgrade || operation == kOpRefind || operation == kOpRestore || operation == kOpInit;
}

// The reference is to the live values, so a later installTimings() shows through it.
const BatchTimings& timings()
{
    return timingsSlot();
}

// Returns the previous values so the caller can put them back. Nothing locks the slot, so it must
// not be changed while another thread reads it.
BatchTimings installTimings(const BatchTimings& t)
{
    const BatchTimings old = timingsSlot();
    timingsSlot() = t;
    return old;
}

Step transition(const State& state, Event event, int code, const BatchTimings& t)
{
    if (state.ended || !accepts(state.operation, event)) {
        Step ignored;
        ignored.next = state;
        return ignored;
    }
    Step step;
    switch (event) {
    case Event::Connect: step = onConnect(state, code, t); break;
    case Event::Upgrade: step = onUpgrade(state, code); break;
    case Event::Refind: step = onRefind(state, code); break;
    case Event::Activate: step = onActivate(state, code); break;
    }
    // After Stop the device ends with the status this event gave it; nothing further starts.
    if (state.stopped && (step.actions & kContinuing)) {
        // A stopped run that receives 391 keeps status 8 and StopUpload, but its wait becomes
        // Logout and EndRun. Progress code 394 carries no continuing action, so a stopped upload
        // stays open until its final code.
        step.actions = (step.actions & ~kContinuing & ~Refresh) | Logout | EndRun;
        // For a successful login the new status would announce a step that is no longer coming, so
        // the old one is kept.
        if (event == Event::Connect && code == 101)
            step.status = kKeepStatus;
    }
    // An ended run holds nothing: whatever of it is still open (a login, an activation's claim on
    // the record) is let go, so a later operation can take the device.
    if (step.actions & EndRun) {
        // Some endings, such as a re-find that reached its limit, set EndRun alone; Logout is
        // added here for all of them.
        step.actions |= Logout;
        step.next.ended = true;
    }
    return step;
}

int roundEndCode(bool found, int rounds, int limit)
{
    if (found)
        return kRoundFound;
    // The limit itself still allows another round: with limit 3, a count of 3 gives kRoundAgain
    // and 4 gives kRoundLimit. A device that was found wins over any count.
    return rounds > limit ? kRoundLimit : kRoundAgain;
}

bool sameMac(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    const size_t n = std::strlen(a);
    // Two empty texts do not match, so a record without a MAC is never taken for found.
    if (n == 0 || n != std::strlen(b))
        return false;
    for (size_t i = 0; i < n; ++i) {
        // Only letter case is ignored: "AA:BB" equals "aa:bb" but not "AA-BB".
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace batch
