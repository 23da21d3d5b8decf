/*
 * Runs a query or a set on the devices checked in the table, with one user name and password for
 * all of them. Both buttons lead to run(), which collects the devices and credentials, describes
 * the work as a PageOperation and hands it to the frame's controller(). The frame brings the table
 * and the bottom bar; the constructor adds the input row and registers the widgets that count as
 * busy during an operation.
 */
#include "DeveloperPage.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QComboBox>
#include <QHBoxLayout>

namespace {

// The only status listed as success in run(), for a query and for a set alike.
constexpr int kRead = 42;
constexpr int kDeveloperPageNotSupported = 58;

// A free function because its result is an argument of the base constructor, which runs before any
// member of the page exists.
PageSetup developerSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_CURRENT;
    s.pagePointer = &DeviceInfo::developerPage;
    s.doneEvent = DeviceEventType::PageWorkDone1018;
    return s;
}

QComboBox* combo(QWidget* parent, const char* name)
{
    auto* c = new QComboBox(parent);
    c->setObjectName(QLatin1String(name));
    c->setFixedSize(80, 25);
    return c;
}

}  // namespace

DeveloperPage::DeveloperPage(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::DeveloperPageModel, developerSetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("DeveloperPage"));
    resize(1135, 404);
    // The widgets get the bar's own parent from the start, so adding them to the layout does not
    // move them to another one.
    QWidget* bar = bottomBar()->parentWidget();
    labelUser_ = label(bar, "m_pLabelUsername");
    editUser_ = edit(bar, "m_pEditUsername", 16);
    labelPassword_ = label(bar, "m_pLabelPassword");
    editPassword_ = edit(bar, "m_pEditPassword", 16, true);
    labelTelnet_ = label(bar, "m_pLabelTelnet");
    comTelnet_ = combo(bar, "m_pComTelnet");
    labelLog_ = label(bar, "m_pLabelLog");
    comLog_ = combo(bar, "m_pComLog");
    btnQuery_ = button(bar, "m_pBtnQuery", 72, 72);
    btnSet_ = button(bar, "m_pBtnSet", 72, 72);
    // The list type is spelled out because the elements are pointers to different classes, from
    // which a bare braced list could not deduce a common type.
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{labelTelnet_, comTelnet_, labelLog_, comLog_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnQuery_);
    bottomBar()->addWidget(btnSet_);
    for (QWidget* w : std::initializer_list<QWidget*>{btnQuery_, btnSet_, comLog_, comTelnet_})
        addBusyWidget(w);

    editUser_->setText(appSetting()->defaultUser);
    editPassword_->setText(appSetting()->defaultPassword);
    // Pairs of column and width: column 0 gets 80 pixels, column 2 gets 100. Columns not named
    // keep the width they had.
    for (const auto& w : {std::make_pair(0, 80), std::make_pair(2, 100), std::make_pair(4, 130),
                          std::make_pair(5, 150), std::make_pair(6, 120)})
        tableView()->setColumnWidth(w.first, w.second);
    connect(btnQuery_, &QPushButton::clicked, this, &DeveloperPage::OnClickQuery);
    connect(btnSet_, &QPushButton::clicked, this, &DeveloperPage::OnClickSet);
    // Must come after the widgets are created, since it writes to them. In a constructor the call
    // reaches this class's version, not an override further down.
    InitText();
}

void DeveloperPage::InitText()
{
    OperationPageFrame::InitText();
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    labelTelnet_->setText(LoadStringFromID(243));
    labelLog_->setText(LoadStringFromID(242));
    btnQuery_->setText(LoadStringFromID(139));
    btnSet_->setText(LoadStringFromID(64));
    for (QComboBox* c : {comLog_, comTelnet_}) {
        // addItems() appends, so without clearing each language change would add two more entries.
        // Refilling also discards the user's choice and puts both boxes back on the second entry.
        c->clear();
        c->addItems({LoadStringFromID(240), LoadStringFromID(241)});
        c->setCurrentIndex(1);
    }
}

// Stops without starting anything if no device is checked or if either credential is empty.
// Otherwise the work function is the sole difference between query and set.
void DeveloperPage::run(WorkFn work)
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
    op.work = work;
    // Captures the texts by value, so editing the fields while devices are still being worked
    // through does not alter the credentials of a running operation.
    op.prepare = [user, password](DeviceInfo& d) {
        // Operations 24 and 25 own no status slot: the table shows the current status.
        d.status = 4;
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
    };
    op.failureStatus = kDeveloperPageNotSupported;
    op.successStatuses = {kRead};
    controller().start(checked, op);
}

void DeveloperPage::OnClickQuery() { run(&DeviceInfo::doDeveloperPageQueryWork); }
void DeveloperPage::OnClickSet() { run(&DeviceInfo::doDeveloperPageSetWork); }
