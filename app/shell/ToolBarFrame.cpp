/*
 * Builds the row of page buttons with the filter and protocol selectors beside it. All buttons are
 * created in every edition; flowForEdition picks those that are laid out and their order, while
 * other tables give captions and widths. A click leaves through the request signal at the same
 * index in kButtonSignals, and currentButton_ remembers the page to return to when the hover
 * button's dialog ends without a choice. The filter's entries depend on the protocol selector and
 * on whether the stream button is checked. InitText runs last in construction and again on each
 * text event, refilling the selectors while keeping the chosen positions.
 */
#include "ToolBarFrame.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "Edition.h"
#include "FlowLayout.h"
#include "HoverButton.h"
#include "HoverDialog.h"
#include "CXmlLanguage.h"
#include "SearchMethods.h"

namespace {

using TB = ToolBarFrame;

// Both numbers are catalogue ids for LoadStringFromID, not positions in a list.
struct ButtonTexts {
    int text;
    int tip;
};

// Edition 33 has its own wording for three buttons. The numbers are looked up again on each
// InitText, so a language change needs no change here.
ButtonTexts buttonTexts(int button, int edition)
{
    const bool e33 = edition == 33;
    switch (button) {
    case TB::BtnSearch: return {10, 10};
    case TB::BtnUpgrade: return {11, 11};
    case TB::BtnConfig: return {83, 83};
    case TB::BtnDeviceInfo: return {95, 83};
    case TB::BtnImportExport: return {112, 112};
    case TB::BtnChangePassword: return {e33 ? 13 : 169, 169};
    case TB::BtnExportExcel: return {168, 168};
    case TB::BtnExtranetSearch: return {159, 159};
    case TB::BtnStreamConfig: return {171, 171};
    case TB::BtnOSDConfig: return {180, 180};
    case TB::BtnRecoveryDevice: return {e33 ? 63 : 196, e33 ? 289 : 196};
    case TB::BtnInitialDevice: return {e33 ? 288 : 199, e33 ? 288 : 199};
    case TB::BtnRebootDevice: return {224, 224};
    case TB::BtnChangeDevice: return {229, 229};
    case TB::BtnDeveloperPage: return {244, 244};
    case TB::BtnAutoUpgrade: return {11, 11};
    default: return {83, 83};  // hover button
    }
}

struct Width {
    int min;
    int max;  // -1: no maximum
};

bool in(int e, std::initializer_list<int> list)
{
    for (int x : list)
        if (x == e)
            return true;
    return false;
}

// Gives the limits before the caption is taken into account; applyWidth may raise both. The
// language position matters only in editions 50 and 56. For BtnConfig at language 0, edition 50
// gives 93 to 180 and edition 56 gives 163 to 240, while at any other language both give 85 to
// 180.
Width buttonWidth(int button, int edition, int languagePos)
{
    using B = ToolBarFrame::PageButton;
    const auto is = [button](std::initializer_list<int> list) { return in(button, list); };
    // The hover button has no upper limit in this group. The other buttons get 85 to 110, and the
    // password button 117 to 150.
    if (in(edition, {0, 8, 15, 33, 34, 39, 41, 47, 48, 49, 51, 53})) {
        if (button == B::BtnHover)
            return {85, -1};
        return button == B::BtnChangePassword ? Width{117, 150} : Width{85, 110};
    }
    if (in(edition, {4, 52, 54, 55, 57}))
        return {117, 150};
    if (edition == 6) {
        if (is({B::BtnImportExport, B::BtnRecoveryDevice}))
            return {109, 140};
        if (button == B::BtnChangePassword)
            return {101, 130};
        if (button == B::BtnRebootDevice)
            return {171, 220};
        return {85, 110};
    }
    if (edition == 23)
        return {101, 130};
    if (in(edition, {29, 58, 59}))
        return button == B::BtnChangePassword ? Width{101, 150} : Width{85, 140};
    if (in(edition, {38, 43, 44, 46}))
        return {85, 110};
    if (edition == 45)
        return {108, 160};
    if (in(edition, {50, 56})) {
        if (languagePos != 0)
            return button == B::BtnChangePassword ? Width{117, 210} : Width{85, 180};
        const bool e50 = edition == 50;
        if (button == B::BtnConfig)
            return e50 ? Width{93, 180} : Width{163, 240};
        if (is({B::BtnImportExport, B::BtnRecoveryDevice, B::BtnInitialDevice}))
            return {117, 200};
        if (button == B::BtnChangePassword)
            return e50 ? Width{93, 150} : Width{93, 180};
        if (button == B::BtnStreamConfig)
            return e50 ? Width{117, 180} : Width{140, 240};
        if (button == B::BtnOSDConfig && e50)
            return {109, 200};
        if (button == B::BtnRebootDevice)
            return {93, 180};
        return {85, 180};
    }
    if (edition == 60) {
        if (is({B::BtnImportExport, B::BtnExportExcel, B::BtnStreamConfig, B::BtnOSDConfig, B::BtnInitialDevice}))
            return {101, 130};
        return button == B::BtnChangePassword ? Width{117, 150} : Width{85, 110};
    }
    if (edition == 61) {
        if (button == B::BtnChangePassword)
            return {101, 130};
        return button == B::BtnStreamConfig ? Width{85, 140} : Width{85, 110};
    }
    // Editions without a row get equal limits, so their buttons are 120 wide unless a caption
    // needs more.
    return {120, 120};
}

void applyWidth(QPushButton* w, Width width)
{
    // An edition's maximum never cuts the caption: a longer caption widens its button. The tab
    // buttons' style gives no side padding, so the caption keeps a character's width each side.
    w->ensurePolished();
    // The style has to be applied first, as done above, since it can change the font and padding
    // measured here.
    const QFontMetrics fm = w->fontMetrics();
    // The larger of two measures counts. With a size hint of 98, a text 90 wide and an average
    // character of 7, the second is 90 + 14 = 104, so caption is 104.
    const int caption = std::max(w->sizeHint().width(), fm.horizontalAdvance(w->text()) + 2 * fm.averageCharWidth());
    // Both limits are raised to the same caption, so the minimum cannot pass the maximum. With
    // limits 85 to 110, a caption of 95 gives 95 to 110 and one of 130 gives exactly 130. The
    // start is the table and not the current width, so a shorter caption later lets the button
    // shrink again.
    w->setMinimumWidth(std::max(width.min, caption));
    w->setMaximumWidth(width.max < 0 ? QWIDGETSIZE_MAX : std::max(width.max, caption));
    w->setFixedHeight(38);
}

// The request signal of each page button, in PageButton order.
using Signal = void (ToolBarFrame::*)();
// CreateConnection pairs button i with entry i, so a new page button needs its signal at the same
// index. A forgotten entry at the end would compile and be a null pointer. The hover button is not
// in the table, as its clicks are handled separately.
const Signal kButtonSignals[ToolBarFrame::PageButtonCount] = {
    &ToolBarFrame::SearchRequest,         &ToolBarFrame::UpgradeRequest,
    &ToolBarFrame::ConfigRequest,         &ToolBarFrame::DeviceInfoRequest,
    &ToolBarFrame::ImportExportRequest,   &ToolBarFrame::ChangePasswordRequest,
    &ToolBarFrame::ExportExcelRequest,    &ToolBarFrame::ExtranetSearchRequest,
    &ToolBarFrame::StreamConfigRequest,   &ToolBarFrame::OSDConfigRequest,
    &ToolBarFrame::RecoveryDeviceRequest, &ToolBarFrame::InitialDeviceRequest,
    &ToolBarFrame::RebootDeviceRequest,   &ToolBarFrame::ChangeDeviceRequest,
    &ToolBarFrame::DeveloperPageRequest,  &ToolBarFrame::AutoUpgradePageRequest,
};

// In the other editions the selector is hidden but still exists, and its index still decides which
// filter entries are offered.
bool showsProtocolSelector(int edition)
{
    return in(edition, {13, 20, 26, 34, 36, 37, 38, 39, 42, 53});
}

}  // namespace

