/*
 * Declares a tool strip whose user actions reach the rest of the program as signals without
 * arguments. The page buttons sit in an array indexed by PageButton, while the hover button has
 * its own pointer and the number just past that array. An edition's choice and order of buttons is
 * described apart from the widgets, as a list of FlowEntry values. Accessors hand out the child
 * widgets themselves, so a receiver can read their current state when a signal arrives.
 */
#pragma once

#include <QFrame>
#include <QVector>

// Forward declarations are enough because the class holds these types only by pointer. Code that
// calls into a widget returned by an accessor must include that widget's header itself.
class FlowLayout;
class HoverButton;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// Strip under the header: one checkable button per page, flowed into rows, and on the right the
// protocol selector, the filter text and the filter column selector.
class ToolBarFrame : public QFrame {
    Q_OBJECT
public:
    // The page buttons, in declaration order; BtnHover is the edition-33 hover button.
    enum PageButton {
        BtnSearch,
        BtnUpgrade,
        BtnConfig,
        BtnDeviceInfo,
        BtnImportExport,
        BtnChangePassword,
        BtnExportExcel,
        BtnExtranetSearch,
        BtnStreamConfig,
        BtnOSDConfig,
        BtnRecoveryDevice,
        BtnInitialDevice,
        BtnRebootDevice,
        BtnChangeDevice,
        BtnDeveloperPage,
        BtnAutoUpgrade,
        PageButtonCount,
        // Has the value 16, one past BtnAutoUpgrade at 15, so it can name the hover button in a
        // flow list but must not index buttons_. A new page button belongs above PageButtonCount,
        // which then grows the array with it.
        BtnHover = PageButtonCount,
    };

    struct FlowEntry {
        int button;   // PageButton
        bool hidden;  // in the flow but not shown
    };

    explicit ToolBarFrame(QWidget* parent = nullptr);
    ~ToolBarFrame() override;

    void setWidgetEnable(bool enable);
    void SetManualClickConfig();
    void SetManualClickExtConfig();
    void StreamConfigFiter(bool stream);
    void showOtherButton(bool show);
    void InitText();

    // The edition's page buttons in flow order.
    static QVector<FlowEntry> flowForEdition(int edition);
    static const char* buttonName(int button);

    QPushButton* pageButton(int button) const;
    HoverButton* hoverButton() const { return hoverButton_; }
    QAbstractButton* currentButton() const { return currentButton_; }
    QButtonGroup* buttonGroup() const { return group_; }
    FlowLayout* pageFlow() const { return flow_; }
    QLabel* filterLabel() const { return filterLabel_; }
    QLineEdit* filterEdit() const { return filterEdit_; }
    QComboBox* filterCombo() const { return filterCombo_; }
    QLabel* protocolLabel() const { return protocolLabel_; }
    QComboBox* protocolCombo() const { return protocolCombo_; }
    QLabel* refreshLabel() const { return refreshLabel_; }
    QCheckBox* refreshSwitch() const { return refreshSwitch_; }

signals:
    void SearchRequest();
    void UpgradeRequest();
    void ConfigRequest();
    void DeviceInfoRequest();
    void ImportExportRequest();
    void ChangePasswordRequest();
    void ExportExcelRequest();
    void ExtranetSearchRequest();
    void StreamConfigRequest();
    void OSDConfigRequest();
    void RecoveryDeviceRequest();
    void InitialDeviceRequest();
    void RebootDeviceRequest();
    void ChangeDeviceRequest();
    void DeveloperPageRequest();
    void AutoUpgradePageRequest();
    // Carries neither the new index nor the text; a receiver that needs them reads filterCombo()
    // and filterEdit().
    void FilterIndexChangedRequest();
    void FilterTextChangedRequest();
    void ProtocolIndexChangedRequest();
    void OnClickHoverFirstRequest();
    void OnClickHoverSecondRequest();
    void OnClickHoverThirdRequest();

protected:
    // Qt routes event types from QEvent::User (1000) upwards here, which covers the 1005, 1017 and
    // 1019 that WZAppSetting posts to registered window objects.
    void customEvent(QEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void FilterItemChangedRequest();
    void OnAutoRefresh(bool checked);
    void ShowExtraButton();
    void CheckCurrentButton(QAbstractButton* button);
    void CheckHoverBtnClicked(bool clicked);

private:
    void CreateWidget();
    void CreateLayout();
    void CreateConnection();
    void applySizes();

    // The empty initializer makes every slot null until a button is stored in it.
    QPushButton* buttons_[PageButtonCount] = {};
    QButtonGroup* group_ = nullptr;
    QLabel* filterLabel_ = nullptr;
    QLineEdit* filterEdit_ = nullptr;
    QComboBox* filterCombo_ = nullptr;
    QLabel* protocolLabel_ = nullptr;
    QComboBox* protocolCombo_ = nullptr;
    QLabel* refreshLabel_ = nullptr;
    QCheckBox* refreshSwitch_ = nullptr;
    FlowLayout* flow_ = nullptr;
    QHBoxLayout* mainRow_ = nullptr;
    QHBoxLayout* rightRow_ = nullptr;
    HoverButton* hoverButton_ = nullptr;
    QAbstractButton* currentButton_ = nullptr;
};
