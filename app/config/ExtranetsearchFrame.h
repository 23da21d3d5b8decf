// The IP-range search page: a first and a last IPv4 address, a query button, and a table of the
// devices that answered a unicast search of every address in between (the WAN list of the device
// lists). Over the device SDK's range search, or over the JSON device API's search by edition and
// protocol. One search at a time: the query button and the rest of the busy set are off until its
// results are in. A range of more than 65,536 addresses is refused with a message.
#pragma once

#include "OperationPageFrame.h"

class ExtranetSearchRun;
class QLabel;
class QLineEdit;
class QPushButton;

class ExtranetsearchFrame : public OperationPageFrame {
    Q_OBJECT
public:
    explicit ExtranetsearchFrame(QWidget* parent = nullptr);
    ~ExtranetsearchFrame() override;

    void InitText() override;
    // Edition 42: tool-bar indexes 4 and 5 become 5 and 7 before the model's own mapping.
    void setFilterCol(int index);
    // The page's table is its own search's: the LAN list does not reach it.
    void updateTableViewAll() {}

    // The largest range searched.
    static constexpr qint64 kMaxAddresses = 65536;
    // True for the device SDK's range search, false for the JSON device API's.
    static bool useSdkRoad();

    QLineEdit* firstEdit() const { return editStaIP_; }
    QLineEdit* lastEdit() const { return editEndIP_; }
    QPushButton* queryButton() const { return btnQuery_; }
    bool searching() const { return run_ != nullptr; }

public slots:
    void SearchExtranetDevice();

signals:
    // A search has ended and its devices are in the table.
    void searchFinished();

protected:
    QUrl webPageUrl(const DeviceInfo& record) const override;
    void customEvent(QEvent* event) override;

private:
    QLabel* labelStaIP_;
    QLineEdit* editStaIP_;
    QLabel* labelEndIP_;
    QLineEdit* editEndIP_;
    QPushButton* btnQuery_;
    ExtranetSearchRun* run_ = nullptr;   // the running search; it frees itself at its end
    quint64 runId_ = 0;
};
