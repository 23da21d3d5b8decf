// The search page's widgets, layout, texts and the handlers of its controls.
#include "SearchFrame.h"

#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeviceInfo.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "FixedField.h"
#include "LineEdit.h"
#include "MacListWriter.h"
#include "Singleton.h"
#include "TableViewSortProxy.h"
#include "ToolBarFrame.h"
#include "WZAppSetting.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>

namespace {

// A window-modal box owned by the page, so it never keeps the application alive on its own.
void showNotice(QWidget* page, const QString& message)
{
    // open() returns at once, so the box lives on the heap and WA_DeleteOnClose frees it when it
    // is closed. Its parent is the page's whole window, or none when page is null.
    auto* box = new QMessageBox(QMessageBox::Information, LoadStringFromID(6), message, QMessageBox::Ok,
                                page ? page->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->open();
}

}  // namespace

std::function<void(QWidget*, const QString&)> SearchFrame::notice = showNotice;
int SearchFrame::searchWatchdogMs = 20000;

SearchFrame::SearchFrame(QWidget* parent) : QFrame(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("SearchFrame"));
    resize(925, 466);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    // Each step builds on the ones before: buildForm() makes the widgets, CreateWidget() the
    // models and start values, CreateLayout() the empty layouts for the fields, CreateConnection()
    // the handlers. InitText() comes last, so that filling the net mode box reaches
    // OnNetModeChanged(), which sets whether the address fields can be edited.
    buildForm();
    CreateWidget();
    CreateLayout();
    CreateConnection();
    InitText();
}

