/*
 * Builds the main window from a title bar, a tool bar and a stack of pages, and ties them
 * together. Tool bar signals arrive in the slots here, which switch the page and hand it the
 * current filter; the filter column depends on the checked button and on the edition. The frame
 * also does its own moving, edge resizing and maximising: a press records the start, the first
 * move picks between moving and resizing, and the release ends it.
 */
#include "MainFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "AutoUpgrade.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "DeveloperPage.h"
#include "DeviceInfoFrame.h"
#include "Edition.h"
#include "ExportExcel.h"
#include "ExtranetsearchFrame.h"
#include "HoverButton.h"
#include "ImportExportFrame.h"
#include "InitialDevice.h"
#include "LoginFrame.h"
#include "OSDConfig.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "SearchFrame.h"
#include "StreamConfigFrame.h"
#include "TitleBarFrame.h"
#include "ToolBarFrame.h"
#include "UpgradeFrame.h"

namespace {

// Width in pixels of the band along the window edge where a drag resizes instead of moving.
constexpr int kEdge = 5;

// One exception to the rule that a column number stays as it is.
struct ColumnMap {
    int from;
    int to;
};

// The first match wins and its result is not mapped again: with {3, 4} and {4, 5}, column 3 gives
// 4 and not 5. A column without an entry comes back unchanged.
int mapColumn(int column, std::initializer_list<ColumnMap> maps)
{
    for (const ColumnMap& m : maps)
        if (m.from == column)
            return m.to;
    return column;
}

bool shownAndChecked(const QAbstractButton* b)
{
    // isVisible is also false while a parent is hidden, so no button counts before the window is
    // shown.
    return b && b->isVisible() && b->isChecked();
}

}  // namespace

