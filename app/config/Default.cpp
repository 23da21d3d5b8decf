/*
 * Builds a page of reset check boxes, fits it to the connected device and turns the ticks into a
 * reset request. onLoggedIn() starts the flow: on the web road a task asks for the reset range,
 * stores it in range_ and factory_ and calls InitLayout(), which ends in InitUI(), where the
 * device's answer overrides the visibility chosen by edition and UI type. A Set then passes
 * CheckInput() and setJob(), which packs resetRecord() for the SDK or resetChoice() for the web. A
 * non-empty factory_ switches the layout, the check and the web body from boxes to the combo box.
 */
#include "Default.h"

#include "CXmlLanguage.h"
#include "DeviceRoads.h"
#include "Edition.h"
#include "WZDevice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
constexpr uint32_t kResetPage = 521;

// The reset kinds of the combo box, by position: 0 inactive, 1 restore defaults, 2 factory.
int kindOf(const QByteArray& item)
{
    // Matches substrings, so spellings may vary a little. "restore_to_inactive" also contains
    // "restore" but yields 0 here, "restore_defaults" needs both words and yields 1, and
    // "factory_defaults" lacks "restore" and falls through to 2. A name that fits nothing gives
    // -1, which InitLayout() leaves out of the combo box.
    if (item.contains("inactive"))
        return 0;
    if (item.contains("restore") && item.contains("defaults"))
        return 1;
    if (item.contains("factory"))
        return 2;
    return -1;
}
}  // namespace

// Indexed by Group, so the order must follow that enum. parseRange() looks these keys up in the
// reply and resetChoice() writes the same keys back.
const char* const Default::kGroupNames[GroupCount] = {"channel", "record", "event", "ai", "network",
                                                      "except_network_param", "device", "system", "alarm"};

Default::Default(QWidget* parent)
    : ConfigPage(parent),
      m_pComCloudType(new QComboBox(this)),
      m_pChkDisplay(new QCheckBox(this)),
      m_pChkRecord(new QCheckBox(this)),
      m_pChkAdvanced(new QCheckBox(this)),
      m_pChkIntel(new QCheckBox(this)),
      m_pChkAlarm(new QCheckBox(this)),
      m_pChkNetWork(new QCheckBox(this)),
      m_pChkNetWork_2(new QRadioButton(this)),
      m_pChkNetWork_3(new QRadioButton(this)),
      m_pChkDevice(new QCheckBox(this)),
      m_pChkSystem(new QCheckBox(this)),
      m_pChkAll(new QCheckBox(this))
{
    setObjectName(QStringLiteral("Default"));
    auto* outer = new QHBoxLayout(this);
    auto* column = new QVBoxLayout;
    m_pComCloudType->setMinimumSize(160, 25);
    m_pComCloudType->setMaximumSize(240, 25);
    column->addWidget(m_pComCloudType);
    for (QWidget* w : {static_cast<QWidget*>(m_pChkDisplay), static_cast<QWidget*>(m_pChkRecord),
                       static_cast<QWidget*>(m_pChkAdvanced), static_cast<QWidget*>(m_pChkIntel),
                       static_cast<QWidget*>(m_pChkAlarm)})
        column->addWidget(w);
    auto* network = new QHBoxLayout;
    network->addWidget(m_pChkNetWork);
    network->addWidget(m_pChkNetWork_2);
    network->addWidget(m_pChkNetWork_3);
    column->addLayout(network);
    column->addWidget(m_pChkDevice);
    column->addWidget(m_pChkSystem);
    column->addWidget(m_pChkAll);
    column->addStretch();
    outer->addLayout(column);
    outer->addStretch();
    m_pChkNetWork->setObjectName(QStringLiteral("m_pChkNetWork"));
    InitText();
    m_pChkNetWork_2->hide();
    m_pChkNetWork_3->hide();
    // Radio buttons with the same parent exclude each other, so one choice stands from the start.
    // With this one selected, a ticked network box makes resetChoice() give except_network_param
    // as true.
    m_pChkNetWork_2->setChecked(true);
    m_pComCloudType->hide();
    connect(m_pChkNetWork, &QCheckBox::clicked, this, &Default::on_m_pChkNetWork_clicked);
    connect(m_pChkAll, &QCheckBox::clicked, this, &Default::OnAllCheck);
}

bool Default::webRoad()
{
    return !WZDevice::usePrivateProtocol(appSetting()->currentProtocol.load());
}

// ExceptNetworkParam has no box of its own, since the radio buttons express it, so it falls to the
// default and gives nullptr; callers must not dereference the result for that group.
QCheckBox* Default::box(Group g) const
{
    switch (g) {
    case Channel: return m_pChkDisplay;
    case Record: return m_pChkRecord;
    case Event: return m_pChkAdvanced;
    case Ai: return m_pChkIntel;
    case Network: return m_pChkNetWork;
    case Device: return m_pChkDevice;
    case System: return m_pChkSystem;
    case Alarm: return m_pChkAlarm;
    default: return nullptr;
    }
}