void SearchFrame::buildForm()
{
    auto label = [this](QWidget* parent, const char* name, const char* initial) {
        auto* l = new QLabel(QString::fromLatin1(initial), parent);
        l->setObjectName(QString::fromLatin1(name));
        QFont f = l->font();
        f.setBold(false);
        l->setFont(f);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    auto edit = [](QWidget* parent, const char* name, int w) {
        auto* e = new QLineEdit(parent);
        e->setObjectName(QString::fromLatin1(name));
        // Pins minimum and maximum alike, so a layout cannot stretch the field; to change the
        // width later both limits have to be moved, as CreateWidget() does.
        e->setFixedSize(w, 25);
        return e;
    };

    m_pHBoxLayout = new QVBoxLayout(this);
    m_pHBoxLayout->setObjectName(QStringLiteral("m_pHBoxLayout"));
    m_pHBoxLayout->setContentsMargins(0, 0, 0, 0);

    stackedWidget = new QStackedWidget(this);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    auto* horizontalLayout = new QHBoxLayout(page);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    m_pNormalView = new CheckBoxTableView(page);
    m_pNormalView->setObjectName(QStringLiteral("m_pNormalView"));
    horizontalLayout->addWidget(m_pNormalView);
    stackedWidget->addWidget(page);
    auto* page2 = new QWidget;
    page2->setObjectName(QStringLiteral("page_2"));
    auto* horizontalLayout2 = new QHBoxLayout(page2);
    horizontalLayout2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout2->setSpacing(0);
    horizontalLayout2->setContentsMargins(0, 0, 0, 0);
    m_pOnvifView = new CheckBoxTableView(page2);
    m_pOnvifView->setObjectName(QStringLiteral("m_pOnvifView"));
    horizontalLayout2->addWidget(m_pOnvifView);
    stackedWidget->addWidget(page2);
    m_pHBoxLayout->addWidget(stackedWidget);

    SearchFrameBottom = new QFrame(this);
    SearchFrameBottom->setObjectName(QStringLiteral("SearchFrameBottom"));
    auto* horizontalLayout3 = new QHBoxLayout(SearchFrameBottom);
    horizontalLayout3->setObjectName(QStringLiteral("horizontalLayout_3"));
    m_pHBoxLayout->addWidget(SearchFrameBottom);

    m_pGroupUserInfo = new QGroupBox(QStringLiteral("GroupBox"), SearchFrameBottom);
    m_pGroupUserInfo->setObjectName(QStringLiteral("m_pGroupUserInfo"));
    m_pLabelUserName = label(m_pGroupUserInfo, "m_pLabelUserName", "UserName");
    m_pEditUserName = new LineEdit(m_pGroupUserInfo, 16);
    m_pEditUserName->setObjectName(QStringLiteral("m_pEditUserName"));
    m_pEditUserName->setFixedSize(60, 25);
    m_pLabelPassword = label(m_pGroupUserInfo, "m_pLabelPassword", "Password");
    m_pEditPassword = new LineEdit(m_pGroupUserInfo, 16);
    m_pEditPassword->setObjectName(QStringLiteral("m_pEditPassword"));
    m_pEditPassword->setFixedSize(60, 25);
    m_pEditPassword->setEchoMode(QLineEdit::Password);
    horizontalLayout3->addWidget(m_pGroupUserInfo);

    m_pGroupDevInfo = new QGroupBox(QStringLiteral("GroupBox"), SearchFrameBottom);
    m_pGroupDevInfo->setObjectName(QStringLiteral("m_pGroupDevInfo"));
    m_pLabelNetWorkMode = label(m_pGroupDevInfo, "m_pLabelNetWorkMode", "Net Mode");
    m_pComNetMode = new QComboBox(m_pGroupDevInfo);
    m_pComNetMode->setObjectName(QStringLiteral("m_pComNetMode"));
    m_pComNetMode->setMinimumSize(50, 25);
    m_pComNetMode->setMaximumSize(60, 25);
    m_pLableIP = label(m_pGroupDevInfo, "m_pLableIP", "IP");
    m_pLableIP->setAlignment(Qt::AlignCenter);
    m_pEditIP = edit(m_pGroupDevInfo, "m_pEditIP", 100);
    m_pLabelMediaPort = label(m_pGroupDevInfo, "m_pLabelMediaPort", "Media Port");
    m_pEditPort = edit(m_pGroupDevInfo, "m_pEditPort", 80);
    m_pEditPort->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_pLabelWebPort = label(m_pGroupDevInfo, "m_pLabelWebPort", "Web Port");
    m_pEditWebPort = new QLineEdit(m_pGroupDevInfo);
    m_pEditWebPort->setObjectName(QStringLiteral("m_pEditWebPort"));
    m_pEditWebPort->setMinimumSize(50, 25);
    m_pEditWebPort->setMaximumSize(60, 25);
    m_pEditWebPort->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_pLabelGateway = label(m_pGroupDevInfo, "m_pLabelGateway", "Geteway");
    m_pEditGateway = edit(m_pGroupDevInfo, "m_pEditGateway", 100);
    m_pLabelNetMask = label(m_pGroupDevInfo, "m_pLabelNetMask", "NetMask");
    m_pEditNetMask = edit(m_pGroupDevInfo, "m_pEditNetMask", 80);
    m_pLabelDNS1 = label(m_pGroupDevInfo, "m_pLabelDNS1", "DNS1");
    m_pLabelDNS1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pEditDNS1 = edit(m_pGroupDevInfo, "m_pEditDNS1", 70);
    m_pEditDNS1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_pLabelDNS2 = label(m_pGroupDevInfo, "m_pLabelDNS2", "DNS2");
    m_pLabelDNS2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pEditDNS2 = edit(m_pGroupDevInfo, "m_pEditDNS2", 70);
    m_pEditDNS2->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    horizontalLayout3->addWidget(m_pGroupDevInfo);

    horizontalLayout3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // Item 2 is the spacer after the two group boxes. As the only item with a stretch factor it
    // takes the spare width and pushes the buttons to the right edge.
    horizontalLayout3->setStretch(2, 1);

    auto* verticalLayout2 = new QVBoxLayout;
    verticalLayout2->setObjectName(QStringLiteral("verticalLayout_2"));
    m_pBtnActivate = new QPushButton(QStringLiteral("Activate"), SearchFrameBottom);
    m_pBtnActivate->setObjectName(QStringLiteral("m_pBtnActivate"));
    m_pBtnActivate->setMinimumSize(72, 25);
    verticalLayout2->addWidget(m_pBtnActivate);
    horizontalLayout3->addLayout(verticalLayout2);

    auto* verticalLayout = new QVBoxLayout;
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    m_pBtnQuery = new QPushButton(QStringLiteral("PushButton"), SearchFrameBottom);
    m_pBtnQuery->setObjectName(QStringLiteral("m_pBtnQuery"));
    m_pBtnQuery->setMinimumSize(72, 25);
    m_pBtnModify = new QPushButton(QStringLiteral("Modify"), SearchFrameBottom);
    m_pBtnModify->setObjectName(QStringLiteral("m_pBtnModify"));
    m_pBtnModify->setMinimumSize(72, 25);
    verticalLayout->addWidget(m_pBtnQuery);
    verticalLayout->addWidget(m_pBtnModify);
    horizontalLayout3->addLayout(verticalLayout);

    setWindowTitle(QStringLiteral("Frame"));
    stackedWidget->setCurrentIndex(0);
    QMetaObject::connectSlotsByName(this);
}

void SearchFrame::CreateWidget()
{
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const int ed = settings->edition;
    m_pEditUserName->setText(settings->defaultUser);
    m_pEditPassword->setText(settings->defaultPassword);

    // Edition 31 keeps the DNS fields on the page. The others hide them, and the port, mask and
    // mode fields get a common width.
    if (ed != 31) {
        for (QWidget* w : {static_cast<QWidget*>(m_pLabelDNS1), static_cast<QWidget*>(m_pLabelDNS2),
                           static_cast<QWidget*>(m_pEditDNS1), static_cast<QWidget*>(m_pEditDNS2)})
            w->hide();
        for (QWidget* w : {static_cast<QWidget*>(m_pEditPort), static_cast<QWidget*>(m_pEditWebPort),
                           static_cast<QWidget*>(m_pEditNetMask), static_cast<QWidget*>(m_pComNetMode)}) {
            // buildForm() pinned the media port and mask fields to 80 and let the web port and
            // mode fields go from 50 to 60, so both limits have to move to reach 100.
            w->setMinimumWidth(100);
            w->setMaximumWidth(100);
        }
    }

    normalModel = new CheckBoxTableModel(m_pNormalView, CheckBoxTableModel::SearchModel, 0);
    if (ed == 42 || ed == 20)
        m_pNormalView->setHttpsModelAndDelegate(normalModel->getTableModel(), 0, 2);
    else
        m_pNormalView->setModelAndDelegate(normalModel->getTableModel(), 0);

    const bool e3453 = ed == 53 || ed == 34;
    const bool e2042 = ed == 20 || ed == 42;
    const int wide = settings->currentLanguage == 2 ? 155 : 120;
    // 0 means that the column keeps the width it has, as column 1 does outside editions 34 and 53.
    auto setWidth = [this](int col, int w) {
        if (w > 0)
            m_pNormalView->setColumnWidth(col, w);
    };
    // The widths come after the model, since a header has no columns to size until the view has
    // one.
    setWidth(0, 80);
    setWidth(1, e3453 ? 160 : 0);
    // In these chains the first test that holds decides: column 2 is 70 wide for edition 42, 220
    // for 34 and 100 for 60.
    setWidth(2, e2042 ? 70 : e3453 ? 220 : 100);
    setWidth(3, e3453 ? 110 : ed == 60 ? 80 : 135);
    setWidth(4, ed == 40 ? 300 : e3453 ? 90 : ed == 60 ? 80 : 130);
    setWidth(5, ed == 45 ? 165 : e3453 ? 90 : 125);
    setWidth(6, 145);
    setWidth(7, ed == 60 ? 220 : e2042 ? wide : 120);
    setWidth(8, ed == 45 ? 140 : e2042 ? wide : 120);
    setWidth(9, 120);
    setWidth(10, 120);
    setWidth(11, ed == 51 ? 200 : 120);
    setWidth(12, e3453 ? 120 : ed == 45 ? 180 : ed == 60 ? 180 : ed == 51 ? 130 : e2042 ? wide : 0);
    setWidth(13, (e3453 || ed == 41) ? 80 : ed == 51 ? 180 : 0);

    onvifModel = new CheckBoxTableModel(m_pOnvifView, CheckBoxTableModel::SearchModel, -1);
    m_pOnvifView->setModelAndDelegate(onvifModel->getTableModel(), -1);
    m_pOnvifView->setColumnWidth(0, 80);
    m_pOnvifView->setColumnWidth(2, e3453 ? 820 : 135);
    m_pOnvifView->setColumnWidth(5, 125);
    m_pOnvifView->setColumnWidth(6, 145);
    for (int c = 7; c <= 11; ++c)
        m_pOnvifView->setColumnWidth(c, 120);
    m_pNormalView->fitColumnsToHeaderTexts();
    m_pOnvifView->fitColumnsToHeaderTexts();

    m_pBtnQuery->hide();
    stackedWidget->setCurrentIndex(0);
    // The handlers go through these two, so they have to change together: an index from one view
    // means nothing to the model of the other.
    currentView = m_pNormalView;
    currentModel = normalModel;
    if (ed == 54) {
        editionstyle::rename({m_pGroupDevInfo, m_pGroupUserInfo}, editionstyle::kGroupInfo);
    }
    m_pBtnActivate->setEnabled(false);
    m_pBtnActivate->hide();
    settings->PushWindowObject(this);
    showOrHideBottomFrame(false);
}

void SearchFrame::CreateLayout()
{
    // The four layouts start empty. Each group box holds a row and a grid, one above the other;
    // resizeEvent() decides which of the two gets the fields, and the other stays empty.
    userRowLayout = new QHBoxLayout;
    devRowLayout = new QHBoxLayout;
    userGridLayout = new QGridLayout;
    devGridLayout = new QGridLayout;
    auto* userBox = new QVBoxLayout(m_pGroupUserInfo);
    userBox->addLayout(userRowLayout);
    userBox->addLayout(userGridLayout);
    auto* devBox = new QVBoxLayout(m_pGroupDevInfo);
    devBox->addLayout(devRowLayout);
    devBox->addLayout(devGridLayout);
}

void SearchFrame::CreateConnection()
{
    // Both views report to the same slots. onClickTableView() tells them apart by currentView and
    // not by the sender.
    for (CheckBoxTableView* view : {m_pNormalView, m_pOnvifView}) {
        connect(view, &QAbstractItemView::clicked, this, &SearchFrame::onClickTableView);
        connect(view, &CheckBoxTableView::headCheckChanged, this, &SearchFrame::onHeadCheckChanged);
        connect(view, &QAbstractItemView::doubleClicked, this, &SearchFrame::OnDoubleClickTableView);
    }
    connect(m_pBtnModify, &QPushButton::clicked, this, &SearchFrame::OnBtnModifyClicked);
    connect(m_pComNetMode, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &SearchFrame::OnNetModeChanged);
    connect(&refreshTimer, &QTimer::timeout, this, &SearchFrame::OnRefreshTimeOut);
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, &SearchFrame::onSearchWatchdog);
    // As a child of the page the writer is deleted with it, and its destructor waits for the pool:
    // deleting the page can take as long as the adds still under way.
    macListWriter = new MacListWriter(this);
    connect(macListWriter, &MacListWriter::finished, this, &SearchFrame::macListWritten);
}