MainFrame::MainFrame(QWidget* parent) : QFrame(parent)
{
    borderPen_.setColor(QColor(134, 134, 134, 255));

    // Child widgets receive their own mouse events, so eventFilter needs a filter on the whole
    // application to see them.
    qApp->installEventFilter(this);
    // Without tracking, moves arrive only while a button is held, and the cursor could not change
    // as the mouse passes over the edge.
    setAttribute(Qt::WA_MouseTracking);
    setMinimumSize(1048, 636);

    titleBar_ = new TitleBarFrame(this, true);
    // The areas for dragging and double-clicking read this height, so they grow with the taller
    // bar.
    titleBar_->setFixedHeight(currentEdition() == 2 ? 150 : 50);

    toolBar_ = new ToolBarFrame(this);
    stack_ = new QStackedWidget(this);

    searchFrame_ = new SearchFrame(this);
    upgradeFrame_ = new UpgradeFrame(this);
    loginFrame_ = new LoginFrame(this);
    deviceInfoFrame_ = new DeviceInfoFrame(this);
    importExportFrame_ = new ImportExportFrame(this);
    changePassword_ = new ChangePassword(this);
    exportExcel_ = new ExportExcel(this);
    extranetsearchFrame_ = new ExtranetsearchFrame(this);
    streamConfigFrame_ = new StreamConfigFrame(this);
    osdConfig_ = new OSDConfig(this);
    recoveryDevice_ = new RecoveryDevice(this);
    initialDevice_ = new InitialDevice(this);
    rebootDevice_ = new RebootDevice(this);
    changeDevice_ = new ChangeDevice(this);
    developerPage_ = new DeveloperPage(this);
    autoUpgrade_ = new AutoUpgrade(this);

    // Some pages take the tool bar through a field and others through a setter; the login page
    // gets none.
    searchFrame_->toolBar = toolBar_;
    upgradeFrame_->toolBar = toolBar_;
    deviceInfoFrame_->toolBar = toolBar_;
    importExportFrame_->toolBar = toolBar_;
    changePassword_->toolBar = toolBar_;
    exportExcel_->toolBar = toolBar_;
    extranetsearchFrame_->toolBar = toolBar_;
    streamConfigFrame_->toolBar = toolBar_;
    osdConfig_->toolBar = toolBar_;
    autoUpgrade_->toolBar = toolBar_;
    recoveryDevice_->setMainToolBar(toolBar_);
    initialDevice_->setMainToolBar(toolBar_);
    rebootDevice_->setMainToolBar(toolBar_);
    changeDevice_->setMainToolBar(toolBar_);
    developerPage_->setMainToolBar(toolBar_);

    // Hands the search page pointers to other pages, so they must all have been created by now.
    searchFrame_->SetUpgradeAndDeviceInfoFrame(upgradeFrame_, deviceInfoFrame_, importExportFrame_, changePassword_,
                                               exportExcel_, streamConfigFrame_, osdConfig_, recoveryDevice_,
                                               initialDevice_, rebootDevice_, changeDevice_, developerPage_,
                                               autoUpgrade_);
    // Column 1 belongs to the first entry of the filter combo, index 0 plus 1.
    searchFrame_->setFilterCol(1);

    // Each page sits at the slot of its constant, which makes the stack index equal to that
    // constant. A new constant needs an entry here, or its slot stays null.
    const QWidget* pages[PageCount] = {};
    pages[PageSearch] = searchFrame_;
    pages[PageUpgrade] = upgradeFrame_;
    pages[PageLogin] = loginFrame_;
    pages[PageDeviceInfo] = deviceInfoFrame_;
    pages[PageImportExport] = importExportFrame_;
    pages[PageExportExcel] = exportExcel_;
    pages[PageExtranetSearch] = extranetsearchFrame_;
    pages[PageChangePassword] = changePassword_;
    pages[PageStreamConfig] = streamConfigFrame_;
    pages[PageOSDConfig] = osdConfig_;
    pages[PageRecoveryDevice] = recoveryDevice_;
    pages[PageInitialDevice] = initialDevice_;
    pages[PageRebootDevice] = rebootDevice_;
    pages[PageChangeDevice] = changeDevice_;
    pages[PageDeveloper] = developerPage_;
    pages[PageAutoUpgrade] = autoUpgrade_;
    // Rising order matters: insertWidget appends when the index is past the end, so pages inserted
    // out of order could land at other indexes. The stack also becomes the parent of each page.
    for (int i = 0; i < PageCount; ++i)
        stack_->insertWidget(i, const_cast<QWidget*>(pages[i]));
    stack_->setCurrentIndex(PageSearch);

    // eventFilter compares the clicked object with these four sliders.
    chnSldX_ = osdConfig_->getChnSldX();
    chnSldY_ = osdConfig_->getChnSldY();
    dateSldX_ = osdConfig_->getDateSldX();
    dateSldY_ = osdConfig_->getDateSldY();

    searchFrame_->SearchOnLineDevice();

    // ShowNormalOrMax flips the state and the first showEvent flips it again, so in these editions
    // the second call undoes this one.
    if (editionIn({20, 40}))
        ShowNormalOrMax();

    auto* inner = new QVBoxLayout;
    inner->setSpacing(0);
    inner->setContentsMargins(10, 0, 10, 10);
    inner->addWidget(toolBar_);
    inner->addWidget(stack_);
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(titleBar_);
    outer->addLayout(inner);

    // Connected last, so signals sent while the parts are being set up reach no slot of this
    // window.
    CreateConnection();
}