// Only three boxes change their text between the two styles. InitText() picks the style from
// edition and protocol, and InitLayout() picks it again from the device's UI type once a device is
// known.
void Default::applyLabels(bool webStyle)
{
    m_pChkDisplay->setText(LoadStringFromID(webStyle ? 34 : 69));
    m_pChkRecord->setText(LoadStringFromID(71));
    m_pChkAdvanced->setText(LoadStringFromID(webStyle ? 194 : 66));
    m_pChkIntel->setText(LoadStringFromID(webStyle ? 195 : 85));
    m_pChkAlarm->setText(LoadStringFromID(67));
    m_pChkNetWork->setText(LoadStringFromID(70));
    m_pChkNetWork_2->setText(LoadStringFromID(86));
    m_pChkNetWork_3->setText(LoadStringFromID(87));
    m_pChkDevice->setText(LoadStringFromID(68));
    m_pChkSystem->setText(LoadStringFromID(72));
}

// Runs from the constructor and again on each text event. The all box exists for editions 53 and
// 34 only; CheckInput() tests the same editions before it counts that box.
void Default::InitText()
{
    appSetting()->PushWindowObject(this);
    applyLabels(editionIn({43, 44, 45}) || appSetting()->currentProtocol.load() == 0);
    if (editionIn({53, 34}))
        m_pChkAll->setText(LoadStringFromID(219));
    else
        m_pChkAll->hide();
}

void Default::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}

// Drops the previous device's factory types, so that a page filled at the last login does not
// carry them into the next one. range_ is left alone; onLoggedIn() refills it on the web road.
void Default::SetDefault()
{
    m_pComCloudType->clear();
    m_pComCloudType->hide();
    factory_.clear();
}

Default::Range Default::parseRange(const std::string& body)
{
    Range r;
    // A reply that is no JSON object returns with these flags still true and parsed false, so the
    // page then offers each group instead of none.
    r.flags.fill(true);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    if (!doc.isObject())
        return r;
    r.parsed = true;
    const QJsonObject data = doc.object().value(QStringLiteral("data")).toObject();
    const QJsonValue factory = data.value(QStringLiteral("factory_type"));
    if (factory.isUndefined() || factory.isNull()) {
        for (int g = 0; g < GroupCount; ++g) {
            const QJsonValue v = data.value(QLatin1String(kGroupNames[g]));
            // Presence of the key counts, not its value: "alarm": false still sets the flag, while
            // null or a missing key clears it. Data with only "channel" and "network" gives flags
            // 0 and 4. A JSON object without "data" clears all nine, since toObject() then yields
            // an empty object.
            r.flags[static_cast<size_t>(g)] = !v.isUndefined() && !v.isNull();
        }
        return r;
    }
    const QJsonValue items = factory.toObject().value(QStringLiteral("items"));
    // With factory types the flags stay true; InitUI() clears them later. If "items" is no array
    // the list stays empty, and the page falls back to the boxes.
    if (items.isArray())
        for (const QJsonValue& item : items.toArray())
            r.factoryTypes.append(item.toString().toUtf8());
    return r;
}

void Default::onLoggedIn()
{
    SetDefault();
    if (!webRoad() || !m_pDevice) {
        InitLayout();
        return;
    }
    // If the request cannot be queued, InitLayout() runs with this full range, so the boxes are
    // still usable.
    range_.fill(true);
    const WebApiTarget target = m_pDevice->webTarget();
    rangePending_ = true;
    // The first function works on a copy of the target and calls the static parseRange(), so it
    // touches neither the page nor m_pDevice. The second one changes members and widgets and
    // therefore belongs on the GUI thread.
    const bool queued = task_.run<Range>(
        [target] {
            WebApiSession web(target);
            return parseRange(web.post("/API/Maintenance/Reset/Range").body);
        },
        [this](Range range) {
            rangePending_ = false;
            range_ = range.flags;
            factory_ = range.factoryTypes;
            InitLayout();
            emit rangeApplied();
        });
    // The result function cannot be counted on when nothing was queued, so the pending mark is
    // cleared and the layout done here.
    if (!queued) {
        rangePending_ = false;
        InitLayout();
    }
}