// The names follow the button numbers and end with the hover button. They become the "pageButton"
// property, which tells the buttons apart although they share one object name. A number out of
// range gives an empty string.
const char* ToolBarFrame::buttonName(int button)
{
    static const char* const names[] = {
        "Search",       "Upgrade",        "Config",         "DeviceInfo",     "ImportExport", "ChangePassword",
        "ExportExcel",  "ExtranetSearch", "StreamConfig",   "OSDConfig",      "RecoveryDevice", "InitialDevice",
        "RebootDevice", "ChangeDevice",   "DeveloperPage",  "AutoUpgrade",    "Hover",
    };
    return button >= 0 && button <= BtnHover ? names[button] : "";
}

// The order of a row is the order on screen, which is why some rows hold the same buttons and
// differ only in sequence. A hidden entry is put into the layout but not shown, and
// showOtherButton leaves it hidden too.
QVector<ToolBarFrame::FlowEntry> ToolBarFrame::flowForEdition(int e)
{
    const auto shown = [](std::initializer_list<int> buttons) {
        QVector<FlowEntry> v;
        for (int b : buttons)
            v.append({b, false});
        return v;
    };
    // Works on its own copy of the row and only sets the flag, so the button keeps its place in
    // the order.
    const auto withHidden = [](QVector<FlowEntry> v, int hiddenButton) {
        for (FlowEntry& f : v)
            if (f.button == hiddenButton)
                f.hidden = true;
        return v;
    };
    if (in(e, {0, 29, 58, 59, 60, 61}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnInitialDevice, BtnExportExcel, BtnImportExport, BtnChangePassword, BtnRebootDevice});
    if (e == 1)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnChangeDevice});
    if (in(e, {4, 52, 54}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnImportExport, BtnStreamConfig, BtnOSDConfig,
                      BtnRecoveryDevice, BtnInitialDevice, BtnRebootDevice, BtnChangePassword});
    if (in(e, {5, 16}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnImportExport});
    // Same buttons as the next row; only the last two, password and reboot, are swapped.
    if (in(e, {6, 34, 53}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnInitialDevice, BtnImportExport, BtnChangePassword, BtnRebootDevice});
    if (in(e, {8, 39, 50, 51, 55, 56, 57}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnInitialDevice, BtnImportExport, BtnRebootDevice, BtnChangePassword});
    if (in(e, {13, 36}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnDeviceInfo});
    if (e == 15)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnInitialDevice, BtnExportExcel, BtnImportExport, BtnRebootDevice, BtnChangePassword});
    if (e == 22)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnDeviceInfo, BtnStreamConfig});
    if (e == 23)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnExportExcel, BtnImportExport, BtnChangePassword, BtnInitialDevice, BtnRebootDevice,
                      BtnExtranetSearch});
    // The only row with the automatic upgrade button and the hover button, which stand where the
    // other rows have BtnUpgrade and BtnConfig.
    if (e == 33)
        return shown({BtnSearch, BtnAutoUpgrade, BtnHover, BtnRecoveryDevice, BtnInitialDevice, BtnImportExport,
                      BtnChangePassword});
    if (e == 37)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnExportExcel});
    if (e == 38)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnExportExcel, BtnStreamConfig, BtnOSDConfig,
                      BtnInitialDevice, BtnRecoveryDevice, BtnImportExport, BtnRebootDevice, BtnChangePassword});
    if (e == 40)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnRecoveryDevice, BtnChangeDevice});
    // Export stays in the row but is marked hidden, as it is for edition 49 further down.
    if (in(e, {41, 48}))
        return withHidden(shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                                 BtnInitialDevice, BtnExportExcel, BtnImportExport, BtnRebootDevice,
                                 BtnChangePassword}),
                          BtnExportExcel);
    if (e == 42)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnExtranetSearch});
    if (in(e, {43, 44}))
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnChangePassword, BtnExportExcel, BtnImportExport,
                      BtnOSDConfig, BtnStreamConfig, BtnInitialDevice, BtnRebootDevice, BtnExtranetSearch});
    if (e == 45)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnImportExport, BtnChangePassword});
    if (e == 46)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnInitialDevice, BtnStreamConfig, BtnOSDConfig,
                      BtnRecoveryDevice, BtnImportExport, BtnChangePassword, BtnRebootDevice});
    if (e == 47)
        return shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                      BtnImportExport, BtnChangePassword, BtnRebootDevice});
    if (e == 49)
        return withHidden(shown({BtnSearch, BtnUpgrade, BtnConfig, BtnStreamConfig, BtnOSDConfig, BtnRecoveryDevice,
                                 BtnInitialDevice, BtnExportExcel, BtnImportExport, BtnChangePassword,
                                 BtnRebootDevice}),
                          BtnExportExcel);
    // 2, 3, 7, 9 to 12, 14, 17 to 21, 24 to 28, 30 to 32, 35, above 61, and any number without a row.
    return shown({BtnSearch, BtnUpgrade, BtnConfig});
}