void MainFrame::CreateConnection()
{
    connect(titleBar_, &TitleBarFrame::CloseRequest, this, &MainFrame::OnCloseReponse);
    connect(titleBar_, &TitleBarFrame::MinReqest, this, &MainFrame::OnMinResponse);
    connect(titleBar_, &TitleBarFrame::Restore, this, &MainFrame::OnRestoreResponse);
    connect(toolBar_, &ToolBarFrame::SearchRequest, this, &MainFrame::OnSearchponse);
    connect(toolBar_, &ToolBarFrame::UpgradeRequest, this, &MainFrame::OnUpgradeResponse);
    connect(toolBar_, &ToolBarFrame::ConfigRequest, this, &MainFrame::OnConfigRequest);
    connect(toolBar_, &ToolBarFrame::DeviceInfoRequest, this, &MainFrame::OnDeviceInfoRequest);
    connect(toolBar_, &ToolBarFrame::ImportExportRequest, this, &MainFrame::OnImportExportRequest);
    connect(toolBar_, &ToolBarFrame::ChangePasswordRequest, this, &MainFrame::OnChangePasswordRequest);
    connect(toolBar_, &ToolBarFrame::ExportExcelRequest, this, &MainFrame::OnExportExcelRequest);
    connect(toolBar_, &ToolBarFrame::ExtranetSearchRequest, this, &MainFrame::OnExtranetsearchRequest);
    connect(toolBar_, &ToolBarFrame::StreamConfigRequest, this, &MainFrame::OnStreamConfigRequest);
    connect(toolBar_, &ToolBarFrame::OSDConfigRequest, this, &MainFrame::OnOSDConfigRequest);
    connect(toolBar_, &ToolBarFrame::FilterIndexChangedRequest, this, &MainFrame::OnFilterIndexChangedResponse);
    connect(toolBar_, &ToolBarFrame::FilterTextChangedRequest, this, &MainFrame::OnFilterTextChangedResponse);
    connect(toolBar_, &ToolBarFrame::ProtocolIndexChangedRequest, this, &MainFrame::OnProtocolIndexChangedResponse);
    connect(searchFrame_, &SearchFrame::SearchFrameDoubleClick, this, &MainFrame::OnSearchFrameDoubleClick);
    connect(toolBar_, &ToolBarFrame::RecoveryDeviceRequest, this, &MainFrame::OnRecoveryDeviceRequest);
    connect(toolBar_, &ToolBarFrame::InitialDeviceRequest, this, &MainFrame::OnInitialDeviceRequest);
    connect(toolBar_, &ToolBarFrame::RebootDeviceRequest, this, &MainFrame::OnRebootDeviceRequest);
    connect(toolBar_, &ToolBarFrame::ChangeDeviceRequest, this, &MainFrame::OnChangeDeviceRequest);
    connect(toolBar_, &ToolBarFrame::DeveloperPageRequest, this, &MainFrame::OnDeveloperPageRequest);
    connect(toolBar_, &ToolBarFrame::AutoUpgradePageRequest, this, &MainFrame::OnAutoUpgradePageRequest);
    connect(toolBar_, &ToolBarFrame::OnClickHoverFirstRequest, this, &MainFrame::OnClickHoverFirstResponse);
    connect(toolBar_, &ToolBarFrame::OnClickHoverSecondRequest, this, &MainFrame::OnClickHoverSecondResponse);
    connect(toolBar_, &ToolBarFrame::OnClickHoverThirdRequest, this, &MainFrame::OnClickHoverThirdResponse);
}

QWidget* MainFrame::page(int index) const
{
    return stack_->widget(index);
}

// Calls f with the typed page at a stack index; the login page takes no filter.
#define JT_FOR_FILTER_PAGE(index, f)                                  \
    switch (index) {                                                  \
    case PageSearch: f(searchFrame_); break;                          \
    case PageUpgrade: f(upgradeFrame_); break;                        \
    case PageDeviceInfo: f(deviceInfoFrame_); break;                  \
    case PageImportExport: f(importExportFrame_); break;              \
    case PageExportExcel: f(exportExcel_); break;                     \
    case PageExtranetSearch: f(extranetsearchFrame_); break;          \
    case PageChangePassword: f(changePassword_); break;               \
    case PageStreamConfig: f(streamConfigFrame_); break;              \
    case PageOSDConfig: f(osdConfig_); break;                         \
    case PageRecoveryDevice: f(recoveryDevice_); break;               \
    case PageInitialDevice: f(initialDevice_); break;                 \
    case PageRebootDevice: f(rebootDevice_); break;                   \
    case PageChangeDevice: f(changeDevice_); break;                   \
    case PageDeveloper: f(developerPage_); break;                     \
    case PageAutoUpgrade: f(autoUpgrade_); break;                     \
    default: break;                                                   \
    }