void SearchFrame::InitText()
{
    Singleton<WZAppSetting>::instance()->PushWindowObject(this);
    const int ed = currentEdition();
    m_pLableIP->setText(LoadStringFromID(32));
    m_pLabelMediaPort->setText(LoadStringFromID(33));
    m_pLabelGateway->setText(LoadStringFromID(38));
    m_pLabelNetMask->setText(LoadStringFromID(37));
    m_pLabelUserName->setText(ed == 40 ? QStringLiteral("User Name") : LoadStringFromID(12));
    m_pLabelPassword->setText(LoadStringFromID(13));
    m_pLabelWebPort->setText(LoadStringFromID(42));
    m_pLabelNetWorkMode->setText(LoadStringFromID(54));
    m_pBtnModify->setText(LoadStringFromID(59));
    m_pBtnQuery->setText(LoadStringFromID(139));
    m_pGroupUserInfo->setTitle(LoadStringFromID(46));
    m_pGroupDevInfo->setTitle(LoadStringFromID(47));

    // clear() on a filled box reports index -1, which OnNetModeChanged() ignores. The first
    // addItem() then makes index 0 current, which disables the address fields; for edition 33 the
    // move to index 1 enables them again.
    m_pComNetMode->clear();
    m_pComNetMode->addItem(LoadStringFromID(56), 0);
    // The item data are 0 and 2 while the indexes are 0 and 1. The handlers below go by the index.
    m_pComNetMode->addItem(LoadStringFromID(58), 2);
    m_pComNetMode->setCurrentIndex(ed == 33 ? 1 : 0);

    const QList<QLabel*> fieldLabels = {m_pLabelUserName, m_pLabelPassword, m_pLableIP,      m_pLabelMediaPort,
                                        m_pLabelWebPort,  m_pLabelGateway,  m_pLabelNetMask, m_pLabelNetWorkMode};
    editionstyle::styleInputRow(ed,
                                {m_pLabelUserName, m_pLabelPassword, m_pLableIP, m_pLabelMediaPort, m_pLabelWebPort,
                                 m_pLabelGateway, m_pLabelNetMask, m_pLabelNetWorkMode},
                                {m_pEditIP, m_pEditPort, m_pEditWebPort, m_pEditNetMask, m_pEditGateway,
                                 m_pEditUserName, m_pEditPassword},
                                {m_pComNetMode});
    if (ed != 54)
        editionstyle::paintText({m_pGroupUserInfo, m_pGroupDevInfo}, editionstyle::labelColour(ed));
    if (ed == 53 || ed == 34 || ed == 6) {
        m_pGroupUserInfo->setMinimumHeight(85);
        m_pGroupDevInfo->setMinimumHeight(85);
    }
    if (ed == 40) {
        for (QLabel* l : fieldLabels)
            l->setStyleSheet(QStringLiteral("QLabel{ font: bold;}"));
        // The DNS labels are not in fieldLabels, so they get the bold sheet separately.
        m_pLabelDNS1->setStyleSheet(QStringLiteral("QLabel{ font: bold;}"));
        m_pLabelDNS2->setStyleSheet(QStringLiteral("QLabel{ font: bold;}"));
    }
    // The edition alone decides here. showOrHideBottomFrame() works the same four settings out
    // again when the frame comes up, and then the chosen protocol counts too.
    const bool noMediaPort = ed == 43 || ed == 44;
    m_pEditPort->setEnabled(!noMediaPort);
    m_pLabelMediaPort->setEnabled(!noMediaPort);
    m_pEditPort->setVisible(!noMediaPort);
    m_pLabelMediaPort->setVisible(!noMediaPort);
    showOrHideBottomFrame(false);
}

