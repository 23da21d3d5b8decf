/*
 * Builds the bar of inputs under a device table and turns its two buttons into runs over the
 * checked devices. A click collects the checked devices and the field values, packs them into a
 * PageOperation whose prepare step writes them into a device record, and hands both to the frame's
 * controller. Four edit and slider pairs keep the positions within their limits as they change, so
 * the set click reads them without another check. The inputs move between two arrangements with
 * the page width, and layoutMode_ remembers the present one.
 */
#include "OSDConfig.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "OsdParams.h"
#include "PageDialogs.h"
#include "shell/MessageTexts.h"

#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSlider>

namespace {

constexpr int kCheckIntervalMs = 3000;

PageSetup osdSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_OSD;
    s.pagePointer = &DeviceInfo::osdConfigPage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    s.checkIntervalMs = kCheckIntervalMs;
    return s;
}

template <typename W>
W* named(QWidget* parent, const char* name)
{
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

// The largest limit, 551, has three digits, so a four-digit entry is possible and pair() has to
// cut it. The cap also keeps the number far inside the range of toInt.
QLineEdit* positionEdit(QWidget* parent, const char* name)
{
    auto* e = named<QLineEdit>(parent, name);
    e->setFixedSize(60, 25);
    e->setMaxLength(4);
    return e;
}

QSlider* slider(QWidget* parent, const char* name, int max)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QLatin1String(name));
    s->setMinimumWidth(100);
    s->setRange(0, max);
    return s;
}

}  // namespace

OSDConfig::OSDConfig(QWidget* parent) : OperationPageFrame(parent, CheckBoxTableModel::OSDConfigModel, osdSetup())
{
    setObjectName(QStringLiteral("OSDConfig"));
    resize(1156, 435);
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("OSDConfigFrameButton"));
    groupUser_ = named<QGroupBox>(bar, "m_pGroupUserInfo");
    auto* userBox = new QVBoxLayout(groupUser_);
    userRow_ = new QHBoxLayout;
    userGrid_ = new QGridLayout;
    userBox->addLayout(userRow_);
    userBox->addLayout(userGrid_);
    labelUser_ = named<QLabel>(groupUser_, "m_pLabUserName");
    labelUser_->setMinimumSize(20, 25);
    labelUser_->setMaximumSize(120, 25);
    editUser_ = named<QLineEdit>(groupUser_, "m_pEditUserName");
    editUser_->setFixedSize(100, 25);
    editUser_->setMaxLength(16);
    labelPassword_ = named<QLabel>(groupUser_, "m_pLabPassword");
    labelPassword_->setFixedSize(60, 25);
    editPassword_ = named<QLineEdit>(groupUser_, "m_pEditPassword");
    editPassword_->setFixedSize(100, 25);
    editPassword_->setMaxLength(16);
    editPassword_->setEchoMode(QLineEdit::Password);

    groupOsd_ = named<QGroupBox>(bar, "m_pGroupOSDInfo");
    auto* osdBox = new QVBoxLayout(groupOsd_);
    osdRow_ = new QHBoxLayout;
    osdGrid_ = new QGridLayout;
    osdBox->addLayout(osdRow_);
    osdBox->addLayout(osdGrid_);
    labelChnName_ = named<QLabel>(groupOsd_, "m_pLabChnName");
    labelChnName_->setMinimumSize(20, 25);
    labelChnName_->setMaximumSize(120, 25);
    editChnName_ = named<QLineEdit>(groupOsd_, "m_pEditChnName");
    editChnName_->setFixedSize(100, 25);
    labelX_ = named<QLabel>(groupOsd_, "m_pLabX");
    editX_ = positionEdit(groupOsd_, "m_pEditXvalue");
    sldX_ = slider(groupOsd_, "m_SldX", osdparams::kMaxX);
    labelY_ = named<QLabel>(groupOsd_, "m_pLabY");
    editY_ = positionEdit(groupOsd_, "m_pEditYValue");
    sldY_ = slider(groupOsd_, "m_SldY", osdparams::kMaxY);
    labelDateX_ = named<QLabel>(groupOsd_, "m_pLabDateX");
    editDateX_ = positionEdit(groupOsd_, "m_pEditDateXvalue");
    sldDateX_ = slider(groupOsd_, "m_SldDateX", osdparams::kMaxX);
    labelDateY_ = named<QLabel>(groupOsd_, "m_pLabdateY");
    editDateY_ = positionEdit(groupOsd_, "m_pEditdateYValue");
    sldDateY_ = slider(groupOsd_, "m_SldDateY", osdparams::kMaxY);

    btnQuery_ = named<QPushButton>(bar, "m_pBtnQuery");
    btnQuery_->setMinimumSize(72, 25);
    btnSet_ = named<QPushButton>(bar, "m_pBtnSet");
    btnSet_->setMinimumSize(72, 25);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnQuery_);
    buttons->addWidget(btnSet_);
    bottomBar()->addWidget(groupUser_);
    bottomBar()->addWidget(groupOsd_);
    bottomBar()->addStretch(1);
    bottomBar()->addLayout(buttons);
    addBusyWidget(btnSet_);
    addBusyWidget(btnQuery_);

    const WZAppSetting* settings = appSetting();
    editUser_->setText(settings->defaultUser);
    editPassword_->setText(settings->defaultPassword);
    CheckBoxTableView* view = tableView();
    const int widths[][2] = {{0, 80}, {2, 150}, {4, editionIn({45}) ? 165 : 130}, {5, editionIn({60}) ? 220 : 150},
                             {6, 150}, {7, editionIn({45}) ? 180 : 150}, {8, 180}, {9, 150}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    if (editionIn({34, 53})) {
        view->setColumnWidth(2, 540);
        view->setColumnWidth(11, 80);
    }
    applyEditionStyle(currentEdition());

    pair(editX_, sldX_, osdparams::kMaxX);
    pair(editY_, sldY_, osdparams::kMaxY);
    pair(editDateX_, sldDateX_, osdparams::kMaxX);
    pair(editDateY_, sldDateY_, osdparams::kMaxY);
    // textEdited reports only edits by the user, so the setText in the slot does not call the slot
    // again. A name set by code does not pass through it.
    connect(editChnName_, &QLineEdit::textEdited, this, &OSDConfig::CheckChannelName);
    connect(btnSet_, &QPushButton::clicked, this, &OSDConfig::OnClickSet);
    connect(btnQuery_, &QPushButton::clicked, this, &OSDConfig::OnClickQuery);
    InitText();
    // layoutMode_ is still 2 here, so this call puts the inputs into a layout for the first time.
    // It has to come after all of them are created.
    ShowOneRowBottomFrame();
}