// Chooses labels and visibility from factory_, UI type and edition. On the SDK road this is the
// final state; on the web road InitUI() follows and decides by range_. Without a device nothing
// changes.
void Default::InitLayout()
{
    if (!m_pDevice)
        return;
    if (!factory_.isEmpty()) {
        m_pComCloudType->clear();
        m_pComCloudType->show();
        for (const QByteArray& item : factory_) {
            const int kind = kindOf(item);
            // Kinds 0, 1 and 2 take the texts 303, 302 and 301. The kind is also stored as the
            // item's data.
            if (kind >= 0)
                m_pComCloudType->addItem(LoadStringFromID(303 - kind), kind);
        }
        m_pComCloudType->setCurrentIndex(0);
    } else {
        m_pComCloudType->clear();
        m_pComCloudType->hide();
        // Hiding alone is not enough: CheckInput() and resetRecord() read the tick and not the
        // visibility, so a box hidden while ticked would still take part in the reset.
        const auto hideBox = [](QCheckBox* b) {
            b->setChecked(false);
            b->hide();
        };
        const int ui = m_pDevice->uiType();
        if (ui == 50 || ui == 52) {
            applyLabels(true);
            m_pChkAdvanced->setVisible(editionIn({12, 38, 45}));
            if (!editionIn({12, 38, 45}))
                hideBox(m_pChkAdvanced);
            if (currentEdition() == 38)
                m_pChkIntel->show();
            else
                hideBox(m_pChkIntel);
        } else {
            applyLabels(false);
            m_pChkAdvanced->show();
            // Edition 45 never shows this box here and edition 38 does so for each device; the
            // other editions need bit 3 of pageControl(). For example, a value of 12 has the bit
            // set (8 + 4) and 4 does not.
            if (currentEdition() != 45 && (currentEdition() == 38 || (m_pDevice->pageControl() & 8u)))
                m_pChkIntel->show();
            else
                hideBox(m_pChkIntel);
        }
        hideBox(m_pChkAlarm);
        // The two network variants appear only beneath a ticked network box, and only for device
        // type 4; on_m_pChkNetWork_clicked() keeps to the same device type.
        const bool sub = m_pChkNetWork->isChecked() && m_pDevice->deviceType == 4;
        m_pChkNetWork_2->setVisible(sub);
        m_pChkNetWork_3->setVisible(sub);
    }
    if (webRoad())
        InitUI();
}

void Default::InitUI()
{
    QCheckBox* boxes[] = {m_pChkAdvanced, m_pChkAlarm, m_pChkAll,    m_pChkDevice, m_pChkDisplay,
                          m_pChkIntel,    m_pChkNetWork, m_pChkRecord, m_pChkSystem};
    if (!factory_.isEmpty()) {
        // Factory types replace the groups altogether: rangeFlags() reports none and the boxes
        // give way to the combo box filled in InitLayout().
        range_.fill(false);
        for (QCheckBox* b : boxes)
            b->hide();
        m_pChkNetWork_2->hide();
        m_pChkNetWork_3->hide();
        return;
    }
    if (range_[Network]) {
        m_pChkNetWork->show();
        m_pChkNetWork_2->setVisible(m_pChkNetWork->isChecked());
        m_pChkNetWork_3->setVisible(m_pChkNetWork->isChecked());
    } else {
        m_pChkNetWork_2->hide();
        m_pChkNetWork_3->hide();
    }
    // Network is handled above because of its radio buttons, and ExceptNetworkParam has no box. A
    // group outside the range loses its tick along with its place on the page.
    for (Group g : {Event, Ai, Record, Channel, Device, System, Alarm}) {
        QCheckBox* b = box(g);
        if (range_[g]) {
            b->show();
        } else {
            b->setChecked(false);
            b->hide();
        }
    }
}

void Default::on_m_pChkNetWork_clicked(bool checked)
{
    if (!m_pDevice || m_pDevice->deviceType != 4)
        return;
    m_pChkNetWork_2->setVisible(checked);
    m_pChkNetWork_3->setVisible(checked);
}

void Default::OnAllCheck()
{
    const bool on = m_pChkAll->isChecked();
    for (QCheckBox* b : {m_pChkDisplay, m_pChkRecord, m_pChkAdvanced, m_pChkIntel, m_pChkNetWork, m_pChkDevice,
                         m_pChkSystem, m_pChkAlarm})
        b->setChecked(on);
    // Ticking all selects the button that resetRecord() encodes as 1 and that leaves
    // except_network_param false, so the network parameters are not spared.
    if (on)
        m_pChkNetWork_3->setChecked(true);
    // Exclusive radio buttons cannot be cleared: the checked one stays.
}

// Returns 79 when there is something to reset, the value DeviceConfig::OnSet() takes as accepted.
// 82 is a text id that the dialog shows instead of starting the job. With factory types no tick is
// needed.
int Default::CheckInput()
{
    for (QCheckBox* b : {m_pChkAdvanced, m_pChkAlarm, m_pChkDevice, m_pChkDisplay, m_pChkNetWork, m_pChkRecord,
                         m_pChkSystem, m_pChkIntel})
        if (b->isChecked())
            return 79;
    if (!factory_.isEmpty() || (editionIn({53, 34}) && m_pChkAll->isChecked()))
        return 79;
    return 82;
}

