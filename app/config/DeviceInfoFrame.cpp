/*
 * Lets an operator search for devices, then change the network settings, identity values or
 * defaults of the ones checked in the table. The constructor builds both control panels, moves the
 * table beside them and shows the panel for the current edition. Each operation slot follows one
 * path: it reads the input fields, takes the checked records, fills a PageOperation with a work
 * function, a prepare step and the statuses that count as success, and hands both to the
 * controller. A search switches the busy widgets off, and OnSearchDeviceDone must follow to switch
 * them on again.
 */
#include "DeviceInfoFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DeviceInfoMng.h"
#include "Edition.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "TableViewSortProxy.h"
#include "ToolBarFrame.h"

#include <QCheckBox>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int kTitle = 95;  // the page's own caption
// The numbers from here to kPastEnd select message texts for PageDialogs. This one is also
// compared with the verdict in the Set slot, where it decides whether a field is focused or
// cleared.
constexpr int kDeviceInfoFrameMissing = 104;
constexpr int kNotThisProtocol = 261;
constexpr int kWebIdentityFields = 406;
constexpr int kPastEnd = 403;
constexpr int kStaticMode = 2;   // byte 224 and the multicast update: 0 DHCP, 2 static

// Ties the base page to this page's own status slot, page pointer and done event. The constructor
// passes the result to OperationPageFrame before any widget of this class exists.
PageSetup deviceInfoSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_CURRENT;
    s.pagePointer = &DeviceInfo::deviceInfoPage;
    s.doneEvent = DeviceEventType::PageWorkDone1006;
    return s;
}

QPushButton* infoButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(100, 25);
    return b;
}

QLabel* infoLabel(QWidget* parent, const char* name, int minW = 60)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(minW, 25);
    return l;
}

QLineEdit* infoEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setMinimumSize(100, 25);
    return e;
}

// Wraps the button in a row of its own whose leading stretch pushes it to the right edge. Adding
// the button to the layout makes the row its parent, so it is destroyed with the row and not
// directly by the panel.
QWidget* rightAligned(QWidget* parent, QPushButton* b)
{
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch(1);
    h->addWidget(b);
    return row;
}

QFrame* hline(QWidget* parent)
{
    auto* l = new QFrame(parent);
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

// Object names by identity field: label, edit, check box. Row order must follow the field numbers
// of FactoryIdentity, because buildMainPanel uses the same index for this table, the three widget
// arrays and the grid row.
const char* const kIdentityNames[FactoryIdentity::FieldCount][3] = {
    {"m_pLabelKeyID", "m_pEditKeyID", "m_pCheckKeyID"},
    {"m_pLabelBoardID", "m_pEditBoardID", "m_pCheckBoardID"},
    {"m_pLabelMainBoardName", "m_pEditMainBoardName", "m_pCheckMainBoardName"},
    {"m_pLabelProductType", "m_pEditProductType", "m_pCheckProductType"},
    {"m_pLabelDeviceType", "m_pEditDeviceType", "m_pCheckDeviceType"},
    {"m_pLabelDeviceName", "m_pEditDeviceName", "m_pCheckDeviceName"},
    {"m_pLabelFunctionCode", "m_pEditFunctionCode", "m_pCheckFunctionCode"},
    {"m_pLabelCustomType", "m_pEditCustomType", "m_pCheckCustomType"},
};

}  // namespace

