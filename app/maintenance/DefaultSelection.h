// The restore-defaults selection dialog: what a restore run resets. Mode 0 offers the device
// SDK's groups, mode 1 the web API's, mode 2 the cloud restore type. The page runs it modally and
// reads `confirmed` and the values of its mode; the dialog touches no device record.
#pragma once

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class DefaultSelection : public QDialog {
    Q_OBJECT
public:
    DefaultSelection(QWidget* parent, int mode);

    // Mode 0, in order: display, record, advanced, intelligent, network, device, system,
    // network-except, pairing, alarm, network-all.
    std::array<bool, 11> mediaFlags{};
    // Mode 1, in order: channel, record, alarm, network, device, system, ai, event,
    // network-except, network-all.
    std::array<bool, 10> httpFlags{};
    bool confirmed = false;
    int mode = 0;
    int cloudType = 0;

    void SetMediaTypeEnable(bool on);
    void SetHttpTypeEnable(bool on);
    void SetCloudTypeEnable(bool on);

    // The controls, by their form names (tests drive them).
    QCheckBox *m_cAll, *m_cAdvanced, *m_cAlarm, *m_cDevice, *m_cDisplay, *m_cIntelligent, *m_cNetwork, *m_cPairing,
        *m_cRecord, *m_cSystem;
    QCheckBox *m_cHttpAll, *m_cHttpChannel, *m_cHttpRecord, *m_cHttpEvent, *m_cHttpAlarm, *m_cHttpAI,
        *m_cHttpNetwork, *m_cHttpDevice, *m_cHttpSystem;
    QRadioButton *m_rExceptNetwork, *m_rAll;
    QComboBox* m_pComCloudType;
    QPushButton *m_bConfirm, *m_bCancel;
    QLabel* m_lTip;

public slots:
    void OnClickConfirm();
    void OnClickExcept();
    void OnClickAll();
    void OnClickNetwork();
    void OnClickHttpNetwork();
    void OnClickCancel();
    void OnClickMediaSelectAll();
    void OnClickHttpSelectAll();

private:
    void CreateWidget();
    void InitText();
    void CreateConnection();
    void networkChoice(bool networkChecked);
    void clearPair();
};