ToolBarFrame::ToolBarFrame(QWidget* parent) : QFrame(parent)
{
    // The order matters: the layout needs the widgets, and InitText must come after
    // CreateConnection, because its first filling of the protocol selector has to reach
    // FilterItemChangedRequest.
    CreateWidget();
    CreateLayout();
    CreateConnection();
    InitText();
}

ToolBarFrame::~ToolBarFrame()
{
    // The flag is written between lock and unlock, so code that takes the same lock cannot read it
    // halfway through. Nothing placed between the two calls may return early, or the lock would
    // stay held.
    WZAppSetting* s = appSetting();
    s->LockTerminateStatu();
    s->SetToolBarFrameTerminate(true);
    s->UnlockTerminateStatu();
    // A broadcast must never reach a destroyed tool bar.
    s->PopWindowObject(this);
}

// The hover button is a separate member, so loops up to BtnHover go through this method rather
// than through buttons_. Any number outside the range gives null; the callers here pass only valid
// numbers and use the result unchecked.
QPushButton* ToolBarFrame::pageButton(int button) const
{
    if (button == BtnHover)
        return hoverButton_;
    return button >= 0 && button < PageButtonCount ? buttons_[button] : nullptr;
}

void ToolBarFrame::CreateWidget()
{
    const int edition = currentEdition();
    group_ = new QButtonGroup(this);
    // Exclusive means that checking one button unchecks the previous one. The hover button joins
    // the group below, so it competes with the page buttons for the mark.
    group_->setExclusive(true);
    // Buttons that the edition does not show are made as well, so code can use buttons_[n] without
    // a null test.
    for (int i = 0; i < PageButtonCount; ++i) {
        buttons_[i] = new QPushButton(this);
        buttons_[i]->setProperty("pageButton", QString::fromLatin1(buttonName(i)));
    }
    hoverButton_ = new HoverButton(this);
    hoverButton_->setProperty("pageButton", QString::fromLatin1(buttonName(BtnHover)));
    for (int i = 0; i <= BtnHover; ++i) {
        QPushButton* b = pageButton(i);
        b->setObjectName(QStringLiteral("PageTabButton"));
        b->setCheckable(true);
        group_->addButton(b);
    }
    // setChecked() does not count as a click, so CheckCurrentButton does not run and
    // currentButton_ has to be set by hand.
    buttons_[BtnSearch]->setChecked(true);
    currentButton_ = buttons_[BtnSearch];

    filterLabel_ = new QLabel(this);
    filterLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    filterEdit_ = new QLineEdit(this);
    filterEdit_->setFixedSize(100, 25);
    filterCombo_ = new QComboBox(this);
    filterCombo_->setFixedHeight(25);
    filterCombo_->setMinimumWidth(150);
    protocolLabel_ = new QLabel(this);
    protocolLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    protocolLabel_->setObjectName(QStringLiteral("protocolLabel"));
    protocolCombo_ = new QComboBox(this);
    protocolCombo_->setObjectName(QStringLiteral("protocolCombo"));
    protocolCombo_->setFixedHeight(25);
    protocolCombo_->setMinimumWidth(100);
    // Only edition 47 has the refresh switch. Elsewhere both pointers stay null, and CreateLayout,
    // CreateConnection and InitText test for that.
    if (edition == 47) {
        refreshLabel_ = new QLabel(this);
        refreshLabel_->setObjectName(QStringLiteral("refreshLabel"));
        refreshLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        refreshSwitch_ = new QCheckBox(this);
        refreshSwitch_->setObjectName(QStringLiteral("refreshSwitch"));
    }

    // Qt style sheets select widgets by object name, so rules for edition 54 or edition 10 must
    // use exactly the strings set here.
    if (edition == 54) {
        filterLabel_->setObjectName(QStringLiteral("FilterLable"));
        filterEdit_->setObjectName(QStringLiteral("FilterEdit"));
        filterCombo_->setObjectName(QStringLiteral("FilterCombo"));
    } else {
        filterLabel_->setObjectName(QStringLiteral("filterLabel"));
        filterEdit_->setObjectName(edition == 10 ? QStringLiteral("ToolBarEdit") : QStringLiteral("filterEdit"));
        filterCombo_->setObjectName(edition == 10 ? QStringLiteral("ToolBarCombox") : QStringLiteral("filterCombo"));
    }

    applySizes();

    const bool protocolShown = showsProtocolSelector(edition);
    protocolLabel_->setVisible(protocolShown);
    protocolCombo_->setVisible(protocolShown);
}

