// Restore-defaults page of the configuration dialog. Over the web API the device names the groups
// it can reset ("/API/Maintenance/Reset/Range", asked after each login) or its kinds of factory
// reset, and the reset goes behind the secondary authentication; over the device SDK the page
// sends the 24-byte record of parameter 521.
#pragma once

#include "ConfigPage.h"
#include "ConfigTask.h"

#include <QByteArray>
#include <QList>

#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QRadioButton;

class Default : public ConfigPage {
    Q_OBJECT
public:
    // The range flags, in the order the device names its groups.
    enum Group { Channel, Record, Event, Ai, Network, ExceptNetworkParam, Device, System, Alarm, GroupCount };
    static const char* const kGroupNames[GroupCount];

    struct Range {
        bool parsed = false;
        std::array<bool, GroupCount> flags{};
        QList<QByteArray> factoryTypes;
    };
    // Reads a reset-range reply; flags all true when it does not parse or names factory types.
    static Range parseRange(const std::string& body);

    explicit Default(QWidget* parent = nullptr);

    void InitText();
    void SetDefault();
    void InitLayout();
    void InitUI();
    int CheckInput() override;
    std::function<SetResult()> setJob() override;
    void onLoggedIn() override;
    // The record of parameter 521 as the boxes stand.
    std::array<uint8_t, 24> resetRecord() const;
    // The reset choice of the web API's set body as the boxes stand.
    QJsonObject resetChoice() const;

    const std::array<bool, GroupCount>& rangeFlags() const { return range_; }
    const QList<QByteArray>& factoryTypes() const { return factory_; }
    QCheckBox* box(Group g) const;
    QCheckBox* allBox() const { return m_pChkAll; }
    QRadioButton* keepNetworkButton() const { return m_pChkNetWork_2; }
    QRadioButton* resetNetworkButton() const { return m_pChkNetWork_3; }
    QComboBox* typeCombo() const { return m_pComCloudType; }
    // The range request after the last login is still running.
    bool rangePending() const { return rangePending_; }

signals:
    void rangeApplied();

public slots:
    void on_m_pChkNetWork_clicked(bool checked);
    void OnAllCheck();

protected:
    void customEvent(QEvent* event) override;

private:
    void applyLabels(bool webStyle);
    static bool webRoad();

    std::array<bool, GroupCount> range_{};
    QList<QByteArray> factory_;
    QComboBox* m_pComCloudType;
    QCheckBox* m_pChkDisplay;
    QCheckBox* m_pChkRecord;
    QCheckBox* m_pChkAdvanced;
    QCheckBox* m_pChkIntel;
    QCheckBox* m_pChkAlarm;
    QCheckBox* m_pChkNetWork;
    QRadioButton* m_pChkNetWork_2;
    QRadioButton* m_pChkNetWork_3;
    QCheckBox* m_pChkDevice;
    QCheckBox* m_pChkSystem;
    QCheckBox* m_pChkAll;
    bool rangePending_ = false;
    ConfigTask task_{this};
};
