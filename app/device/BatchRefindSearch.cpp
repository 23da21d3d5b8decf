/*
 * Runs one shared network search for all the records waiting to be found again. join() collects
 * records in pending_, startPending() moves them to running_ and starts the search, the callbacks
 * gather MACs in the Round, and finishRound() tells each participant the outcome. The search holds
 * the Round as a raw pointer, so the object must outlive its callbacks. round_ and startQueued_
 * together keep a second round from starting beside the first.
 */
#include "BatchRefindSearch.h"

#include "BatchUpgradeMachine.h"
#include "DeviceInfo.h"
#include "DeviceRoads.h"
#include "EditionOemType.h"
#include "QUpgradeEvent.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

// The lock covers macs and handle, which the search callbacks and the GUI thread share; the other
// fields are set before the search starts.
struct BatchRefindSearch::Round {
    std::mutex mu;
    std::set<std::string> macs;  // lower-cased MAC texts seen in this round
    void* handle = nullptr;      // the multicast search (none for the device SDK's)
    bool multicast = true;
    int limit = 0;

    void note(const char* mac)
    {
        if (!mac || !*mac)
            return;
        std::string lower(mac);
        // Folds ASCII letters only, independent of the locale: 'A' (65) becomes 'a' (97). Two
        // spellings of one MAC thus take a single entry in the set.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        std::lock_guard<std::mutex> lock(mu);
        macs.insert(std::move(lower));
    }
    bool saw(const char* mac)
    {
        std::lock_guard<std::mutex> lock(mu);
        // Compares through batch::sameMac instead of a set lookup, so an empty MAC matches nothing
        // and the caller's text may be in either case.
        for (const std::string& m : macs)
            if (batch::sameMac(m.c_str(), mac))
                return true;
        return false;
    }
};

namespace {

QByteArray multicastRequest(int edition, const batch::BatchTimings& t)
{
    QJsonObject request{{"delay", t.searchDelayMs}, {"timeout", t.searchTimeoutMs}};
    QJsonArray manufactures;
    if (edition == 11)
        manufactures = QJsonArray{"148"};
    else if (edition == 43 || edition == 44)
        manufactures = QJsonArray{"313", "309", "310"};
    else if (edition == 53)
        manufactures = QJsonArray{"440"};
    // For the remaining editions both members are left out, and the request carries only the two
    // times.
    if (!manufactures.isEmpty()) {
        request.insert("must understand", true);
        request.insert("manufactures", manufactures);
    }
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

// Delivered at once (GUI thread): the record is never seen idle between its round and its event.
void deliverRefind(DeviceInfo* record, int code)
{
    // sendEvent does not take ownership, so the event can live on the stack. The record's handler
    // runs before this returns and may call join() or leave() from inside, so callers must bring
    // their own state up to date first.
    QUpgradeEvent event(DeviceEventType::AutoUpgradeSearch, code);
    QCoreApplication::sendEvent(record, &event);
}

}  // namespace

namespace {
// Kept apart from the static in instance() so that isWaiting() can look without creating the
// object.
std::atomic<BatchRefindSearch*> g_instance{nullptr};
}  // namespace

bool BatchRefindSearch::isWaiting(const DeviceInfo* record)
{
    BatchRefindSearch* search = g_instance.load();
    return search && search->waiting(record);
}

BatchRefindSearch& BatchRefindSearch::instance()
{
    static BatchRefindSearch* search = [] {
        auto* s = new BatchRefindSearch();  // lives to the end of the process
        // Its rounds start and end on the GUI thread, whichever thread asked first.
        if (QCoreApplication::instance())
            s->moveToThread(QCoreApplication::instance()->thread());
        g_instance.store(s);
        return s;
    }();
    return *search;
}

void BatchRefindSearch::join(DeviceInfo* record)
{
    if (!record || waiting(record))
        return;
    pending_.append(record);
    // While a round runs nothing is queued here; finishRound() queues the next start when it finds
    // pending_ filled.
    if (!round_ && !startQueued_) {
        // Devices whose round ended together rejoin in the same pass of the event loop: start
        // once they all have.
        startQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { startPending(); }, Qt::QueuedConnection);
    }
}

// The search itself goes on even when its last participant leaves; its end then has nobody to
// notify.
void BatchRefindSearch::leave(DeviceInfo* record)
{
    pending_.removeAll(record);
    running_.removeAll(record);
}

void BatchRefindSearch::forgetAll()
{
    pending_.clear();
    running_.clear();
    // The Round is parked, not deleted, because its search still holds the pointer. A later end of
    // it is dropped by the comparison at the top of finishRound().
    if (round_)
        forgotten_.append(round_);
    round_ = nullptr;
}