bool SearchFrame::onvifSearchSelected() const
{
    if (!toolBar || !toolBar->protocolCombo())
        return false;
    // isVisibleTo() asks whether the box is hidden within the tool bar, not whether it is on the
    // screen, so the answer is the same while the window is not shown yet. A hidden box means no
    // ONVIF search, even at index 1.
    return toolBar->protocolCombo()->isVisibleTo(toolBar) && toolBar->protocolCombo()->currentIndex() == 1;
}

void SearchFrame::showOrHideBottomFrame(bool show)
{
    // The port fields are settled below only on the change from hidden to shown. A repeated call
    // must not add the frame to the layout a second time either.
    if (show == bottomShown)
        return;
    bottomShown = show;
    if (show) {
        m_pHBoxLayout->addWidget(SearchFrameBottom);
        SearchFrameBottom->show();
        const bool noPort = onvifSearchSelected() || editionIn({43, 44});
        m_pEditPort->setEnabled(!noPort);
        m_pLabelMediaPort->setEnabled(!noPort);
        m_pEditPort->setVisible(!noPort);
        m_pLabelMediaPort->setVisible(!noPort);
    } else {
        // removeWidget() only gives up the frame's place in the layout. The frame is still a child
        // of the page and would stay on the screen without hide().
        m_pHBoxLayout->removeWidget(SearchFrameBottom);
        SearchFrameBottom->hide();
    }
}