DeviceInfoFrame::DeviceInfoFrame(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::DeviceInfoModel, deviceInfoSetup())
{
    setObjectName(QStringLiteral("DeviceInfoFrame"));
    resize(834, 584);
    // The controls stand right of the table, on one of two stacked panels.
    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("m_pStackWidget"));
    // The order of these two calls fixes the stack indexes, 0 for the main panel and 1 for the
    // time panel, which setCurrentIndex relies on below. Both panels are built in every edition,
    // so InitText and the slots can use all the widgets without checking which panel is visible.
    stack_->addWidget(buildMainPanel());
    stack_->addWidget(buildTimePanel());
    // The base frame has to be laid out by a QVBoxLayout; with another layout type the cast gives
    // null and the next line fails. The table is taken out of that column and put back inside a
    // horizontal row, where its stretch of 1 gives it the spare width.
    auto* column = qobject_cast<QVBoxLayout*>(layout());
    column->removeWidget(tableView());
    auto* row = new QHBoxLayout;
    row->addWidget(tableView(), 1);
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    row->addWidget(line);
    row->addWidget(stack_);
    column->insertLayout(0, row, 1);
    bottomBar()->parentWidget()->hide();

    // The element type is spelled out because the list mixes buttons and line edits, from which a
    // braced list can't deduce one common type.
    for (QWidget* w : std::initializer_list<QWidget*>{btnSearch_, btnModify_, btnSet_, btnDefault_, btnPtzDefault_,
                                                      editUser_, editPassword_, editStartIp_, editMediaPort_,
                                                      editGateway_, editNetmask_})
        addBusyWidget(w);
    for (QLineEdit* e : identityEdits_)
        addBusyWidget(e);
    for (QCheckBox* c : identityChecks_)
        addBusyWidget(c);
    addBusyWidget(btnSearch2_);
    addBusyWidget(btnEnableNtp_);

    const WZAppSetting* settings = appSetting();
    for (QLineEdit* e : {editUser_, editUser2_})
        e->setText(settings->defaultUser);
    for (QLineEdit* e : {editPassword_, editPassword2_})
        e->setText(settings->defaultPassword);
    // Each identity field starts out checked, so Set covers all of them until the operator
    // unchecks some.
    for (QCheckBox* c : identityChecks_)
        c->setChecked(true);
    tableView()->setColumnWidth(0, 80);
    tableView()->setColumnWidth(2, 135);
    tableView()->setColumnWidth(4, 120);

    // The slot names also fit Qt's on_<objectName>_<signal> pattern. These explicit connections
    // are therefore enough, and an added call to QMetaObject::connectSlotsByName on this page
    // would run each slot twice per click.
    connect(btnSearch_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnSearch_clicked);
    connect(btnModify_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnModify_clicked);
    connect(btnSet_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnSet_clicked);
    connect(btnDefault_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnDefault_clicked);
    connect(btnPtzDefault_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnPTZDefault_clicked);
    connect(btnEnableNtp_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnEnableNTP_clicked);
    connect(btnSearch2_, &QPushButton::clicked, this, &DeviceInfoFrame::on_m_pBtnSearch_2_clicked);
    // Must come after both panels are built, since it writes to their widgets through the member
    // pointers. During construction the call resolves to this class's version.
    InitText();
    stack_->setCurrentIndex(editionIn({22}) ? 1 : 0);
}

QWidget* DeviceInfoFrame::buildMainPanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Page1"));
    auto* v = new QVBoxLayout(panel);
    btnSearch_ = infoButton(panel, "m_pBtnSearch");
    v->addWidget(rightAligned(panel, btnSearch_));
    v->addWidget(hline(panel));
    auto* net = new QGridLayout;
    labelUser_ = infoLabel(panel, "m_pLabelUser");
    editUser_ = infoEdit(panel, "m_pEditUser");
    labelPassword_ = infoLabel(panel, "m_pLabelPassword");
    editPassword_ = infoEdit(panel, "m_pEditPassword");
    editPassword_->setEchoMode(QLineEdit::Password);
    labelStartIp_ = infoLabel(panel, "m_pLabelStartIP");
    editStartIp_ = infoEdit(panel, "m_pEditStartIP");
    labelMediaPort_ = infoLabel(panel, "m_pLabelMediaPort");
    editMediaPort_ = infoEdit(panel, "m_pEditMediaPort");
    labelGateway_ = infoLabel(panel, "m_pLabelGateway");
    editGateway_ = infoEdit(panel, "m_pEditGateway");
    labelNetmask_ = infoLabel(panel, "m_pLabelNetmask");
    editNetmask_ = infoEdit(panel, "m_pEditNetmask");
    // Labels go to columns 0 and 2 and their edits to columns 1 and 3, so each row holds two label
    // and edit pairs.
    QWidget* grid[3][4] = {{labelUser_, editUser_, labelPassword_, editPassword_},
                           {labelStartIp_, editStartIp_, labelMediaPort_, editMediaPort_},
                           {labelGateway_, editGateway_, labelNetmask_, editNetmask_}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            net->addWidget(grid[r][c], r, c);
    v->addLayout(net);
    btnModify_ = infoButton(panel, "m_pBtnModify");
    v->addWidget(rightAligned(panel, btnModify_));
    v->addWidget(hline(panel));
    auto* identity = new QGridLayout;
    // The index f is the field number as well as the grid row; on_m_pBtnSet_clicked later reads
    // the edits and check boxes back by the same index.
    for (int f = 0; f < FactoryIdentity::FieldCount; ++f) {
        identityLabels_[f] = infoLabel(panel, kIdentityNames[f][0], 120);
        identityEdits_[f] = infoEdit(panel, kIdentityNames[f][1]);
        identityChecks_[f] = new QCheckBox(panel);
        identityChecks_[f]->setObjectName(QLatin1String(kIdentityNames[f][2]));
        identity->addWidget(identityLabels_[f], f, 0);
        identity->addWidget(identityEdits_[f], f, 1);
        identity->addWidget(identityChecks_[f], f, 2);
    }
    v->addLayout(identity);
    btnSet_ = infoButton(panel, "m_pBtnSet");
    v->addWidget(rightAligned(panel, btnSet_));
    v->addWidget(hline(panel));
    btnDefault_ = infoButton(panel, "m_pBtnDefault");
    v->addWidget(rightAligned(panel, btnDefault_));
    v->addWidget(hline(panel));
    btnPtzDefault_ = infoButton(panel, "m_pBtnPTZDefault");
    v->addWidget(rightAligned(panel, btnPtzDefault_));
    v->addStretch(1);
    return panel;
}