void MainFrame::setPageFilterColumn(int index, int column)
{
    // The generic lambda is compiled once per page type, so the pages need no common base class
    // with a setFilterCol. An index without a case, such as the login page or -1, is ignored.
    const auto apply = [column](auto* p) { p->setFilterCol(column); };
    JT_FOR_FILTER_PAGE(index, apply)
}

void MainFrame::setPageFilterText(int index, const QString& text)
{
    const auto apply = [&text](auto* p) { p->setFilterString(text); };
    JT_FOR_FILTER_PAGE(index, apply)
}

#undef JT_FOR_FILTER_PAGE

// Turns the combo position into a column number for the page whose button is checked. The maps
// skip columns that the combo does not offer, and these differ by edition. The buttons are tried
// in the order below, and the first one both visible and checked decides.
int MainFrame::filterColumnForPage(ToolBarFrame* tb) const
{
    using TB = ToolBarFrame;
    const int column = tb->filterCombo()->currentIndex() + 1;
    const auto on = [tb](int button) { return shownAndChecked(tb->pageButton(button)); };

    // The fourth combo entry has index 3 and so column 4: editions 40, 43 and 44 turn it into 6,
    // the others into 5.
    if (on(TB::BtnSearch))
        return editionIn({40, 43, 44}) ? mapColumn(column, {{3, 4}, {4, 6}, {5, 7}})
                                : mapColumn(column, {{3, 4}, {4, 5}, {5, 7}});
    if (on(TB::BtnUpgrade)) {
        if (editionIn({43, 44}))
            return mapColumn(column, {{3, 4}, {4, 6}});
        // Only the fifth entry moves here, from column 5 to 6; the first four match the table
        // directly.
        if (editionIn({40}))
            return mapColumn(column, {{5, 6}});
        return column;
    }
    if (on(TB::BtnExportExcel)) {
        if (editionIn({0, 23, 29, 58, 59, 60, 61}))
            return mapColumn(column, {{3, 4}, {4, 5}, {5, 7}});
        if (editionIn({43, 44}))
            return mapColumn(column, {{2, 3}, {3, 4}, {4, 6}});
        return column;
    }
    if (on(TB::BtnStreamConfig))
        return editionIn({43, 44}) ? mapColumn(column, {{2, 3}, {3, 4}}) : column;
    if (on(TB::BtnInitialDevice)) {
        if (editionIn({43, 44}))
            return mapColumn(column, {{3, 4}, {4, 5}});
        // Column 1 stays and 2 to 5 all move up by one, so column 2 is never chosen for this
        // edition.
        if (editionIn({46}))
            return mapColumn(column, {{2, 3}, {3, 4}, {4, 5}, {5, 6}});
        return column;
    }
    if (on(TB::BtnExtranetSearch)) {
        if (editionIn({43, 44}))
            return mapColumn(column, {{3, 4}, {4, 6}});
        if (editionIn({23}))
            return mapColumn(column, {{3, 4}, {4, 5}, {5, 7}});
        return column;
    }
    if (on(TB::BtnChangeDevice))
        return editionIn({40}) ? mapColumn(column, {{4, 5}}) : column;
    // These four pages share one map. Pages not tested anywhere above or here keep the plain
    // column.
    for (int b : {TB::BtnChangePassword, TB::BtnImportExport, TB::BtnOSDConfig, TB::BtnRebootDevice})
        if (on(b))
            return editionIn({43, 44}) ? mapColumn(column, {{3, 4}, {4, 5}}) : column;
    return column;
}