// Called once before the captions exist and again at the end of InitText. The second call is the
// one that fits the widths to the text.
void ToolBarFrame::applySizes()
{
    const WZAppSetting* s = appSetting();
    const int edition = s->edition;
    const int languagePos = s->currentLanguage;
    for (int i = 0; i <= BtnHover; ++i)
        applyWidth(pageButton(i), buttonWidth(i, edition, languagePos));
    if (in(edition, {20, 42})) {
        if (languagePos == 2) {
            protocolCombo_->setMaximumWidth(105);
            protocolCombo_->setMinimumWidth(120);
        } else {
            protocolCombo_->setFixedWidth(105);
        }
    }
}

void ToolBarFrame::CreateLayout()
{
    mainRow_ = new QHBoxLayout(this);
    mainRow_->setContentsMargins(0, 10, 0, 0);
    flow_ = new FlowLayout(0, 10, 10);
    rightRow_ = new QHBoxLayout;
    rightRow_->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 gives all spare width to the page buttons, while the right-hand group with factor
    // 0 keeps the width it needs.
    mainRow_->addLayout(flow_, 1);
    mainRow_->addLayout(rightRow_, 0);

    if (refreshLabel_) {
        rightRow_->addWidget(refreshLabel_);
        rightRow_->addWidget(refreshSwitch_);
        rightRow_->addSpacing(10);
    }
    rightRow_->addWidget(protocolLabel_);
    rightRow_->addWidget(protocolCombo_);
    rightRow_->addSpacing(10);
    rightRow_->addWidget(filterLabel_);
    rightRow_->addWidget(filterEdit_);
    rightRow_->addWidget(filterCombo_);

    // Records which buttons got a place. The others are still children of this frame and would
    // appear with it, outside any layout, so they are hidden explicitly below.
    bool inFlow[BtnHover + 1] = {};
    for (const FlowEntry& f : flowForEdition(currentEdition())) {
        QPushButton* b = pageButton(f.button);
        flow_->addWidget(b);
        inFlow[f.button] = true;
        if (f.hidden)
            b->hide();
    }
    for (int i = 0; i <= BtnHover; ++i)
        if (!inFlow[i])
            pageButton(i)->hide();
}