std::array<uint8_t, 24> Default::resetRecord() const
{
    std::array<uint8_t, 24> r{};
    // The first byte holds the record's own length. Bytes 1 to 3 and 12 to 23 stay zero, and bytes
    // 4 to 11 carry the choices. With only display and system ticked, bytes 4 and 9 are 1.
    r[0] = 24;
    r[4] = m_pChkDisplay->isChecked();
    r[5] = m_pChkRecord->isChecked();
    // isHidden() asks whether the button itself was hidden, so the answer holds even while the
    // whole page is off screen, which isVisible() would not give. With the buttons shown the byte
    // is 2 or 1 by the selected one; otherwise it is 1 or 0 by the network box.
    if (!m_pChkNetWork_2->isHidden())
        r[6] = m_pChkNetWork_2->isChecked() ? 2 : m_pChkNetWork_3->isChecked() ? 1 : 0;
    else
        r[6] = m_pChkNetWork->isChecked();
    const int ui = m_pDevice ? m_pDevice->uiType() : 0;
    // For UI types 50 and 52 a ticked advanced box sets this byte as well as byte 10; in the other
    // cases the alarm box decides.
    r[7] = ((ui == 50 || ui == 52) && m_pChkAdvanced->isChecked()) ? 1 : m_pChkAlarm->isChecked();
    r[8] = m_pChkDevice->isChecked();
    r[9] = m_pChkSystem->isChecked();
    r[10] = m_pChkAdvanced->isChecked();
    r[11] = m_pChkIntel->isChecked();
    return r;
}

QJsonObject Default::resetChoice() const
{
    QJsonObject choice;
    if (!factory_.isEmpty()) {
        static const char* const fallback[] = {"restore_to_inactive", "restore_defaults", "factory_defaults"};
        const int index = m_pComCloudType->currentIndex();
        QString text = QStringLiteral("restore_to_inactive");
        if (index >= 0 && index <= 2) {
            text = QLatin1String(fallback[index]);
            for (const QByteArray& item : factory_)
                if (kindOf(item) == index)
                    text = QString::fromUtf8(item);
        }
        choice.insert(QStringLiteral("factory_type"), text);
        return choice;
    }
    const bool network = m_pChkNetWork->isChecked();
    // Positional like kGroupNames, so both must change together with the enum. The sixth value is
    // true only if the network is reset and its parameters are to be kept.
    const bool values[GroupCount] = {m_pChkDisplay->isChecked(),
                                     m_pChkRecord->isChecked(),
                                     m_pChkAdvanced->isChecked(),
                                     m_pChkIntel->isChecked(),
                                     network,
                                     network && m_pChkNetWork_2->isChecked(),
                                     m_pChkDevice->isChecked(),
                                     m_pChkSystem->isChecked(),
                                     m_pChkAlarm->isChecked()};
    // Only groups in range_ are sent, ticked or not. With channel, network and
    // except_network_param in range, the network ticked and the first radio button chosen, the
    // body is channel false, network true, except_network_param true.
    for (int g = 0; g < GroupCount; ++g)
        if (range_[static_cast<size_t>(g)])
            choice.insert(QLatin1String(kGroupNames[g]), values[g]);
    return choice;
}

// Reads widgets and device here, on the caller's thread, and returns a function that holds copies
// only, so it can run on a worker while the page changes. An empty function means there is no
// device; the dialog then shows the failure text.
std::function<SetResult()> Default::setJob()
{
    if (!m_pDevice)
        return nullptr;
    if (!webRoad()) {
        void* connection = m_pDevice->connection;
        const std::array<uint8_t, 24> record = resetRecord();
        return [connection, record] {
            JTNetSetParamParam set{};
            set.param_type = kResetPage;
            // Points into the copy held by the function object, which outlives the call.
            set.param = record.data();
            SetResult r;
            r.ok = sdkAccepted(JTNetSetParam(connection, &set));
            return r;
        };
    }
    const WebApiTarget target = m_pDevice->webTarget();
    const std::string password = m_pDevice->passwordBytes();
    const QJsonObject choice = resetChoice();
    return [target, password, choice] {
        WebApiSession web(target);
        const WebReply reply = web.securedPost("/API/Maintenance/Reset/Set", choice, password);
        SetResult r;
        // Both tests must pass: a reply that arrives but reports no success counts as a failed
        // Set.
        r.ok = reply.ok && reply.resultSuccess();
        return r;
    };
}