bool BatchRefindSearch::waiting(const DeviceInfo* record) const
{
    for (const auto& p : pending_)
        if (p.data() == record)
            return true;
    for (const auto& p : running_)
        if (p.data() == record)
            return true;
    return false;
}

void BatchRefindSearch::startPending()
{
    startQueued_ = false;
    // Records destroyed while waiting have left null QPointers behind; a round is not started for
    // those alone.
    pending_.removeAll(nullptr);
    if (round_ || pending_.isEmpty())
        return;
    running_ = pending_;
    pending_.clear();
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const batch::BatchTimings& t = batch::timings();
    auto* round = new Round;
    round->multicast = settings->currentProtocol == 0;
    round->limit = round->multicast ? t.multicastRoundLimit : t.sdkRoundLimit;
    round_ = round;
    ++roundsStarted_;
    const DeviceRoads& roads = DeviceRoads::current();
    bool started = false;
    if (round->multicast) {
        const QByteArray text = multicastRequest(settings->edition, t);
        std::lock_guard<std::mutex> lock(round->mu);  // the handle is stored before any end is handled
        round->handle = roads.startMultiSearch ? roads.startMultiSearch(text.constData(), &multicastResult, round)
                                               : nullptr;
        started = round->handle != nullptr;
    } else if (roads.searchDev) {
        JTNetSearchDevParam param{};
        param.callback = &sdkResult;
        param.user = round;
        param.oemType = editionOemType(settings->edition);
        roads.searchDev(&param);
        started = true;
    }
    if (!started) {
        // No end will come: every participant hears so now instead of waiting for ever.
        const auto participants = running_;
        // The state is cleared before the events go out, so a handler that calls join() queues a
        // fresh start. The copy holds QPointers because one handler may destroy another
        // participant.
        running_.clear();
        round_ = nullptr;
        delete round;
        for (const auto& p : participants)
            if (p)
                deliverRefind(p.data(), batch::kRoundNotStarted);
    }
}

void BatchRefindSearch::multicastResult(const char* json, void* user)
{
    auto* round = static_cast<Round*>(user);
    if (!round)
        return;
    // A null result marks the end of the search. The end is queued to the GUI thread because
    // finishRound() stops the search and deletes the round, which must not happen inside the
    // search's own callback.
    if (!json) {
        QMetaObject::invokeMethod(&instance(), [round] { instance().finishRound(round); }, Qt::QueuedConnection);
        return;
    }
    // A result that is not JSON names no device: it matches none and ends nobody's run.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    if (doc.isObject())
        round->note(doc.object().value(QStringLiteral("mac")).toString().toLatin1().constData());
}

void BatchRefindSearch::sdkResult(const SearchDevRsp* reply, void* user)
{
    auto* round = static_cast<Round*>(user);
    if (!round)
        return;
    if (!reply) {
        QMetaObject::invokeMethod(&instance(), [round] { instance().finishRound(round); }, Qt::QueuedConnection);
        return;
    }
    // The reply's MAC field may fill its whole array without a terminator; the extra zero byte
    // ends the text in that case too.
    char mac[sizeof reply->mac + 1] = {};
    std::memcpy(mac, reply->mac, sizeof reply->mac);
    round->note(mac);
}

void BatchRefindSearch::finishRound(Round* round)
{
    if (round != round_)
        return;
    void* handle = nullptr;
    {
        // The handle is taken out under the lock. It is null for a device SDK round, which
        // therefore skips the stop.
        std::lock_guard<std::mutex> lock(round->mu);
        handle = round->handle;
        round->handle = nullptr;
    }
    // The stop waits for the search thread, so no callback reaches the round after it.
    if (handle && DeviceRoads::current().stopMultiSearch)
        DeviceRoads::current().stopMultiSearch(handle);
    // The round is closed before any event is sent: a participant told to search again can rejoin
    // from its handler and lands in pending_ for the next round, not in this one.
    const auto participants = running_;
    running_.clear();
    round_ = nullptr;
    for (const auto& p : participants) {
        DeviceInfo* record = p.data();
        if (!record)
            continue;
        char mac[sizeof record->searchRsp.mac + 1] = {};
        std::memcpy(mac, record->searchRsp.mac, sizeof record->searchRsp.mac);
        deliverRefind(record, batch::roundEndCode(round->saw(mac), record->autoUpgradeCount, round->limit));
    }
    // Deleted only after the loop, which still reads the round's MACs and limit.
    delete round;
    // Serves records that joined while the round ran. If a handler's join() above has already
    // queued the start, startQueued_ prevents a second one.
    if (!pending_.isEmpty() && !startQueued_) {
        startQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { startPending(); }, Qt::QueuedConnection);
    }
}