// The combo boxes report changes made by code as well as by the user, so refilling one emits these
// signals unless they are blocked, as InitText does.
void ToolBarFrame::CreateConnection()
{
    for (int i = 0; i < PageButtonCount; ++i)
        connect(buttons_[i], &QPushButton::clicked, this, kButtonSignals[i]);
    connect(filterCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ToolBarFrame::FilterIndexChangedRequest);
    connect(filterEdit_, &QLineEdit::textChanged, this, &ToolBarFrame::FilterTextChangedRequest);
    // Two connections on one signal, run in the order they were made: the filter list is rebuilt
    // first, so it already fits the new protocol when ProtocolIndexChangedRequest goes out.
    connect(protocolCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ToolBarFrame::FilterItemChangedRequest);
    connect(protocolCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ToolBarFrame::ProtocolIndexChangedRequest);
    // clicked fires only for the user's clicks, so setting the switch from code does not start or
    // stop the timer.
    if (refreshSwitch_)
        connect(refreshSwitch_, &QCheckBox::clicked, this, &ToolBarFrame::OnAutoRefresh);
    // Clicking the hover button only opens its dialog. The page choice comes back through the
    // three request signals, and HoverHasClickedBtn reports whether there was one.
    connect(hoverButton_, &HoverButton::clicked, this, &ToolBarFrame::ShowExtraButton);
    connect(hoverButton_, &HoverButton::ClickHoverFirstRequest, this, &ToolBarFrame::OnClickHoverFirstRequest);
    connect(hoverButton_, &HoverButton::ClickHoverSecondRequest, this, &ToolBarFrame::OnClickHoverSecondRequest);
    connect(hoverButton_, &HoverButton::ClickHoverThirdRequest, this, &ToolBarFrame::OnClickHoverThirdRequest);
    connect(hoverButton_, &HoverButton::HoverHasClickedBtn, this, &ToolBarFrame::CheckHoverBtnClicked);
    connect(group_, QOverload<QAbstractButton*>::of(&QButtonGroup::buttonClicked), this,
            &ToolBarFrame::CheckCurrentButton);
}