QWidget* DeviceInfoFrame::buildTimePanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("page"));
    auto* v = new QVBoxLayout(panel);
    btnSearch2_ = infoButton(panel, "m_pBtnSearch_2");
    v->addWidget(rightAligned(panel, btnSearch2_));
    v->addWidget(hline(panel));
    auto* row = new QHBoxLayout;
    labelUser2_ = infoLabel(panel, "m_pLabelUser_2");
    editUser2_ = infoEdit(panel, "m_pEditUser_2");
    labelPassword2_ = infoLabel(panel, "m_pLabelPassword_2");
    editPassword2_ = infoEdit(panel, "m_pEditPassword_2");
    editPassword2_->setEchoMode(QLineEdit::Password);
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser2_, editUser2_, labelPassword2_, editPassword2_})
        row->addWidget(w);
    v->addLayout(row);
    btnEnableNtp_ = infoButton(panel, "m_pBtnEnableNTP");
    v->addWidget(rightAligned(panel, btnEnableNtp_));
    v->addStretch(1);
    return panel;
}

void DeviceInfoFrame::InitText()
{
    OperationPageFrame::InitText();
    btnSearch_->setText(LoadStringFromID(10));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    labelStartIp_->setText(LoadStringFromID(45));
    // The caption is picked when InitText runs. If the result of useWebRoad changes later, the
    // label keeps its old text until InitText is called again.
    labelMediaPort_->setText(LoadStringFromID(DeviceInfo::useWebRoad() ? 42 : 33));
    labelGateway_->setText(LoadStringFromID(38));
    labelNetmask_->setText(LoadStringFromID(37));
    btnModify_->setText(LoadStringFromID(59));
    // The captions are consecutive texts in field order: field 0 takes text 96, field 7 takes text
    // 103. Reordering the fields means reordering those texts too.
    for (int f = 0; f < FactoryIdentity::FieldCount; ++f)
        identityLabels_[f]->setText(LoadStringFromID(96 + f));
    btnSet_->setText(LoadStringFromID(64));
    btnDefault_->setText(LoadStringFromID(63));
    btnPtzDefault_->setText(LoadStringFromID(111));
    btnSearch2_->setText(LoadStringFromID(10));
    labelUser2_->setText(LoadStringFromID(12));
    labelPassword2_->setText(LoadStringFromID(13));
    btnEnableNtp_->setText(LoadStringFromID(134));
}

void DeviceInfoFrame::OnSearchDeviceDone()
{
    enableWidget(true);
    updateTableViewAll();
}

void DeviceInfoFrame::setFilterCol(int column)
{
    // The main window passes a column already chosen for this page: no edition mapping.
    if (model() && model()->getTableModel())
        model()->applyFilterKeyColumn(column);
}