// Finds the page that should receive a filter change. It goes by the checked tool bar button, not
// by the stack's current index, and returns -1 when no page takes the filter.
int MainFrame::filterTargetIndex() const
{
    using TB = ToolBarFrame;
    static const struct {
        int button;
        int page;
    } order[] = {
        {TB::BtnSearch, PageSearch},
        {TB::BtnUpgrade, PageUpgrade},
        {TB::BtnDeviceInfo, PageDeviceInfo},
        {TB::BtnImportExport, PageImportExport},
        {TB::BtnChangePassword, PageChangePassword},
        {TB::BtnExportExcel, PageExportExcel},
        {TB::BtnExtranetSearch, PageExtranetSearch},
        {TB::BtnStreamConfig, PageStreamConfig},
        {TB::BtnOSDConfig, PageOSDConfig},
        {TB::BtnRecoveryDevice, PageRecoveryDevice},
        {TB::BtnRebootDevice, PageRebootDevice},
        {TB::BtnChangeDevice, PageChangeDevice},
        {TB::BtnDeveloperPage, PageDeveloper},
        {TB::BtnInitialDevice, PageInitialDevice},
        {TB::BtnAutoUpgrade, PageAutoUpgrade},
    };
    for (const auto& o : order)
        if (shownAndChecked(toolBar_->pageButton(o.button)))
            return o.page;
    // The hover button stands for several pages, so its checked choice decides. Choice 0 leads to
    // the login page, which has no filter, and therefore ends in -1.
    HoverButton* hover = toolBar_->hoverButton();
    if (shownAndChecked(hover)) {
        const int choice = hover->getCurrentCheckedIndex();
        if (choice == 2)
            return PageOSDConfig;
        if (choice == 1)
            return PageStreamConfig;
    }
    return -1;
}

void MainFrame::hideProtocolSelector()
{
    toolBar_->protocolLabel()->hide();
    toolBar_->protocolCombo()->hide();
}

// Common path for pages with a filter. Filter changes are sent to one page at a time, so a page
// that was in the background may hold an old filter and gets the current one here.
void MainFrame::showPage(int index)
{
    stack_->setCurrentIndex(index);
    hideProtocolSelector();
    toolBar_->StreamConfigFiter(index == PageStreamConfig);
    // The column follows the checked button and not index, so the button must be checked before
    // this runs.
    setPageFilterColumn(index, filterColumnForPage(toolBar_));
    setPageFilterText(index, toolBar_->filterEdit()->text());
}

void MainFrame::OnCloseReponse(int)
{
    close();
}

void MainFrame::OnMinResponse()
{
    showMinimized();
}

void MainFrame::OnRestoreResponse()
{
    ShowNormalOrMax();
}

void MainFrame::OnSearchponse()
{
    // The search page does not go through showPage, because that would hide the protocol selector,
    // which the editions listed here show on this page.
    if (shownAndChecked(toolBar_->pageButton(ToolBarFrame::BtnSearch))) {
        stack_->setCurrentIndex(PageSearch);
        if (editionIn({13, 20, 26, 34, 36, 37, 38, 39, 42, 53})) {
            toolBar_->protocolLabel()->show();
            toolBar_->protocolCombo()->show();
        }
        toolBar_->StreamConfigFiter(false);
        searchFrame_->setFilterCol(filterColumnForPage(toolBar_));
        searchFrame_->setFilterString(toolBar_->filterEdit()->text());
    }
    // Outside the condition: a request starts a search even when the search button is not the
    // checked one, and the visible page then stays.
    searchFrame_->SearchOnLineDevice();
}

void MainFrame::OnUpgradeResponse() { showPage(PageUpgrade); }
void MainFrame::OnDeviceInfoRequest() { showPage(PageDeviceInfo); }
void MainFrame::OnImportExportRequest() { showPage(PageImportExport); }
void MainFrame::OnChangePasswordRequest() { showPage(PageChangePassword); }
void MainFrame::OnExportExcelRequest() { showPage(PageExportExcel); }
void MainFrame::OnExtranetsearchRequest() { showPage(PageExtranetSearch); }
void MainFrame::OnStreamConfigRequest() { showPage(PageStreamConfig); }
void MainFrame::OnOSDConfigRequest() { showPage(PageOSDConfig); }
void MainFrame::OnRecoveryDeviceRequest() { showPage(PageRecoveryDevice); }
void MainFrame::OnInitialDeviceRequest() { showPage(PageInitialDevice); }
void MainFrame::OnRebootDeviceRequest() { showPage(PageRebootDevice); }
void MainFrame::OnChangeDeviceRequest() { showPage(PageChangeDevice); }
void MainFrame::OnDeveloperPageRequest() { showPage(PageDeveloper); }
void MainFrame::OnAutoUpgradePageRequest() { showPage(PageAutoUpgrade); }