// Runs at the end of construction and on each text event, so everything here has to work both on
// empty and on filled selectors.
void ToolBarFrame::InitText()
{
    WZAppSetting* s = appSetting();
    s->PushWindowObject(this);
    const int edition = s->edition;

    for (int i = 0; i <= BtnHover; ++i) {
        const ButtonTexts t = buttonTexts(i, edition);
        pageButton(i)->setText(LoadStringFromID(t.text));
        pageButton(i)->setToolTip(LoadStringFromID(t.tip));
    }
    hoverButton_->hoverDialog()->InitText();
    if (edition == 40)
        for (int b : {BtnSearch, BtnUpgrade, BtnConfig, BtnRecoveryDevice, BtnChangeDevice})
            buttons_[b]->setStyleSheet(QStringLiteral("QPushButton{ font: bold;}"));

    filterLabel_->setText(LoadStringFromID(14));
    if (edition == 57)
        filterLabel_->setStyleSheet(QStringLiteral("color:grey;"));
    else if (edition == 58)
        filterLabel_->setStyleSheet(QStringLiteral("color:rgb(222,31,38);"));
    else if (edition == 59)
        filterLabel_->setStyleSheet(QStringLiteral("color:rgb(243,108,33);"));

    // Rebuild the entries in the new language but keep the user's choice.
    const int filterIndex = filterCombo_->currentIndex();
    // On a repeat run the rebuild stays silent, so listeners do not take it for a new choice by
    // the user. On the first run the index is -1 and nothing is blocked.
    const bool blockFilter = filterIndex >= 0;
    if (blockFilter)
        filterCombo_->blockSignals(true);
    // The stream page has a shorter filter list, so the checked button decides which list is
    // rebuilt.
    if (buttons_[BtnStreamConfig]->isChecked())
        StreamConfigFiter(true);
    else
        FilterItemChangedRequest();
    // The position is kept, not the text. A position beyond the end of the new list falls back to
    // entry 0.
    filterCombo_->setCurrentIndex(filterIndex >= 0 && filterIndex < filterCombo_->count() ? filterIndex : 0);
    if (blockFilter)
        filterCombo_->blockSignals(false);

    protocolLabel_->setText(LoadStringFromID(136));
    const int protocolIndex = protocolCombo_->currentIndex();
    // The first run must not be blocked. Until then the protocol index is -1 and the filter holds
    // only text 32. The first addItem() below moves the index to 0, and that signal runs
    // FilterItemChangedRequest, which fills in the remaining entries. On later runs the filter was
    // already rebuilt above, while the old index was still in place.
    const bool blockProtocol = protocolIndex >= 0;
    if (blockProtocol)
        protocolCombo_->blockSignals(true);
    protocolCombo_->clear();
    // The first entry names the search it runs: the multicast search or the SDK's, as the
    // protocol chosen in the title bar decides (the names of that menu).
    const WZAppSetting* settings = appSetting();
    protocolCombo_->addItem(
        LoadStringFromID(SearchMethods::ownSearchIsMulticast(settings->edition, settings->currentProtocol) ? 239 : 238));
    protocolCombo_->addItem(LoadStringFromID(138));
    protocolCombo_->setCurrentIndex(protocolIndex >= 0 ? protocolIndex : 0);
    if (blockProtocol)
        protocolCombo_->blockSignals(false);

    if (refreshLabel_)
        refreshLabel_->setText(LoadStringFromID(262));

    // Must come after the captions are set, since applyWidth measures them.
    applySizes();
}

