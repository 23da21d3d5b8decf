// The batch upgrade of one device as a pure transition function: (state, event, code) to
// (status, next state, actions). It does no I/O and reads no clock; the device record applies
// the actions (DeviceInfo::applyBatchStep). Its waits and limits come from BatchTimings, which
// tests shorten.
//
// Operations: 26 upgrade, 27 re-find, 29 restore defaults, 30 initialise (activate).
// Paths: 30 -(activated)-> 26 -(flash written, 391)-> wait -> 27 rounds -(found)-> 29 -> end.
// Any other upgrade result ends the device's run with its status and no reset: a reset follows
// only a written flash, never a local error (a key, token or file failure).
#pragma once

#include <cstdint>

namespace batch {

// Where a batch event came from.
enum class Event {
    Connect,   // 1000: login result
    Upgrade,   // 1024: upgrade step result
    Refind,    // 1025: re-find wait and rounds
    Activate,  // 1027: activation result of the initialise step
};

// Actions, applied by the record in this order.
enum Action : uint32_t {
    StopUpload = 1u << 0,       // stop the upgrade transfer (stopAutoUpgrade)
    StopActivate = 1u << 1,     // stop the batch activation and clear its handle
    Logout = 1u << 2,
    UseActivatePassword = 1u << 3,  // password := the settings' default activation password
    QueueUpgradeStep = 1u << 4,
    QueueRestoreStep = 1u << 5,
    QueueInitStep = 1u << 6,
    StartWait = 1u << 7,        // the wait before the first re-find round
    StartRound = 1u << 8,       // join the next shared re-find round
    Login = 1u << 9,            // log in (after the logout, when both are set)
    Refresh = 1u << 10,         // refresh the batch page's row (false)
    EndRun = 1u << 11,          // the device's run is over (refresh with true); always with Logout
};

constexpr int kKeepStatus = -1;        // the status is left as it is
constexpr int kDispatcherStatus = -2;  // the dispatcher's status for a failed login code

// Batch operations.
constexpr int kOpUpgrade = 26;
constexpr int kOpRefind = 27;
constexpr int kOpRestore = 29;
constexpr int kOpInit = 30;
bool isBatchOperation(int operation);

// Re-find event codes (1025).
constexpr int kWaitOver = 11014;
constexpr int kNotJson = 11016;
constexpr int kRoundFound = 11018;
constexpr int kRoundLimit = 11019;
constexpr int kRoundAgain = 11020;
constexpr int kRoundNotStarted = 11021;  // the round's search could not start

// Activation result (1027) of an initialise step that sent nothing (no first password, no
// multicast road, or the activation could not start).
constexpr int kActivationNotStarted = -1;

struct BatchTimings {
    int firstRoundWaitMs = 10000;   // after the flash is written, before the first round
    int multicastRoundLimit = 59;   // rounds beyond the first that may fail (multicast search)
    int sdkRoundLimit = 29;         // the same for the device SDK search
    int loginRetries = 3;           // retries of connection codes 3 and 104 in steps 26 and 29
    int searchDelayMs = 200;        // the multicast search request's "delay"
    int searchTimeoutMs = 3000;     // and "timeout": the length of one round
};

// The timings in use (defaults as above); install replaces them and returns the previous ones.
// GUI thread.
const BatchTimings& timings();
BatchTimings installTimings(const BatchTimings& t);

struct State {
    int operation = kOpUpgrade;
    int loginRetries = 0;     // login retries of steps 26 and 29
    int rounds = 0;           // re-find rounds that ended without the device
    bool flashWritten = false;  // the device reported 391 in this run
    bool stopped = false;       // the user stopped the run: no further step starts
    bool ended = false;         // the run is over: every later event is dropped
};

struct Step {
    int status = kKeepStatus;
    State next;
    uint32_t actions = 0;
    bool has(Action a) const { return (actions & a) != 0; }
};

// The transition for one event; a record not in a batch operation gets no actions.
Step transition(const State& state, Event event, int code, const BatchTimings& t);

// The end code of a round (11018, 11019 or 11020): found, else the limit test on the rounds
// already ended without the device.
int roundEndCode(bool found, int rounds, int limit);

// Two MAC texts name the same device: equal after lower-casing ASCII letters byte by byte.
bool sameMac(const char* a, const char* b);

}  // namespace batch
