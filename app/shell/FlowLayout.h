// A layout that places items left to right and wraps to a new row at the right edge.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <QStyle>

class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget* parent, int margin, int hSpacing, int vSpacing);
    FlowLayout(int left, int top, int right, int bottom, int hSpacing, int vSpacing);
    FlowLayout(int margin, int hSpacing, int vSpacing);
    ~FlowLayout() override;

    void setSpacing(int hSpacing, int vSpacing);
    int horizontalSpacing() const;
    int verticalSpacing() const;
    void setLastItemMinimumSize(const QSize& size);
    void setLastItemMinimumSize(int width, int height);

    void addItem(QLayoutItem* item) override;
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

private:
    // Places the items in rect (or only measures in test mode); returns the height used.
    int doLayout(const QRect& rect, bool testOnly) const;
    int smartSpacing(QStyle::PixelMetric pm) const;
    int uniformMargin() const;

    QList<QLayoutItem*> itemList;
    int hSpace;
    int vSpace;
    QSize lastItemMinimumSize{0, 0};
};
