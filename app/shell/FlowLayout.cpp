/*
 * Places items in rows from left to right, in the order they were added. Measuring and placing
 * share doLayout: heightForWidth runs it in test mode and setGeometry runs it for real, so the
 * height promised to Qt matches the rows drawn later. Spacing comes from the layout itself, else
 * from its parent, else from the style of each widget.
 */
#include "FlowLayout.h"

#include <QWidget>

FlowLayout::FlowLayout(QWidget* parent, int margin, int hSpacing, int vSpacing)
    : QLayout(parent), hSpace(hSpacing), vSpace(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::FlowLayout(int left, int top, int right, int bottom, int hSpacing, int vSpacing)
    : hSpace(hSpacing), vSpace(vSpacing)
{
    setContentsMargins(left, top, right, bottom);
}

FlowLayout::FlowLayout(int margin, int hSpacing, int vSpacing) : hSpace(hSpacing), vSpace(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items. takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::setSpacing(int hSpacing, int vSpacing)
{
    hSpace = hSpacing;
    vSpace = vSpacing;
}

int FlowLayout::horizontalSpacing() const
{
    // A negative spacing means none was chosen; 0 is a real value and puts the items edge to edge.
    return hSpace >= 0 ? hSpace : smartSpacing(QStyle::PM_LayoutHorizontalSpacing);
}

int FlowLayout::verticalSpacing() const
{
    return vSpace >= 0 ? vSpace : smartSpacing(QStyle::PM_LayoutVerticalSpacing);
}

void FlowLayout::setLastItemMinimumSize(const QSize& size)
{
    lastItemMinimumSize = size;
}

void FlowLayout::setLastItemMinimumSize(int width, int height)
{
    lastItemMinimumSize = QSize(width, height);
}

void FlowLayout::addItem(QLayoutItem* item)
{
    itemList.append(item);
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    // Claims no direction, so a parent layout gives it no extra space on its account.
    return {};
}

int FlowLayout::uniformMargin() const
{
    int left, top, right, bottom;
    getContentsMargins(&left, &top, &right, &bottom);
    return (left == top && top == right && right == bottom) ? left : -1;
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : itemList)
        size = size.expandedTo(item->minimumSize());
    const int m = uniformMargin();
    return size + QSize(2 * m, 2 * m);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until null comes back, so an index past the end is a
    // normal call.
    return (index >= 0 && index < itemList.size()) ? itemList.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return (index >= 0 && index < itemList.size()) ? itemList.takeAt(index) : nullptr;
}

int FlowLayout::count() const
{
    return itemList.size();
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    // The height passed in can be 0 because wrapping looks only at the right edge.
    return doLayout(QRect(0, 0, width, 0), true);
}

int FlowLayout::smartSpacing(QStyle::PixelMetric pm) const
{
    QObject* parentObject = parent();
    // Without a parent there is nothing to ask; doLayout takes -1 as a sign to ask each widget's
    // style.
    if (!parentObject)
        return -1;
    if (parentObject->isWidgetType()) {
        auto* pw = static_cast<QWidget*>(parentObject);
        return pw->style()->pixelMetric(pm, nullptr, pw);
    }
    // A layout's parent is either a widget or another layout, which makes this cast valid.
    return static_cast<QLayout*>(parentObject)->spacing();
}

int FlowLayout::doLayout(const QRect& rect, bool testOnly) const
{
    int left, top, right, bottom;
    getContentsMargins(&left, &top, &right, &bottom);
    const QRect effective = rect.adjusted(left, top, -right, -bottom);
    int x = effective.x();
    int y = effective.y();
    int lineHeight = 0;

    const QList<QLayoutItem*> items = itemList;
    for (int i = 0; i < items.size(); ++i) {
        QLayoutItem* item = items.at(i);
        QSize size = item->sizeHint();
        // Only the last item is widened to this size; the default of 0 by 0 changes nothing.
        if (i == items.size() - 1)
            size = size.expandedTo(lastItemMinimumSize);

        // An item without a widget gets no spacing when neither the layout nor its parent gives one.
        QWidget* wid = item->widget();
        int spaceX = horizontalSpacing();
        if (spaceX == -1)
            spaceX = wid ? wid->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal)
                         : 0;
        int spaceY = verticalSpacing();
        if (spaceY == -1)
            spaceY = wid ? wid->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Vertical)
                         : 0;

        // With a right edge of 99, an item 40 wide at x 50 ends at 90 and stays, while one 60 wide
        // reaches 110 and wraps. The lineHeight test keeps an item wider than the whole row from
        // leaving an empty row above it.
        if (x + size.width() > effective.right() && lineHeight > 0) {
            x = effective.x();
            y = y + lineHeight + spaceY;
            lineHeight = 0;
        }
        if (!testOnly)
            item->setGeometry(QRect(QPoint(x, y), size));
        x = x + size.width() + spaceX;
        lineHeight = qMax(lineHeight, size.height());
    }
    // y already includes the top margin: with rect.y() 0, margins of 5 and one row 20 high, this
    // gives 5 + 20 - 0 + 5 = 30.
    return y + lineHeight - rect.y() + bottom;
}
