/*
 * Hosts the configuration pages and carries out a Set for the one on display. OnSet() asks the
 * page for its check and its job, runs the job through task_ and ends in finishSet(), with busy_
 * barring a second Set in between. OnConnection() follows the device's status: 101 enables the
 * dialog and tells each page of the login, while another status disables it. pages_ ties page,
 * button and text id together by index, and that index also serves as the button's id and
 * position.
 */
#include "DeviceConfig.h"

#include "CXmlLanguage.h"
#include "Default.h"
#include "Edition.h"
#include "PageDialogs.h"
#include "Reboot.h"
#include "User.h"
#include "WZDevice.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
// What CheckInput() and SetResult::check hold when all is well; another value is the id of the
// text to show.
constexpr int kDeviceConfigAccepted = 79;
constexpr int kWaiting = 19;
}  // namespace

DeviceConfig::DeviceConfig(QWidget* parent)
    : QWidget(parent),
      buttons_(new QButtonGroup(this)),
      buttonColumn_(new QWidget(this)),
      stack_(new QStackedWidget(this)),
      m_pLabInfo(new QLabel(this)),
      m_pBtnSet(new QPushButton(this))
{
    setObjectName(QStringLiteral("DeviceConfig"));
    resize(570, 370);
    setMinimumSize(570, 370);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* left = new QVBoxLayout(buttonColumn_);
    // The stretch goes in first; addPage() inserts each button at its index, which keeps the
    // buttons above it.
    left->addStretch();
    outer->addWidget(buttonColumn_);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    outer->addWidget(line);
    auto* right = new QVBoxLayout;
    stack_->setObjectName(QStringLiteral("stackedWidget"));
    right->addWidget(stack_, 1);
    auto* line2 = new QFrame(this);
    line2->setFrameShape(QFrame::HLine);
    line2->setFrameShadow(QFrame::Sunken);
    right->addWidget(line2);
    auto* bottom = new QHBoxLayout;
    m_pLabInfo->setObjectName(QStringLiteral("m_pLabInfo"));
    m_pLabInfo->setMinimumHeight(25);
    m_pBtnSet->setObjectName(QStringLiteral("m_pBtnSet"));
    m_pBtnSet->setMinimumSize(80, 25);
    bottom->addWidget(m_pLabInfo);
    bottom->addStretch();
    bottom->addWidget(m_pBtnSet);
    right->addLayout(bottom);
    outer->addLayout(right, 1);

    m_pDefault = new Default(this);
    m_pReboot = new Reboot(this);
    m_pUser = new User(this);
    // The order gives the indexes 0, 1 and 2 and must match PageIndex.
    addPage(m_pReboot, 61);
    addPage(m_pUser, 62);
    addPage(m_pDefault, 63);
    connect(m_pBtnSet, &QPushButton::clicked, this, &DeviceConfig::OnSet);
    InitText();
    showPage(RebootPage);
}

int DeviceConfig::addPage(ConfigPage* page, int buttonTextId)
{
    const int index = pages_.size();
    auto* button = new QPushButton(buttonColumn_);
    button->setObjectName(QStringLiteral("ConfigButton"));
    button->setMinimumSize(100, 25);
    button->setCheckable(true);
    button->setText(LoadStringFromID(buttonTextId));
    buttons_->addButton(button, index);
    auto* left = static_cast<QVBoxLayout*>(buttonColumn_->layout());
    left->insertWidget(index, button);
    page->setParent(stack_);
    stack_->addWidget(page);
    // A page added later gets the current device at once; at construction this is still null and
    // setDevice() follows up.
    page->setDevice(m_pDevice);
    pages_.push_back({page, button, buttonTextId});
    connect(button, &QPushButton::clicked, this, [this, index] { showPage(index); });
    connect(page, &ConfigPage::setRequested, this, [this, page] {
        // A request from a page that is not on display is ignored, because OnSet() acts on the
        // current page. value() gives an empty entry for a bad index, so the comparison fails
        // without harm.
        if (pages_.value(m_nPageIndex).page == page)
            OnSet();
    });
    return index;
}

QPushButton* DeviceConfig::pageButton(int index) const
{
    return index >= 0 && index < pages_.size() ? pages_[index].button : nullptr;
}

void DeviceConfig::setDevice(WZDevice* device)
{
    m_pDevice = device;
    // Forgets the old device's status, so that a new device already at 112 still causes
    // ForceCloseDevice().
    lastStatus_ = -1;
    for (const Entry& e : pages_)
        e.page->setDevice(device);
}

void DeviceConfig::InitText()
{
    appSetting()->PushWindowObject(this);
    m_pLabInfo->clear();
    for (const Entry& e : pages_)
        e.button->setText(LoadStringFromID(e.textId));
    m_pBtnSet->setText(LoadStringFromID(64));
}