// The login page takes no filter, so this sets the page directly and then lets the login page
// announce itself through its own signal.
void MainFrame::OnConfigRequest()
{
    stack_->setCurrentIndex(PageLogin);
    hideProtocolSelector();
    emit loginFrame_->IsLoginFrame();
}

void MainFrame::OnClickHoverFirstResponse() { OnConfigRequest(); }
void MainFrame::OnClickHoverSecondResponse() { OnStreamConfigRequest(); }
void MainFrame::OnClickHoverThirdResponse() { OnOSDConfigRequest(); }

void MainFrame::IsLoginframe()
{
    if (stack_->currentIndex() == PageLogin)
        emit ToLoginFrame();
}

void MainFrame::OnFilterIndexChangedResponse()
{
    const int column = filterColumnForPage(toolBar_);
    // A target of -1 matches no page, and the change is then dropped; showPage applies it at the
    // next switch.
    setPageFilterColumn(filterTargetIndex(), column);
}

void MainFrame::OnFilterTextChangedResponse()
{
    setPageFilterText(filterTargetIndex(), toolBar_->filterEdit()->text());
}

void MainFrame::OnProtocolIndexChangedResponse()
{
    const int index = toolBar_->protocolCombo()->currentIndex();
    // The tool bar changes only while the search button is checked, but the search page is told of
    // the new protocol in either case and gets its filter again.
    if (shownAndChecked(toolBar_->pageButton(ToolBarFrame::BtnSearch)))
        toolBar_->showOtherButton(index == 0);
    searchFrame_->OnProtocolTypeChangedResponce(index);
    searchFrame_->setFilterCol(filterColumnForPage(toolBar_));
    searchFrame_->setFilterString(toolBar_->filterEdit()->text());
}

void MainFrame::OnSearchFrameDoubleClick()
{
    if (!searchFrame_ || !toolBar_)
        return;
    QString user;
    QString password;
    searchFrame_->GetUserAndPassword(user, password);
    DeviceInfo* device = searchFrame_->GetCurrentSelDevice();
    // Without a selected device nothing has been changed yet, so the current page and button stay.
    if (!device)
        return;
    if (currentEdition() == 33)
        toolBar_->SetManualClickExtConfig();
    else
        toolBar_->SetManualClickConfig();
    // The login page is filled before the request goes out, so it already holds the device and its
    // credentials when it comes to the front.
    loginFrame_->UpdateDeviceInfo(device);
    loginFrame_->SetUserAndPassword(user, password);
    // Emitted on the tool bar's behalf, so the page switch takes the same route through
    // OnConfigRequest as a request from the tool bar.
    emit toolBar_->ConfigRequest();
}

