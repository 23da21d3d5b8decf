// The OSD page: query and set the channel-name overlay (text and position) and the date overlay
// (position) of the checked devices. Each position is an edit and a slider kept equal, limited to
// 0..486 (X) and 0..551 (Y); the channel name is kept within 31 counted bytes (a CJK ideograph
// counts 3). Built on the operation page frame; the set also sends the date and time of the click.
#pragma once

#include "OperationPageFrame.h"

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

class OSDConfig : public OperationPageFrame {
    Q_OBJECT
public:
    explicit OSDConfig(QWidget* parent = nullptr);

    void InitText() override;
    bool isOSDConfigDone() const;

    // Position sliders of the channel name and the date (the main window moves them on a press).
    QSlider* getChnSldX() const { return sldX_; }
    QSlider* getChnSldY() const { return sldY_; }
    QSlider* getDateSldX() const { return sldDateX_; }
    QSlider* getDateSldY() const { return sldDateY_; }
    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QLineEdit* channelNameEdit() const { return editChnName_; }
    QLineEdit* xEdit() const { return editX_; }
    QLineEdit* yEdit() const { return editY_; }
    QLineEdit* dateXEdit() const { return editDateX_; }
    QLineEdit* dateYEdit() const { return editDateY_; }
    QPushButton* queryButton() const { return btnQuery_; }
    QPushButton* setButton() const { return btnSet_; }

    // The digits of a text (the text itself when it is all digits).
    static QString LimitEditLine(const QString& text);
    // The channel name within 31 counted bytes: at most 31 units, an ideograph U+4E00..U+9FA5
    // counting 3.
    static QString limitChannelName(const QString& text);

    // The bottom widgets in one row (from a page width of 1,580) or in two rows (below it).
    void ShowOneRowBottomFrame();
    void ShowTwoRowBottomFrame();
    // 0 one row, 1 two rows, 2 before the first arrangement.
    int layoutMode() const { return layoutMode_; }

public slots:
    void OnClickSet();
    void OnClickQuery();
    void CheckChannelName();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Label colours, object names and style sheets of the edition.
    void applyEditionStyle(int edition);
    // Keeps an edit and its slider equal, the edit limited to `limit`.
    void pair(QLineEdit* edit, QSlider* slider, int limit);

    QGroupBox* groupUser_;
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QGroupBox* groupOsd_;
    QLabel* labelChnName_;
    QLineEdit* editChnName_;
    QLabel* labelX_;
    QLineEdit* editX_;
    QSlider* sldX_;
    QLabel* labelY_;
    QLineEdit* editY_;
    QSlider* sldY_;
    QLabel* labelDateX_;
    QLineEdit* editDateX_;
    QSlider* sldDateX_;
    QLabel* labelDateY_;
    QLineEdit* editDateY_;
    QSlider* sldDateY_;
    QPushButton* btnQuery_;
    QPushButton* btnSet_;
    QHBoxLayout* userRow_;
    QGridLayout* userGrid_;
    QHBoxLayout* osdRow_;
    QGridLayout* osdGrid_;
    int layoutMode_ = 2;
};