void DeviceConfig::showPage(int index)
{
    if (index < 0 || index >= pages_.size())
        return;
    m_nPageIndex = index;
    // Needed when the change comes from code and not from a click. The button group is exclusive,
    // so this also releases the previous button.
    pages_[index].button->setChecked(true);
    stack_->setCurrentWidget(pages_[index].page);
    m_pBtnSet->setVisible(pages_[index].page->usesSetButton());
}

void DeviceConfig::showText(int textId)
{
    m_pLabInfo->setEnabled(true);
    m_pLabInfo->setText(LoadStringFromID(textId));
}

void DeviceConfig::OnSet()
{
    if (busy_ || m_nPageIndex < 0 || m_nPageIndex >= pages_.size()) {
        if (!busy_)
            showText(78);
        return;
    }
    ConfigPage* page = pages_[m_nPageIndex].page;
    const int check = page->CheckInput();
    // For example, the Default page returns 82 when nothing is ticked, and text 82 appears in
    // place of a Set.
    if (check != kDeviceConfigAccepted) {
        showText(check);
        return;
    }
    showText(kWaiting);
    if (!m_pDevice)
        return;
    // Called here so that the page can read its widgets; only the returned function goes to the
    // task.
    std::function<SetResult()> job = page->setJob();
    if (!job) {
        showText(page->failureText());
        return;
    }
    busy_ = true;
    m_pBtnSet->setEnabled(false);
    // The page pointer is kept, not the index, because the user may turn to another page before
    // the result arrives.
    const bool queued = task_.run<SetResult>(std::move(job), [this, page](SetResult r) { finishSet(page, r); });
    // Without this the button would stay disabled and busy_ set, blocking each later Set.
    if (!queued)
        finishSet(page, SetResult{});
}

// Each path emits setFinished() once. A rejected check skips afterSet(), but a failed job does
// not, so pages must look at the result there.
void DeviceConfig::finishSet(ConfigPage* page, const SetResult& result)
{
    busy_ = false;
    m_pBtnSet->setEnabled(true);
    if (result.check != kDeviceConfigAccepted) {
        showText(result.check);
        emit setFinished(false);
        return;
    }
    page->afterSet(result);
    if (!result.ok) {
        showText(page->failureText());
        emit setFinished(false);
        return;
    }
    PageDialogs::current().message(nullptr, page->successBoxText(), 6, PageDialogs::Ok, PageDialogs::Information);
    if (page == m_pUser) {
        m_strNewPwd = m_pUser->GetNewPwd();
        emit SendNewPwd(m_strNewPwd);
    }
    showText(page->successText());
    emit setFinished(true);
}

// Sets the status line and the enabled state from the device's status. Each call at 101 runs
// onLoggedIn() on the pages again. Without a device only the text changes, to 16.
void DeviceConfig::OnConnection()
{
    int text = 16;
    if (m_pDevice && m_pDevice->status == 101) {
        setEnabled(true);
        for (const Entry& e : pages_)
            e.page->onLoggedIn();
        text = 15;
    } else if (m_pDevice) {
        setEnabled(false);
        switch (m_pDevice->status) {
        case 104: text = 18; break;
        case 112:
            // Two reports read in a row may both find 112: the lock starts once.
            if (lastStatus_ != 112)
                emit ForceCloseDevice();
            text = 189;
            break;
        case 125: text = 156; break;
        default: text = 16; break;
        }
    }
    // Stored after the switch, which compares with the previous value. The sequence 112, 112 emits
    // once; 112, 101, 112 emits twice.
    lastStatus_ = m_pDevice ? m_pDevice->status : -1;
    showText(text);
}

void DeviceConfig::ClearStatus()
{
    m_pLabInfo->clear();
}

void DeviceConfig::ClearLabInfo()
{
    m_pLabInfo->clear();
}

// Lasts until OnConnection() or showEvent() finds status 101.
void DeviceConfig::DisablePage()
{
    setEnabled(false);
}

// Brings the enabled state up to date on each showing; without a login the dialog also returns to
// the Reboot page.
void DeviceConfig::showEvent(QShowEvent* event)
{
    if (m_pDevice && m_pDevice->status == 101) {
        setEnabled(true);
    } else {
        setEnabled(false);
        showPage(RebootPage);
    }
    QWidget::showEvent(event);
}

void DeviceConfig::customEvent(QEvent* event)
{
    if (event->type() == kLanguageChangedEvent) {
        InitText();
    } else if (event->type() == kProtocolChangedEvent) {
        InitText();
        // A login made under the old protocol no longer counts; the dialog stays disabled until
        // status 101 is seen again.
        setEnabled(false);
    }
}