// Edition 54 returns after renaming, so its group boxes get no text colour. The other editions
// keep the object names from the constructor and have the group boxes painted like the labels.
void OSDConfig::applyEditionStyle(int edition)
{
    using namespace editionstyle;
    const QColor colour = labelColour(edition);
    paintText({labelUser_, labelPassword_, labelChnName_, labelX_, labelY_, labelDateX_, labelDateY_}, colour);
    if (edition == 54) {
        rename({groupUser_, groupOsd_}, kGroupInfo);
        rename({editUser_, editPassword_, editChnName_, editX_, editY_, editDateX_, editDateY_}, kFilterEdit);
        return;
    }
    paintText({groupUser_, groupOsd_}, colour);
    if (edition == 57) {
        sldDateX_->setStyleSheet(QStringLiteral("color:#0CA0C7;"));
        labelUser_->setStyleSheet(QStringLiteral("color:rgb(138,138,138);"));
    }
}

// Returns at once when the row is already in place, since resizeEvent() asks again at each size
// change. addWidget appends, so the order of the lists is the order from left to right.
void OSDConfig::ShowOneRowBottomFrame()
{
    if (layoutMode_ == 0)
        return;
    layoutMode_ = 0;
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_}) {
        userGrid_->removeWidget(w);
        userRow_->addWidget(w);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{labelChnName_, editChnName_, labelX_, editX_, sldX_, labelY_,
                                                      editY_, sldY_, labelDateX_, editDateX_, sldDateX_, labelDateY_,
                                                      editDateY_, sldDateY_}) {
        osdGrid_->removeWidget(w);
        osdRow_->addWidget(w);
    }
}

// The tables give each input its cell: the date X edit at row 1, column 3 lands under the channel
// X edit at row 0, column 3. A new input needs an entry here and in the one-row list, or it stays
// behind at a switch.
void OSDConfig::ShowTwoRowBottomFrame()
{
    if (layoutMode_ == 1)
        return;
    layoutMode_ = 1;
    const struct {
        QWidget* w;
        int row, column;
    } user[] = {{labelUser_, 0, 0}, {editUser_, 0, 1}, {labelPassword_, 1, 0}, {editPassword_, 1, 1}};
    for (const auto& u : user) {
        userRow_->removeWidget(u.w);
        userGrid_->addWidget(u.w, u.row, u.column);
    }
    // The date inputs stand under the channel-name position inputs.
    const struct {
        QWidget* w;
        int row, column;
    } osd[] = {{labelChnName_, 0, 0}, {editChnName_, 0, 1}, {labelX_, 0, 2},     {editX_, 0, 3},
               {sldX_, 0, 4},         {labelY_, 0, 5},      {editY_, 0, 6},      {sldY_, 0, 7},
               {labelDateX_, 1, 2},   {editDateX_, 1, 3},   {sldDateX_, 1, 4},   {labelDateY_, 1, 5},
               {editDateY_, 1, 6},    {sldDateY_, 1, 7}};
    for (const auto& o : osd) {
        osdRow_->removeWidget(o.w);
        osdGrid_->addWidget(o.w, o.row, o.column);
    }
}