void SearchFrame::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    if (event->size().width() < 1580)
        ShowTwoRowBottomFrame();
    else
        ShowOneRowBottomFrame();
}

void SearchFrame::takeFieldsOutOfLayouts()
{
    // Deletes only the layout items. A widget's item does not own the widget, so the fields remain
    // children of their group boxes and can go into another layout. takeAt(0) moves the rest up
    // and returns null once the layout is empty.
    for (QLayout* l : {static_cast<QLayout*>(userRowLayout), static_cast<QLayout*>(devRowLayout),
                       static_cast<QLayout*>(userGridLayout), static_cast<QLayout*>(devGridLayout)})
        while (QLayoutItem* item = l->takeAt(0))
            delete item;
}

void SearchFrame::ShowOneRowBottomFrame()
{
    // Mode 0 is one row, mode 1 two. A resize that stays on the same side of the limit ends here,
    // so the fields are not taken out and laid anew at each step of a drag.
    if (bottomLayoutMode == 0)
        return;
    bottomLayoutMode = 0;
    takeFieldsOutOfLayouts();
    for (QWidget* w : {static_cast<QWidget*>(m_pLabelUserName), static_cast<QWidget*>(m_pEditUserName),
                       static_cast<QWidget*>(m_pLabelPassword), static_cast<QWidget*>(m_pEditPassword)})
        userRowLayout->addWidget(w);
    QList<QWidget*> dev = {m_pLableIP,      m_pEditIP,      m_pLabelMediaPort,   m_pEditPort,
                           m_pLabelWebPort, m_pEditWebPort, m_pLabelGateway,     m_pEditGateway,
                           m_pLabelNetMask, m_pEditNetMask, m_pLabelNetWorkMode, m_pComNetMode};
    // Elsewhere the DNS fields belong to no layout, which goes unseen because CreateWidget() has
    // hidden them.
    if (currentEdition() == 31)
        dev << m_pLabelDNS1 << m_pEditDNS1 << m_pLabelDNS2 << m_pEditDNS2;
    for (QWidget* w : dev)
        devRowLayout->addWidget(w);
}