QStringList DeviceInfoFrame::consecutiveAddresses(const QString& start, int count)
{
    bool ok = false;
    const quint32 first = QHostAddress(start).toIPv4Address(&ok);
    // Three dots are required because QHostAddress also parses shortened IPv4 forms with fewer
    // parts. A count below 1 is refused here, before count - 1 is converted to unsigned in the
    // next check, where a negative value would become huge.
    if (!ok || start.count(QLatin1Char('.')) != 3 || count < 1)
        return {};
    // Counting past .255 would wrap into .0 of the same subnet: refused.
    if ((first & 0xFF) + static_cast<quint32>(count - 1) > 255)
        return {};
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QHostAddress(first + static_cast<quint32>(i)).toString();
    return out;
}

void DeviceInfoFrame::on_m_pBtnSearch_clicked()
{
    // The table is emptied before the manager receives the empty list, so no row is left for a
    // record that the manager gives up. The search itself is run by whoever is connected to the
    // tool bar's SearchRequest signal.
    enableWidget(false);
    model()->clearDeviceInfo();
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    if (toolBar)
        emit toolBar->SearchRequest();
}

void DeviceInfoFrame::on_m_pBtnSearch_2_clicked()
{
    on_m_pBtnSearch_clicked();
}

void DeviceInfoFrame::on_m_pBtnModify_clicked()
{
    const QString start = editStartIp_->text();
    bool portOk = false;
    const uint port = editMediaPort_->text().toUInt(&portOk, 10);
    const QString gateway = editGateway_->text();
    const QString mask = editNetmask_->text();
    // Holds the first field that fails, in the order of the checks, so one message appears and the
    // focus goes to one field. Gateway and mask are only tested for being filled in.
    QLineEdit* offending = nullptr;
    if (start.isEmpty() || QHostAddress(start).protocol() != QAbstractSocket::IPv4Protocol)
        offending = editStartIp_;
    else if (!portOk || port == 0 || port > 65535)
        offending = editMediaPort_;
    else if (gateway.isEmpty())
        offending = editGateway_;
    else if (mask.isEmpty())
        offending = editNetmask_;
    if (offending) {
        PageDialogs::current().message(this, kDeviceInfoFrameMissing, kTitle, PageDialogs::Ok, PageDialogs::Warning, true);
        offending->setFocus();
        return;
    }
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitle, false);
    if (checked.isEmpty())
        return;
    // One address is needed for each checked device, so the length of the run is known only after
    // the selection has been read.
    const QStringList addresses = consecutiveAddresses(start, checked.size());
    if (addresses.isEmpty()) {
        PageDialogs::current().message(this, kPastEnd, kTitle);
        editStartIp_->setFocus();
        return;
    }
    QHash<DeviceInfo*, QString> newAddress;
    for (int i = 0; i < checked.size(); ++i)
        newAddress.insert(checked[i], addresses[i]);
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    PageOperation op;
    op.work = &DeviceInfo::doModifyIPWork;
    op.usesCheckTimer = false;
    // Everything from the input fields is captured by value. Typing in the page after the click
    // therefore can't change a run that has started, and the lambda does not depend on the slot's
    // local variables.
    op.prepare = [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0);
        // Static, with the device's own web port: the device keeps answering where it did.
        d.updateSearchIPInfo(newAddress.value(&d), static_cast<unsigned short>(port),
                             static_cast<unsigned short>(d.searchRsp.webPort), gateway, mask, kStaticMode);
    };
    // Unlike the other operations of this page, which accept status 5 alone, a modify run also
    // counts 57 as success.
    op.successStatuses = {5, 57};
    controller().start(checked, op);
}