void OSDConfig::resizeEvent(QResizeEvent* event)
{
    OperationPageFrame::resizeEvent(event);
    // A width of 1,579 gives two rows and 1,580 gives one; the 1,156 set in the constructor means
    // two.
    if (width() < 1580)
        ShowTwoRowBottomFrame();
    else
        ShowOneRowBottomFrame();
}

// Each side writes to the other, and the loop ends because neither setText nor setValue emits when
// nothing changes. With a limit of 486, a pasted 9999 turns the edit into 486; that nested change
// moves the slider to 486, and the outer setValue(9999) is bounded by the slider's range to the
// same value. An emptied edit counts as 0: the slider drops to 0 and writes 0 back, unless it
// stood at 0 already, when the edit stays empty.
void OSDConfig::pair(QLineEdit* edit, QSlider* sld, int limit)
{
    connect(sld, &QSlider::valueChanged, edit, [edit](int v) { edit->setText(QString::number(v)); });
    connect(edit, &QLineEdit::textChanged, sld, [edit, sld, limit](const QString& text) {
        const QString digits = LimitEditLine(text);
        const int value = digits.toInt(nullptr, 10);
        edit->setText(value > limit ? QString::number(limit) : digits);
        sld->setValue(value);
    });
}

// Each run also puts the four positions, and through pair() their sliders, back to 0. The user,
// password and channel name keep their contents.
void OSDConfig::InitText()
{
    OperationPageFrame::InitText();
    groupUser_->setTitle(LoadStringFromID(46));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    groupOsd_->setTitle(LoadStringFromID(185));
    labelChnName_->setText(LoadStringFromID(182));
    labelX_->setText(QStringLiteral("ChnX:"));
    labelY_->setText(QStringLiteral("ChnY:"));
    labelDateX_->setText(QStringLiteral("DateX:"));
    labelDateY_->setText(QStringLiteral("DateY:"));
    for (QLineEdit* e : {editX_, editY_, editDateX_, editDateY_})
        e->setText(QStringLiteral("0"));
    btnQuery_->setText(LoadStringFromID(139));
    btnSet_->setText(LoadStringFromID(64));
}

bool OSDConfig::isOSDConfigDone() const
{
    return const_cast<OSDConfig*>(this)->controller().isDone();
}

// A mixed text keeps its digits in order, so 1-2x4 gives 124; a text without digits gives an empty
// string.
QString OSDConfig::LimitEditLine(const QString& text)
{
    static const QRegularExpression allDigits(QStringLiteral("^\\d+$"));
    if (allDigits.match(text).hasMatch())
        return text;
    QString out;
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out += c;
    return out;
}

// Cuts before the unit that brings the sum to 32. Eleven ideographs count 30 after ten and 33 at
// index 10, so ten stay. Forty Latin letters are first shortened to 31; the sum reaches 32 at
// index 31, and left(31) keeps those 31. Ten ideographs and one letter make 31 and stay whole.
QString OSDConfig::limitChannelName(const QString& input)
{
    const int n = input.size();
    QString text = n >= 32 ? input.left(31) : input;
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        const ushort u = input.at(i).unicode();
        // Every unit counts at least 1, so the loop ends at index 31 at the latest and left(i)
        // never asks for more than the 31 units kept above.
        sum += (i <= 30 && u >= 0x4E00 && u <= 0x9FA5) ? 3 : 1;
        if (sum >= 32) {
            text = text.left(i);
            break;
        }
    }
    return text;
}

void OSDConfig::CheckChannelName()
{
    editChnName_->setText(limitChannelName(editChnName_->text()));
}

void OSDConfig::OnClickQuery()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    PageOperation op;
    op.work = &DeviceInfo::doQueryOSDWork;
    // The lambda copies the user and password of the click, so typing in the fields during the run
    // does not change it. The other arguments are empty or 0, as this page has no stream values to
    // pass.
    op.prepare = [=](DeviceInfo& d) { d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0); };
    op.failureStatus = 21;
    op.successStatuses = {20};
    controller().start(checked, op);
}

void OSDConfig::OnClickSet()
{
    // Taken before the checks, which may open a message box, so the time sent is that of the click
    // and the same for all devices.
    const QDateTime now = QDateTime::currentDateTime();
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    // pair() has already limited these texts; an empty edit gives 0.
    const int x = editX_->text().toInt(), y = editY_->text().toInt();
    const int dx = editDateX_->text().toInt(), dy = editDateY_->text().toInt();
    const QString name = editChnName_->text();
    PageOperation op;
    op.work = &DeviceInfo::doOSDWork;
    op.prepare = [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0);
        d.updateOSDParam(x, y, dx, dy, name);
        d.updateTimecorrection(now);
    };
    op.failureStatus = 6;
    op.successStatuses = {5};
    controller().start(checked, op);
}