void SearchFrame::ShowTwoRowBottomFrame()
{
    if (bottomLayoutMode == 1)
        return;
    bottomLayoutMode = 1;
    takeFieldsOutOfLayouts();
    userGridLayout->addWidget(m_pLabelUserName, 0, 0);
    userGridLayout->addWidget(m_pEditUserName, 0, 1);
    userGridLayout->addWidget(m_pLabelPassword, 1, 0);
    userGridLayout->addWidget(m_pEditPassword, 1, 1);
    const QList<QWidget*> row0 = {m_pLableIP, m_pEditIP, m_pLabelMediaPort, m_pEditPort, m_pLabelWebPort, m_pEditWebPort};
    const QList<QWidget*> row1 = {m_pLabelGateway, m_pEditGateway,      m_pLabelNetMask,
                                  m_pEditNetMask,  m_pLabelNetWorkMode, m_pComNetMode};
    // The length of row0 bounds the index into both lists, so they need the same length. Their
    // order lines the pairs up: column 0 has the IP label above the gateway label, column 1 the
    // fields of both.
    for (int c = 0; c < row0.size(); ++c) {
        devGridLayout->addWidget(row0[c], 0, c);
        devGridLayout->addWidget(row1[c], 1, c);
    }
    if (currentEdition() == 31) {
        devGridLayout->addWidget(m_pLabelDNS1, 0, 6);
        devGridLayout->addWidget(m_pEditDNS1, 0, 7);
        devGridLayout->addWidget(m_pLabelDNS2, 1, 6);
        devGridLayout->addWidget(m_pEditDNS2, 1, 7);
    }
}