void DeviceInfoFrame::on_m_pBtnSet_clicked()
{
    FactoryIdentity::Input in;
    for (int f = 0; f < FactoryIdentity::FieldCount; ++f) {
        in.text[f] = identityEdits_[f]->text();
        in.checked[f] = identityChecks_[f]->isChecked();
    }
    // A message number of 0 means the input passed. The check comes before the selection is read,
    // so wrong input is reported even when no device is checked.
    const FactoryIdentity::Verdict verdict = FactoryIdentity::check(in, currentEdition());
    if (verdict.message) {
        PageDialogs::current().message(this, verdict.message, kTitle);
        // For messages other than the missing-value one, the field at fault gets extra handling:
        // the main board name is focused for correction, while the function code is emptied.
        if (verdict.field == FactoryIdentity::MainBoardName && verdict.message != kDeviceInfoFrameMissing)
            identityEdits_[FactoryIdentity::MainBoardName]->setFocus();
        if (verdict.field == FactoryIdentity::FunctionCode && verdict.message != kDeviceInfoFrameMissing)
            identityEdits_[FactoryIdentity::FunctionCode]->clear();
        return;
    }
    // Built once from the input, so each checked device receives the same bytes.
    const QByteArray record = FactoryIdentity::record(in);
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitle, false);
    if (checked.isEmpty())
        return;
    // The web road can't write every combination of identity fields. The test covers the input as
    // a whole, so one unsuitable choice stops the run for all checked devices before anything is
    // started.
    if (DeviceInfo::useWebRoad() && !FactoryIdentity::webWritable(in)) {
        PageDialogs::current().message(this, kWebIdentityFields, kTitle);
        return;
    }
    // An unchecked key or board field is passed on as a null string, whatever text its edit still
    // shows.
    const QString key = in.checked[FactoryIdentity::KeyId] ? in.text[FactoryIdentity::KeyId] : QString();
    const QString board = in.checked[FactoryIdentity::BoardId] ? in.text[FactoryIdentity::BoardId] : QString();
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    PageOperation op;
    op.work = &DeviceInfo::doModifyDeviceInfoWork;
    op.usesCheckTimer = false;
    op.prepare = [=](DeviceInfo& d) {
        d.setOperationStatus(4);
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0);
        d.updateKeyIDAndBoardID(key, board);
        // The pointer leads into the byte array captured by the lambda, so it stays valid for the
        // duration of this call, even after the slot has returned.
        d.updateKeyBackupParam(record.constData(), static_cast<size_t>(record.size()));
    };
    op.successStatuses = {5};
    controller().start(checked, op);
}

// Shared body of the load defaults, PTZ defaults and time server slots, which differ in the work
// function, the pair of credential edits and the protocol limit. The selection is read before the
// protocol is tested, so with nothing checked the protocol message does not appear.
void DeviceInfoFrame::runWithCredentials(WorkFn work, const QString& user, const QString& password,
                                         bool privateRoadOnly)
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitle, false);
    if (checked.isEmpty())
        return;
    if (privateRoadOnly && DeviceInfo::useWebRoad()) {
        PageDialogs::current().message(this, kNotThisProtocol, kTitle);
        return;
    }
    PageOperation op;
    op.work = work;
    op.usesCheckTimer = false;
    op.prepare = [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0);
        d.setOperationStatus(4);
    };
    op.successStatuses = {5};
    controller().start(checked, op);
}

void DeviceInfoFrame::on_m_pBtnDefault_clicked()
{
    runWithCredentials(&DeviceInfo::doLoadDefaultWork, editUser_->text(), editPassword_->text(), false);
}

void DeviceInfoFrame::on_m_pBtnPTZDefault_clicked()
{
    runWithCredentials(&DeviceInfo::doPtzRestoreWork, editUser_->text(), editPassword_->text(), true);
}

void DeviceInfoFrame::on_m_pBtnEnableNTP_clicked()
{
    // Reads the second pair of credential edits, the ones on the time panel. The other operations
    // use the pair on the main panel, and the two are not kept in step after the constructor has
    // filled both.
    runWithCredentials(&DeviceInfo::doEnableNTPWork, editUser2_->text(), editPassword2_->text(), true);
}

QUrl DeviceInfoFrame::webPageUrl(const DeviceInfo& record) const
{
    return QUrl(QStringLiteral("http://%1:%2").arg(fixedText(record.searchRsp.ip)).arg(record.searchRsp.webPort));
}

void DeviceInfoFrame::rowClicked(int, DeviceInfo* record)
{
    if (!record)
        return;
    // Copies the clicked device's port, gateway and mask into the fields that Modify reads. The
    // start address is left as typed, because it belongs to the whole run and not to one device.
    editMediaPort_->setText(QString::number(record->searchRsp.mediaPort));
    editGateway_->setText(fixedText(record->searchRsp.gateway));
    editNetmask_->setText(fixedText(record->searchRsp.netmask));
}
