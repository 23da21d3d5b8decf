/*
 * Declares a window that handles its own moving, edge resizing and maximising as well as page
 * changes. Requests reach it as slots, and a page is named by its index in one stack, through an
 * enum that callers share. A drag spans several mouse events, so its start points, mode and edge
 * are kept in members between them.
 */
#pragma once

#include <QFrame>
#include <QPen>
#include <QPoint>
#include <QRect>

// Only pointers to these classes appear here, so their names are enough. Code that calls a member
// through such a pointer, or passes it on as a QWidget*, must include the class's own header.
class AutoUpgrade;
class ChangeDevice;
class ChangePassword;
class DeveloperPage;
class DeviceInfoFrame;
class ExportExcel;
class ExtranetsearchFrame;
class ImportExportFrame;
class InitialDevice;
class LoginFrame;
class OSDConfig;
class QSlider;
class QStackedWidget;
class RebootDevice;
class RecoveryDevice;
class SearchFrame;
class StreamConfigFrame;
class TitleBarFrame;
class ToolBarFrame;
class UpgradeFrame;

// The tool's one top-level window: header, tool bar and the stack of sixteen pages.
class MainFrame : public QFrame {
    Q_OBJECT
public:
    // Parts of the 5-pixel edge band, clockwise from the top edge.
    enum ResizeRegion {
        RegionNone = 0,
        // Counting from 1 gives the edges odd values and the corners even ones: top is 1, top
        // right 2, left 7, top left 8.
        RegionTop,
        RegionTopRight,
        RegionRight,
        RegionBottomRight,
        RegionBottom,
        RegionBottomLeft,
        RegionLeft,
        RegionTopLeft,
    };

    // Stack indexes of the pages.
    enum PageIndex {
        // QStackedWidget numbers pages from 0 in the order they are added, so that order must
        // match this list. A page put in the middle moves all later indexes.
        PageSearch = 0,
        PageUpgrade,
        PageLogin,
        PageDeviceInfo,
        PageImportExport,
        PageExportExcel,
        PageExtranetSearch,
        PageChangePassword,
        PageStreamConfig,
        PageOSDConfig,
        PageRecoveryDevice,
        PageInitialDevice,
        PageRebootDevice,
        PageChangeDevice,
        PageDeveloper,
        PageAutoUpgrade,
        // One past the last index: PageAutoUpgrade is 15, so this is 16. It must stay last to
        // remain the count.
        PageCount,
    };

    explicit MainFrame(QWidget* parent = nullptr);

    void ShowNormalOrMax();
    void IsLoginframe();

    ResizeRegion getResizeRegion(QPoint point) const;
    void setResizeCursor(ResizeRegion region);
    int filterColumnForPage(ToolBarFrame* toolBar) const;
    // Stack index of the page that takes filter changes now, -1 for none.
    int filterTargetIndex() const;

    TitleBarFrame* titleBar() const { return titleBar_; }
    ToolBarFrame* toolBar() const { return toolBar_; }
    QStackedWidget* pageStack() const { return stack_; }
    QWidget* page(int index) const;
    // The window's own flag, separate from Qt's isMaximized(), which reports the window state Qt
    // knows.
    bool isMaximised() const { return maximised_; }
    QRect savedGeometry() const { return savedGeometry_; }
    bool resizeCursorShown() const { return resizeCursorShown_; }
    bool isMoving() const { return moving_; }
    bool isResizing() const { return resizing_; }

signals:
    void ToLoginFrame();
    void Doubleclicked();

public slots:
    void OnCloseReponse(int);
    void OnMinResponse();
    void OnRestoreResponse();
    void OnSearchponse();
    void OnUpgradeResponse();
    void OnConfigRequest();
    void OnDeviceInfoRequest();
    void OnImportExportRequest();
    void OnChangePasswordRequest();
    void OnExportExcelRequest();
    void OnExtranetsearchRequest();
    void OnStreamConfigRequest();
    void OnOSDConfigRequest();
    void OnSearchFrameDoubleClick();
    void OnFilterIndexChangedResponse();
    void OnFilterTextChangedResponse();
    void OnProtocolIndexChangedResponse();
    void OnRecoveryDeviceRequest();
    void OnInitialDeviceRequest();
    void OnRebootDeviceRequest();
    void OnChangeDeviceRequest();
    void OnDeveloperPageRequest();
    void OnAutoUpgradePageRequest();
    void OnClickHoverFirstResponse();
    void OnClickHoverSecondResponse();
    void OnClickHoverThirdResponse();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Unless mouse tracking is on, Qt sends move events only while a button is held.
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    // Sees events only of objects that had this window installed as their filter; returning true
    // stops the event there.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateConnection();
    void showPage(int index);
    void setPageFilterColumn(int index, int column);
    void setPageFilterText(int index, const QString& text);
    void hideProtocolSelector();
    QRect innerRect() const;
    // Screen coordinates stay put when a drag on the top or left edge shifts the window's origin;
    // window coordinates would shift with it.
    void resizeFromEdge(QPoint globalPos);

    // No destructor is declared, so these plain pointers delete nothing; the widgets rely on Qt's
    // parent-child ownership to be freed.
    TitleBarFrame* titleBar_ = nullptr;
    ToolBarFrame* toolBar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    SearchFrame* searchFrame_ = nullptr;
    UpgradeFrame* upgradeFrame_ = nullptr;
    DeviceInfoFrame* deviceInfoFrame_ = nullptr;
    ImportExportFrame* importExportFrame_ = nullptr;
    ChangePassword* changePassword_ = nullptr;
    ExportExcel* exportExcel_ = nullptr;
    ExtranetsearchFrame* extranetsearchFrame_ = nullptr;
    LoginFrame* loginFrame_ = nullptr;
    StreamConfigFrame* streamConfigFrame_ = nullptr;
    OSDConfig* osdConfig_ = nullptr;
    RecoveryDevice* recoveryDevice_ = nullptr;
    InitialDevice* initialDevice_ = nullptr;
    RebootDevice* rebootDevice_ = nullptr;
    ChangeDevice* changeDevice_ = nullptr;
    DeveloperPage* developerPage_ = nullptr;
    AutoUpgrade* autoUpgrade_ = nullptr;
    QSlider* chnSldX_ = nullptr;
    QSlider* chnSldY_ = nullptr;
    QSlider* dateSldX_ = nullptr;
    QSlider* dateSldY_ = nullptr;
    QPen borderPen_;
    bool maximised_ = false;
    QRect savedGeometry_;
    // Qt sends a show event each time the window is shown again, not just once.
    bool firstShow_ = true;
    bool pressed_ = false;
    bool resizing_ = false;
    bool moving_ = false;
    // A default QPoint is (0, 0), a valid position, so the points alone cannot tell whether a
    // button is down.
    QPoint pressPos_;
    QPoint pressGlobalPos_;
    QPoint pressWindowPos_;
    ResizeRegion resizeRegion_ = RegionNone;
    bool resizeCursorShown_ = false;
};
