/*
 * Declares a pop-up that sends one signal per choice and one when the mouse leaves it.
 */
#pragma once

#include <QDialog>

class QButtonGroup;
class QHBoxLayout;
class QPushButton;

// Frameless pop-up under the hover button with three choices: configuration, stream, OSD.
class HoverDialog : public QDialog {
    Q_OBJECT
public:
    explicit HoverDialog(QWidget* parent = nullptr);

    // Index of the checked choice, 0 to 2, or -1 when none is checked.
    int getCurrentChecked() const;
    void setCurrentChecked(int index);
    void unCheckAll();
    void InitText();

    QPushButton* choice(int i) const;

signals:
    void HoverFirstRequest();
    void HoverSecondRequest();
    void HoverThirdRequest();
    // True when a choice is checked as the pop-up closes.
    void ClickedAnyBtn(bool);

protected:
    void leaveEvent(QEvent* event) override;

private:
    QHBoxLayout* layout_ = nullptr;
    QPushButton* first_ = nullptr;
    QPushButton* second_ = nullptr;
    QPushButton* third_ = nullptr;
    QButtonGroup* group_ = nullptr;
};
