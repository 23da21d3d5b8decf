#pragma once

#include <QPushButton>

class HoverDialog;

// Page button that stands for three pages; its pop-up offers them while the mouse rests on it.
class HoverButton : public QPushButton {
    Q_OBJECT
public:
    explicit HoverButton(QWidget* parent = nullptr);

    void setCurrent(bool current);
    int getCurrentCheckedIndex() const;
    void setCurrentCheckedIndex(int index);
    // Shows the pop-up under the button when the button is checked and enabled.
    void showHoverDialog();

    HoverDialog* hoverDialog() const { return dialog_; }

signals:
    void ClickHoverFirstRequest();
    void ClickHoverSecondRequest();
    void ClickHoverThirdRequest();
    void HoverHasClickedBtn(bool);

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    HoverDialog* dialog_;
};