// Copies a record into the fields; d must not be null. With setMode, as after a click on a row,
// the mode box and the DNS fields follow the record too. Without it, as after enableWidget(true),
// the mode box stays as it is and the address fields are locked where the record calls for it.
void SearchFrame::fillFieldsFromRecord(DeviceInfo* d, bool setMode)
{
    const SearchDevRsp& r = d->searchRsp;
    const int ed = currentEdition();
    m_pEditIP->setText(fieldText(r.ip));
    if (ed == 43 || ed == 44) {
        if (setMode) {
            m_pEditPort->setEnabled(false);
            m_pEditPort->hide();
        }
    } else {
        // A port of 0 is not shown as a number: edition 60 gets "N/A", the others an empty field.
        m_pEditPort->setText(r.mediaPort != 0 ? QString::number(r.mediaPort)
                             : ed == 60       ? QStringLiteral("N/A")
                                              : QString());
    }
    m_pEditWebPort->setText(QString::number(r.webPort));
    const QString gw = fieldText(r.gateway);
    const QString mask = fieldText(r.netmask);
    m_pEditGateway->setText(ed == 60 ? CheckBoxTableModel::padIP(gw) : gw);
    m_pEditNetMask->setText(ed == 60 ? CheckBoxTableModel::padIP(mask) : mask);
    if (!setMode) {
        // enableWidget() has just enabled these three, so a record with net mode 0 has to lock
        // them again; any other mode leaves them open.
        if (r.netMode == 0) {
            m_pEditIP->setEnabled(false);
            m_pEditGateway->setEnabled(false);
            m_pEditNetMask->setEnabled(false);
        }
        return;
    }
    m_pEditDNS1->setText(fieldText(r.dns1));
    m_pEditDNS2->setText(fieldText(r.dns2));
    const int isStatic = r.netMode != 0 ? 1 : 0;
    // setCurrentIndex() reports only a change. With the index already right OnNetModeChanged()
    // would not run, so the fields are set here; otherwise the change below reaches that slot,
    // which does the same.
    if (m_pComNetMode->currentIndex() == isStatic) {
        m_pEditIP->setEnabled(isStatic);
        m_pEditGateway->setEnabled(isStatic);
        m_pEditNetMask->setEnabled(isStatic);
    } else {
        // With edition 33 at index 1 and a record of net mode 0, the index is set to the value it
        // already has, nothing is reported and the address fields keep their state.
        m_pComNetMode->setCurrentIndex(ed == 33 ? 1 : isStatic);
    }
}