// Switches between a window filling the screen and the saved size. The state is kept in maximised_
// and not in Qt's window state, so each call flips it.
void MainFrame::ShowNormalOrMax()
{
    const bool wasMaximised = maximised_;
    maximised_ = !maximised_;
    if (wasMaximised) {
        setGeometry(savedGeometry_);
        // Only the size is really restored; the position is replaced by the centre. On a desktop
        // of 1920 by 1080, a window of 1048 by 636 goes to 436, 222.
        const QRect desktop = QApplication::desktop()->geometry();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
        return;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    const int screen = QApplication::desktop()->screenNumber(this);
    const QRect primary = QGuiApplication::primaryScreen()->availableGeometry();
    QRect area;
    QSize minimum;
    // An unknown or first screen uses the primary one. There the minimum is 0.6 of the area, so
    // 1920 by 1040 gives 1152 by 624; on another screen it is half of the primary's area.
    if (screens.size() <= 1 || screen <= 0 || screen >= screens.size()) {
        area = primary;
        minimum = QSize(int(area.width() * 0.6), int(area.height() * 0.6));
    } else {
        area = screens.at(screen)->availableGeometry();
        minimum = QSize(int(primary.width() * 0.5), int(primary.height() * 0.5));
    }
    // Both limits must be set before setGeometry, which cuts the new size to them; an old maximum
    // from a smaller screen would keep the window from filling this one.
    if (maximumSize() != area.size())
        setMaximumSize(area.size());
    setMinimumSize(minimum);
    // Taken after the new minimum, which may already have enlarged the window, and before the
    // window is spread over the area.
    savedGeometry_ = geometry();
    setGeometry(area);
}

QRect MainFrame::innerRect() const
{
    // Both corners belong to the rectangle: at a width of 100 it runs from 5 to 94, leaving 5
    // pixels on each side.
    return QRect(QPoint(kEdge, kEdge), QPoint(width() - kEdge - 1, height() - kEdge - 1));
}

// Expects a point outside innerRect. Between the top and bottom bands it only tells left from not
// left, so a point in the middle of the window would count as the right edge.
MainFrame::ResizeRegion MainFrame::getResizeRegion(QPoint p) const
{
    const int x = p.x();
    const int y = p.y();
    if (y <= kEdge)
        return x < kEdge + 1 ? RegionTopLeft : x < width() - kEdge ? RegionTop : RegionTopRight;
    if (y < height() - kEdge)
        return x < kEdge + 1 ? RegionLeft : RegionRight;
    return x < kEdge + 1 ? RegionBottomLeft : x < width() - kEdge ? RegionBottom : RegionBottomRight;
}

void MainFrame::setResizeCursor(ResizeRegion region)
{
    Qt::CursorShape shape = Qt::SizeBDiagCursor;
    switch (region) {
    case RegionTop:
    case RegionBottom: shape = Qt::SizeVerCursor; break;
    case RegionRight:
    case RegionLeft: shape = Qt::SizeHorCursor; break;
    case RegionBottomRight:
    case RegionTopLeft: shape = Qt::SizeFDiagCursor; break;
    default: shape = Qt::SizeBDiagCursor; break;
    }
    setCursor(shape);
    // Lets eventFilter know that an arrow has to be put back once the mouse is inside.
    resizeCursorShown_ = true;
}

void MainFrame::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(borderPen_);
    // A one-pixel outline reaches one pixel beyond the given width and height, so 1 is taken off
    // to keep the right and bottom lines visible.
    painter.drawRect(0, 0, width() - 1, height() - 1);
}

void MainFrame::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // Later show events, such as the one after minimising, must not flip the size again.
    if (firstShow_) {
        ShowNormalOrMax();
        firstShow_ = false;
    }
}

void MainFrame::leaveEvent(QEvent* event)
{
    // During a resize the mouse can run ahead of the edge and leave the window; the cursor then
    // stays until the button is released.
    if (!resizing_) {
        setCursor(Qt::ArrowCursor);
        resizeCursorShown_ = false;
    }
    QFrame::leaveEvent(event);
}

void MainFrame::mousePressEvent(QMouseEvent* event)
{
    pressed_ = true;
    pressPos_ = event->pos();
    // Drags are measured in global coordinates, because local ones shift as the window itself
    // moves.
    pressGlobalPos_ = event->globalPos();
    pressWindowPos_ = pos();
}

void MainFrame::mouseReleaseEvent(QMouseEvent*)
{
    pressed_ = false;
    resizing_ = false;
    moving_ = false;
    setCursor(Qt::ArrowCursor);
    resizeCursorShown_ = false;
}

void MainFrame::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    if (!pressed_) {
        if (innerRect().contains(pos)) {
            setCursor(Qt::ArrowCursor);
            resizeCursorShown_ = false;
        } else {
            // The region is set only while no button is down, so it stays fixed for the whole drag
            // that follows.
            resizeRegion_ = getResizeRegion(pos);
            setResizeCursor(resizeRegion_);
        }
        return;
    }
    // The first move after a press chooses between resizing and moving, and that choice holds
    // until the release.
    if (!moving_ && !resizing_) {
        if (!innerRect().contains(pos)) {
            // Start size for the drag; resizeFromEdge works out each step from it.
            savedGeometry_ = geometry();
            resizing_ = true;
        } else if (pos.y() >= kEdge && pos.y() <= titleBar_->height() - 1) {
            moving_ = true;
        } else {
            return;
        }
    }
    // The window follows the cursor's displacement; placing it at "cursor minus press point"
    // would make it jump by the platform frame as the drag starts.
    if (moving_)
        move(pressWindowPos_ + (event->globalPos() - pressGlobalPos_));
    else
        resizeFromEdge(event->globalPos());
}

