// The stream and time page: query the video stream settings of the checked devices (main, sub or
// mobile stream), copy one device's settings (the template) to the checked devices, and set their
// clocks to the computer's time. Built on the operation page frame; every run queues one work
// item per device on the normal queue.
//
// The template: on the web road it is the values of the device clicked last, or of the row
// refreshed last whose device holds queried values; on the private road it is the first checked
// device's values. Either way a set needs a template that a query of the chosen stream filled
// (message 193 otherwise), so unqueried empty values are never written to devices. A click on a
// data column moves the device and the others of its type to the top of the table.
#pragma once

#include "OperationPageFrame.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

struct StreamTemplate {
    QString frameRate;
    QString encode;
    QString resolution;
    int bitrate = 0;
    int custom = 0;
    int bitrateIndex = 0;
    int streamIndex = -1;   // -1: none loaded
};

class StreamConfigFrame : public OperationPageFrame {
    Q_OBJECT
public:
    explicit StreamConfigFrame(QWidget* parent = nullptr);

    void InitText() override;
    // The done test of the frame.
    bool isStreamConfigDone() const;

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QComboBox* streamCombo() const { return streamCombo_; }
    QPushButton* queryButton() const { return btnQuery_; }
    QPushButton* setButton() const { return btnSet_; }
    QPushButton* setTimeButton() const { return btnSetTime_; }
    const StreamTemplate& streamTemplate() const { return template_; }
    // The template a record's queried values make (stream index -1 when it was never queried).
    static StreamTemplate templateOf(const DeviceInfo& record);
    static bool usable(const StreamTemplate& t, int streamIndex);

public slots:
    void OnClickQuery();
    void OnClickSet();
    void on_m_pBtnSetTime_clicked();

protected:
    void rowClicked(int column, DeviceInfo* record) override;

private slots:
    void onRowChanged(DeviceInfo* record, bool finished);

private:
    QList<DeviceInfo*> checkedWithCredentials();
    // Tells of every device with more than one channel ("<address> not suppose!").
    bool noticeMultiChannel(const QList<DeviceInfo*>& devices);
    PageOperation operation(WorkFn work, std::function<void(DeviceInfo&)> store);

    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QComboBox* streamCombo_;
    QPushButton* btnQuery_;
    QPushButton* btnSet_;
    QPushButton* btnSetTime_;
    StreamTemplate template_;
};