// With any protocol entry but the first, only text 32 is offered. With the first there are five
// entries, and four in editions 40, 43 and 44. An index therefore has no fixed meaning: index 2 is
// text 34 in edition 0 but text 260 in those three editions.
void ToolBarFrame::FilterItemChangedRequest()
{
    const int edition = currentEdition();
    filterCombo_->clear();
    filterCombo_->addItem(LoadStringFromID(32));
    if (protocolCombo_->currentIndex() != 0)
        return;
    if (!in(edition, {43, 44}))
        filterCombo_->addItem(LoadStringFromID(33));
    if (edition != 40)
        filterCombo_->addItem(LoadStringFromID(34));
    filterCombo_->addItem(LoadStringFromID(260));
    filterCombo_->addItem(LoadStringFromID(259));
}

// Offers texts 32, 34 and 260 with the first protocol entry and only 32 and 260 otherwise. False
// switches back to the normal list, so leaving the stream page needs a call too.
void ToolBarFrame::StreamConfigFiter(bool stream)
{
    if (!stream) {
        FilterItemChangedRequest();
        return;
    }
    filterCombo_->clear();
    filterCombo_->addItem(LoadStringFromID(32));
    if (protocolCombo_->currentIndex() == 0)
        filterCombo_->addItem(LoadStringFromID(34));
    filterCombo_->addItem(LoadStringFromID(260));
}

void ToolBarFrame::setWidgetEnable(bool enable)
{
    for (QPushButton* b : buttons_)
        b->setEnabled(enable);
    // The hover button is not part of buttons_, so the loop above does not reach it.
    hoverButton_->setEnabled(enable);
    filterEdit_->setEnabled(enable);
    filterCombo_->setEnabled(enable);
    protocolCombo_->setEnabled(enable);
}

void ToolBarFrame::SetManualClickConfig()
{
    // Moves the mark without a click: the group unchecks the previous button, but neither
    // ConfigRequest nor CheckCurrentButton runs.
    buttons_[BtnConfig]->setChecked(true);
}

void ToolBarFrame::SetManualClickExtConfig()
{
    // The same for editions that reach configuration through the hover button; index 0 marks the
    // entry inside it as well.
    hoverButton_->setChecked(true);
    hoverButton_->setCurrentCheckedIndex(0);
}

// Hiding leaves only the search button. Showing goes back to the edition's row instead of showing
// everything, so buttons that are foreign to the edition or marked hidden do not appear.
void ToolBarFrame::showOtherButton(bool show)
{
    if (!show) {
        for (int i = 0; i <= BtnHover; ++i)
            if (i != BtnSearch)
                pageButton(i)->hide();
        return;
    }
    const int edition = currentEdition();
    for (const FlowEntry& f : flowForEdition(edition)) {
        if (f.hidden || (edition == 20 && f.button == BtnExtranetSearch))
            continue;
        pageButton(f.button)->show();
    }
}

void ToolBarFrame::OnAutoRefresh(bool checked)
{
    if (currentEdition() != 47)
        return;
    if (checked)
        appSetting()->InitTimer();
    else
        appSetting()->StopTimer();
}

void ToolBarFrame::ShowExtraButton()
{
    if (hoverButton_->isChecked())
        hoverButton_->showHoverDialog();
}

// A click on the hover button is not yet a change of page, so currentButton_ keeps the old page
// until CheckHoverBtnClicked confirms a choice.
void ToolBarFrame::CheckCurrentButton(QAbstractButton* button)
{
    if (button == hoverButton_)
        return;
    currentButton_ = button;
    hoverButton_->setCurrent(false);
}

// With Search current, a click on the hover button moves the mark there while currentButton_ stays
// Search. If false arrives, Search is checked again and the group unchecks the hover button; if
// true arrives, the hover button becomes the current page. When it already was current, there is
// nothing to put back.
void ToolBarFrame::CheckHoverBtnClicked(bool clicked)
{
    if (clicked) {
        currentButton_ = hoverButton_;
        return;
    }
    if (currentButton_ && currentButton_ != hoverButton_)
        currentButton_->setChecked(true);
}

void ToolBarFrame::customEvent(QEvent* event)
{
    // A language change ends here: captions, selectors and widths are all renewed by the one call.
    if (isTextEvent(event))
        InitText();
}

void ToolBarFrame::enterEvent(QEvent* event)
{
    QFrame::enterEvent(event);
}

void ToolBarFrame::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
}

// Qt passes a resize to the installed layout separately from this handler, so the empty body does
// not stop the row from being laid out again.
void ToolBarFrame::resizeEvent(QResizeEvent*) {}