void SearchFrame::onClickTableView(const QModelIndex& index)
{
    if (index != currentView->currentIndex())
        currentView->selectRow(index.row());
    // In edition 20 a click in m_pOnvifView hides the fields; every other click shows them.
    showOrHideBottomFrame(!(currentEdition() == 20 && currentView == m_pOnvifView));
    // Anything but Unchecked counts as several devices, a partly checked head too.
    if (currentView->getHeadCheckState() != Qt::Unchecked) {
        // This block empties the fields only on the change to several devices, so a later click
        // keeps what has been typed. onHeadCheckChanged() shares multiSelect, and once it has set
        // the flag this block is passed over.
        if (!multiSelect) {
            m_pLableIP->setText(LoadStringFromID(45));
            for (QLineEdit* e : {m_pEditIP, m_pEditPort, m_pEditWebPort, m_pEditGateway, m_pEditNetMask, m_pEditDNS1,
                                 m_pEditDNS2})
                e->clear();
            m_pComNetMode->setCurrentIndex(1);
            multiSelect = true;
        }
    } else {
        if (multiSelect) {
            m_pLableIP->setText(LoadStringFromID(32));
            multiSelect = false;
        }
        if (DeviceInfo* d = currentModel->objectPointFromIndex(index))
            fillFieldsFromRecord(d, true);
    }
    // Column 1 opens the web page with one device or several, after the fields are up to date; a
    // null record is turned away by openWebPage().
    if (index.column() == 1)
        openWebPage(currentModel->objectPointFromIndex(index));
}

void SearchFrame::openWebPage(DeviceInfo* d)
{
    if (!d)
        return;
    // The address comes from the network: only an IP literal becomes a URL host.
    const QString ip = fieldText(d->searchRsp.ip);
    if (!parseIPv4(ip))
        return;
    // A checked HTTPS state goes to port 443 whatever webPort says. Otherwise the record's port is
    // used: a webPort of 8080 ends the URL in ":8080".
    const QString url = d->httpsCheckState == Qt::Checked
                            ? QStringLiteral("https://%1:%2").arg(ip, QStringLiteral("443"))
                            : QStringLiteral("http://%1:%2").arg(ip).arg(d->searchRsp.webPort);
    QDesktopServices::openUrl(QUrl(url));
}

void SearchFrame::onHeadCheckChanged(Qt::CheckState state)
{
    // The frame is shown for either checked state but not hidden for Unchecked; then only the
    // label and the flag go back.
    if (state != Qt::Unchecked) {
        showOrHideBottomFrame(true);
        if (!multiSelect) {
            m_pLableIP->setText(LoadStringFromID(45));
            multiSelect = true;
        }
    } else if (multiSelect) {
        m_pLableIP->setText(LoadStringFromID(32));
        multiSelect = false;
    }
    // Happens on each change of the head state, in both directions, so that values shown for one
    // device do not carry over to several. Login and net mode keep what they have.
    for (QLineEdit* e : {m_pEditIP, m_pEditPort, m_pEditWebPort, m_pEditGateway, m_pEditNetMask})
        e->clear();
}

void SearchFrame::OnNetModeChanged(int index)
{
    // -1 means that the box has no current item, as after clear() in InitText(). Passed on, it
    // would count as static, since it is not 0.
    if (index == -1)
        return;
    const bool isStatic = index != 0;
    m_pEditIP->setEnabled(isStatic);
    m_pEditGateway->setEnabled(isStatic);
    m_pEditNetMask->setEnabled(isStatic);
}

void SearchFrame::OnDoubleClickTableView(const QModelIndex&)
{
    if (onvifSearchSelected())
        return;
    emit SearchFrameDoubleClick();
}

void SearchFrame::enableWidget(bool enable)
{
    m_pEditGateway->setEnabled(enable);
    m_pEditIP->setEnabled(enable);
    m_pEditNetMask->setEnabled(enable);
    // The media port stays locked in an ONVIF search even when the other fields are unlocked.
    m_pEditPort->setEnabled(enable && !onvifSearchSelected());
    m_pEditWebPort->setEnabled(enable);
    m_pBtnModify->setEnabled(enable);
    m_pBtnQuery->setEnabled(enable);
    if (toolBar)
        toolBar->setWidgetEnable(enable);
    // Has to follow the lines above, which unlock the address fields whatever the device's mode:
    // the refill locks them again for net mode 0. It also puts the record's values back over what
    // was typed.
    if (enable)
        if (DeviceInfo* d = currentModel->objectPointFromIndex(currentView->currentIndex()))
            fillFieldsFromRecord(d, false);
}