// Each step is worked out from the start of the drag, so refused steps leave no error behind. A
// drag at the top or left must also move the window to hold the opposite edge still: at height 636
// and y 100, a dy of -20 gives height 656 and y 80, and the bottom stays at 736.
void MainFrame::resizeFromEdge(QPoint g)
{
    const int dx = g.x() - pressGlobalPos_.x();
    const int dy = g.y() - pressGlobalPos_.y();
    const int W = savedGeometry_.width();
    const int H = savedGeometry_.height();
    // Qt would stop the size at the minimum, but the move after it would go on and push the window
    // along, so such a step is refused as a whole.
    const bool tooShort = H - dy <= minimumHeight();
    const bool tooNarrow = W - dx <= minimumWidth();
    switch (resizeRegion_) {
    case RegionTop:
        if (tooShort)
            return;
        resize(width(), H - dy);
        move(x(), pressWindowPos_.y() + dy);
        break;
    case RegionTopRight:
        if (tooShort)
            return;
        resize(W + dx, H - dy);
        move(x(), pressWindowPos_.y() + dy);
        break;
    // Dragging the right or bottom edge leaves the position alone, so Qt's own limit on the size
    // is enough.
    case RegionRight: resize(W + dx, height()); break;
    case RegionBottomRight: resize(W + dx, H + dy); break;
    case RegionBottom: resize(width(), H + dy); break;
    case RegionBottomLeft:
        if (tooNarrow)
            return;
        resize(W - dx, H + dy);
        move(pressWindowPos_.x() + dx, y());
        break;
    case RegionLeft:
        if (tooNarrow)
            return;
        resize(W - dx, height());
        move(pressWindowPos_.x() + dx, y());
        break;
    case RegionTopLeft:
        if (tooNarrow || tooShort)
            return;
        resize(W - dx, H - dy);
        move(pressWindowPos_ + QPoint(dx, dy));
        break;
    default: break;
    }
}

void MainFrame::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint p = event->pos();
    // The title bar starts at the frame's top left corner because the outer layout has no margins,
    // so the point can be compared with the bar's size. The edge band is left out.
    if (event->button() == Qt::LeftButton && p.x() >= kEdge && p.x() <= titleBar_->width() - kEdge - 1 &&
        p.y() >= kEdge && p.y() <= titleBar_->height() - 1) {
        if (editionIn({20, 34, 42, 53}))
            emit Doubleclicked();
        ShowNormalOrMax();
    }
    event->ignore();
}

bool MainFrame::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseMove) {
        // Once the mouse has passed from the edge onto a child, this frame may get no further
        // moves, so the arrow is restored from here.
        if (resizeCursorShown_ && !resizing_ &&
            innerRect().contains(static_cast<QMouseEvent*>(event)->pos())) {
            setCursor(Qt::ArrowCursor);
            resizeCursorShown_ = false;
        }
    } else if (type == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton &&
            (watched == chnSldX_ || watched == chnSldY_ || watched == dateSldX_ || watched == dateSldY_)) {
            auto* slider = static_cast<QSlider*>(watched);
            // Guards the division below against a slider that has no width yet.
            if (slider->width() > 0) {
                const double span = slider->maximum() - slider->minimum();
                // Makes the slider jump to the clicked spot: with a width of 200 and a range of 0
                // to 100, a click at x 50 gives 25. Fractions are cut off.
                const int value = int(slider->minimum() + (double(me->pos().x()) / slider->width()) * span);
                if (value != slider->value())
                    slider->setValue(value);
            }
        }
    }
    // The event is passed on, so the slider still handles the press itself, now with its handle
    // near the mouse.
    return QFrame::eventFilter(watched, event);
}
